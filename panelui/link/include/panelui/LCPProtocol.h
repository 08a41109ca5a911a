#pragma once

#include <cstdint>

// The package layer of the panel link. The panel sends power-up (type 0), keyboard (type 1) and
// watchdog (type 2) packages; each watchdog package is one user-interface tick, answered with
// what changed (contrast, LEDs, display bands) and an acknowledge. The line is half duplex: the
// host writes only while it handles a power-up or watchdog package (the send window); a send
// outside the window is dropped and returns false.
//
// Static members only; panel thread only (inside the link control's read callback).
class LCPProtocol {
public:
    enum PackageType : unsigned char {
        PowerUp = 0,
        Keyboard = 1,
        Watchdog = 2,
        Led = 3,
        Display = 4,
        Acknowledge = 5,
        Flash = 6,
    };
    enum DisplaySubType : unsigned char {
        DisplayBand = 0,
        ClearDisplay = 2,
        ContrastLevel = 3,
        PowerUpResponse = 4,
    };
    static constexpr unsigned kBandHeaderBytes = 8;
    // The products this system drives.
    static constexpr unsigned char AllowedLCPs[3] = {1, 6, 3};

    static bool m_isValidLCP;
    static bool m_callOnce;
    static uint8_t m_showPowerUpAnimationIndex;
    static bool halfDuplex_allowedToSend;

    static int handlePackage(const unsigned char* frame);
    static void handleKeyboardPackage(const unsigned char* frame);
    static void handleWatchdogPackage();
    static void handlePowerUpPackage(const unsigned char* frame);

    static bool sendAcknowledgePackage(unsigned char addr);
    static bool sendLEDPackage(unsigned char addr, unsigned char id, unsigned char state,
                               unsigned char blink);
    // Sends count columns from firstColumn of band; the (count + 1) / 2 pixel bytes are taken
    // from getPixelBuffer().
    static bool sendBWDisplayPackage(unsigned char addr, unsigned char count,
                                     unsigned char firstColumn, unsigned char band);
    static bool sendClearDisplayPackage(unsigned char addr);
    static bool sendContrastDisplayPackage(unsigned char addr, unsigned char level);
    static bool sendPowerUpResponsePackage(unsigned char addr, unsigned char animationIndex);
    static unsigned char* getPixelBuffer() { return m_buffer + kBandHeaderBytes; }

    // Flash memory packages (type 6); written whether the send window is open or not. Flash
    // addresses are 24 bits, sent most significant byte first.
    enum FlashSubType : unsigned char {
        FlashReadStatus = 0,
        FlashReadSignature = 1,
        FlashBulkErase = 2,
        FlashPageProgram = 3,
        FlashSectorErase = 4,
        FlashReadData = 5,
        FlashCalculateCrc = 6,
        FlashCalculateCrcExtended = 7,
    };
    static bool sendFlashReadStatusPackage();
    static bool sendFlashReadSignaturePackage();
    static bool sendFlashBulkErasePackage();
    // The most data bytes one page-program frame holds (its frame is n + 6 bytes long, and the
    // length byte counts to 255). A larger page is refused: false, nothing sent.
    static constexpr unsigned kMaxFlashPageBytes = 249;
    static bool sendFlashPageProgramPackage(const unsigned char* data, unsigned char n);
    static bool sendFlashSectorErasePackage(uint32_t address);
    static bool sendFlashReadDataPackage(unsigned char n, uint32_t address);
    static bool sendFlashCalculateCrcPackage(unsigned char n, uint32_t address);
    static bool sendFlashCalculateCrcExtendedPackage(uint32_t secondAddress, uint32_t firstAddress);

    static bool sendWatchdogTimeOutPackage() { return false; }
    static bool sendColorDisplayPackage() { return false; }
    static void driveStartupComplete() { startupDriven = true; }

private:
    static bool sendInWindow(const unsigned char* data, int n);
    static unsigned char m_buffer[256];
    static bool startupDriven;
};

// The identity the panel reported in its power-up package. Static members only; panel thread.
class LCPVersion {
public:
    static void setLCPVersionAndType(uint8_t version, int kind, bool unused);
    static uint8_t getLCPVersion();
    static int getLCPType();
    static void setTypeAndProduct(uint8_t displayType, uint8_t product);
    static uint8_t getLCPProduct() { return m_product; }
    static uint8_t getLCPDispType() { return m_type; }
    static bool isDataValid() { return dataValid; }
    static void handleTimeOut();
    static bool checkLCPVersionAndType() { return true; }
    static bool isBypassLCP() { return m_product == 1 || m_product == 3 || m_product == 6; }

    static uint8_t m_version;
    static int m_lcpType;
    static bool dataValid;
    static uint8_t m_type;
    static uint8_t m_product;
};
