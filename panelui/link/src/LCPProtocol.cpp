/*
 * Handles the frames exchanged with the panel: it dispatches received ones and builds those to
 * send. The link is half duplex, so handlePackage() opens a send window around power-up and
 * watchdog frames. A power-up frame identifies the panel and decides m_isValidLCP. Each watchdog
 * frame is then the turn in which pending contrast, LED, screen and copy data go out, while
 * keyboard frames only feed KeyboardHandler. LCPVersion holds the identity that the power-up
 * response reports back.
 */
#include "panelui/LCPProtocol.h"

#include "panelui/Controller.h"
#include "panelui/DataModel.h"
#include "panelui/Graphics.h"
#include "panelui/KeyboardHandler.h"
#include "panelui/LCPCopy.h"
#include "panelui/LCPLinePrinter.h"
#include "panelui/LEDs.h"
#include "panelui/TransportLayer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr unsigned char kAddressByte = 0;
constexpr const char* kIllegalPanelText = "            ILLEGAL LCP!";
constexpr int kIllegalPanelLine = 2;

// RAII for the send window of one power-up or watchdog package.
struct SendWindow {
    SendWindow() { LCPProtocol::halfDuplex_allowedToSend = true; }
    ~SendWindow() { LCPProtocol::halfDuplex_allowedToSend = false; }
};

bool writeFrame(const unsigned char* data, int n) {
    return TransportLayer::Instance().sendLCPProtocolPackage(data, n);
}

// Writes the low 24 bits, highest byte first: 0x012345 becomes 01 23 45. Higher bits are dropped.
void putAddress(unsigned char* out, uint32_t address) {
    out[0] = static_cast<unsigned char>((address >> 16) & 0xFF);
    out[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(address & 0xFF);
}

// The length byte counts the whole frame, so a frame longer than 255 bytes cannot be sent:
// it is refused rather than sent with a wrapped length.
bool sendFlash(unsigned char subType, const unsigned char* tail, unsigned n) {
    constexpr unsigned kHead = 5;
    constexpr unsigned kMaxFrame = 255;
    if (n > kMaxFrame - kHead)
        return false;
    unsigned char out[kMaxFrame] = {TransportLayer::kStartByte, 0, kAddressByte, LCPProtocol::Flash,
                                    subType};
    if (n > 0)
        std::memcpy(out + 5, tail, n);
    out[1] = static_cast<unsigned char>(5 + n);
    return writeFrame(out, static_cast<int>(5 + n));
}

} // namespace

bool LCPProtocol::m_isValidLCP = true;
bool LCPProtocol::m_callOnce = false;
uint8_t LCPProtocol::m_showPowerUpAnimationIndex = 1;
bool LCPProtocol::halfDuplex_allowedToSend = false;
unsigned char LCPProtocol::m_buffer[256] = {};
bool LCPProtocol::startupDriven = false;

// Reads the type from frame[3] without checking the length, so the caller must pass a complete
// frame. Only a watchdog frame returns 0.
int LCPProtocol::handlePackage(const unsigned char* frame) {
    switch (frame[3]) {
    case Watchdog: {
        SendWindow window;
        handleWatchdogPackage();
        return 0;
    }
    case PowerUp: {
        SendWindow window;
        handlePowerUpPackage(frame);
        return -2;
    }
    case Keyboard:
        // Key operations run without permission to send, so what they change on the panel goes out
        // with a later watchdog frame.
        halfDuplex_allowedToSend = false;
        handleKeyboardPackage(frame);
        return -2;
    default:
        return -2;
    }
}

void LCPProtocol::handleKeyboardPackage(const unsigned char* frame) {
    // A dropped word does not reach oldStatusWord, so the next accepted one is compared with the
    // last word that got through.
    if (!m_isValidLCP || !CommonController::initialized || CommonController::displayLockedState)
        return;
    // The low byte comes first: 0x05 then 0x0A gives 0x0A05, the unlock combination in the key
    // table.
    const unsigned word = static_cast<unsigned>(frame[4]) | (static_cast<unsigned>(frame[5]) << 8);
    KeyboardHandler::handleStatusWord(static_cast<int>(word));
}

void LCPProtocol::handlePowerUpPackage(const unsigned char* frame) {
    // Stays false until the new panel has been identified, so the result for an earlier panel does
    // not carry over.
    m_isValidLCP = false;
    // Releases the display lock, which would otherwise prevent the redraw at the end.
    LCPLinePrinter::reset();
    // The identity has to be stored before the response below, which reads it back through
    // LCPVersion.
    LCPVersion::setLCPVersionAndType(frame[4], 1, true);
    LCPVersion::setTypeAndProduct(frame[9], frame[10]);
    const uint8_t product = LCPVersion::getLCPProduct();
    const bool allowed =
        std::find(std::begin(AllowedLCPs), std::end(AllowedLCPs), product) != std::end(AllowedLCPs);
    // Both the product and the display type must match. Otherwise the panel still gets its
    // response, but no form, and its keys are ignored.
    m_isValidLCP = allowed && LCPVersion::getLCPDispType() == 1;
    // Arms the one-time step in handleWatchdogPackage(): the Power LED change for a valid panel,
    // the message for an illegal one.
    m_callOnce = true;
    m_showPowerUpAnimationIndex = 0;

    LEDs::setLEDStatus(LEDs::Power, 2);
    LEDs::setLEDStatus(LEDs::Status, 1);
    LEDs::setLEDStatus(LEDs::MainMenu, 1);
    LEDs::setLEDStatus(LEDs::Alarm, 2);
    LEDs::setLEDStatus(LEDs::Warning, 1);
    LEDs::sendOnLEDs();

    sendPowerUpResponsePackage(kAddressByte, 0);
    sendAcknowledgePackage(kAddressByte);

    // This only prepares the frame buffer; the flush in handleWatchdogPackage() sends it.
    Graphics::fillScreen(0);
    Graphics::forceScreenUpdate();
    if (m_isValidLCP && CommonController::initialized && !CommonController::displayLockedState)
        Controller::redrawForm();
}

// Does one turn of output. The order matters: the model and the line printer update the frame
// buffer before the flush, and the acknowledgement comes last because LCPCopy::tick() may have
// used the turn for a flash package.
void LCPProtocol::handleWatchdogPackage() {
    if (m_isValidLCP) {
        if (m_callOnce) {
            LEDs::setLEDStatus(LEDs::Power, 1);
            m_callOnce = false;
        }
        CommonController::update();
        Contrast::send();
        LEDs::send();
    } else if (m_callOnce) {
        // Cleared so that the message is stored once and not on every watchdog frame. start()
        // locks the display, and the tick() below then draws the text in the same turn.
        m_callOnce = false;
        LCPLinePrinter::drawString(kIllegalPanelLine, kIllegalPanelText);
        LCPLinePrinter::start();
    }
    LCPLinePrinter::tick();
    Graphics::flushScreen();
    if (LCPCopy::tick())
        sendAcknowledgePackage(kAddressByte);
}

// Outside the window nothing is written and the result is false; nothing is queued, so the caller
// has to try again in a later turn.
bool LCPProtocol::sendInWindow(const unsigned char* data, int n) {
    if (!halfDuplex_allowedToSend)
        return false;
    return writeFrame(data, n);
}

bool LCPProtocol::sendAcknowledgePackage(unsigned char addr) {
    const unsigned char out[4] = {TransportLayer::kStartByte, 4, addr, Acknowledge};
    return sendInWindow(out, sizeof out);
}

bool LCPProtocol::sendLEDPackage(unsigned char addr, unsigned char id, unsigned char state,
                                 unsigned char blink) {
    const unsigned char out[7] = {TransportLayer::kStartByte, 7, addr, Led, id, state, blink};
    return sendInWindow(out, sizeof out);
}

// Sends count columns of one band, starting at firstColumn. The pixels must be in getPixelBuffer()
// beforehand. A false result does not mean that nothing was sent: the header may already be out
// when the second write fails.
bool LCPProtocol::sendBWDisplayPackage(unsigned char addr, unsigned char count,
                                       unsigned char firstColumn, unsigned char band) {
    if (!halfDuplex_allowedToSend)
        return false;
    // Two columns share a byte and an odd count rounds up: 5 columns take 3 bytes, 255 take 128,
    // so the length still fits its byte.
    const unsigned pixelBytes = (static_cast<unsigned>(count) + 1) / 2;
    unsigned char* header = m_buffer;
    header[0] = TransportLayer::kStartByte;
    header[1] = static_cast<unsigned char>(kBandHeaderBytes + pixelBytes);
    header[2] = addr;
    header[3] = Display;
    header[4] = DisplayBand;
    header[5] = firstColumn;
    header[6] = band;
    header[7] = count;
    // Header and pixels go out in two writes; the length byte counts both.
    if (!writeFrame(header, kBandHeaderBytes))
        return false;
    return writeFrame(getPixelBuffer(), static_cast<int>(pixelBytes));
}

bool LCPProtocol::sendClearDisplayPackage(unsigned char addr) {
    const unsigned char out[5] = {TransportLayer::kStartByte, 5, addr, Display, ClearDisplay};
    return sendInWindow(out, sizeof out);
}

bool LCPProtocol::sendContrastDisplayPackage(unsigned char addr, unsigned char level) {
    const unsigned char out[6] = {
        TransportLayer::kStartByte, 6, addr, Display, ContrastLevel, level};
    return sendInWindow(out, sizeof out);
}

// Reports the kind and product last stored in LCPVersion, so both setters have to run first.
bool LCPProtocol::sendPowerUpResponsePackage(unsigned char addr, unsigned char animationIndex) {
    const unsigned char out[8] = {TransportLayer::kStartByte,
                                  8,
                                  addr,
                                  Display,
                                  PowerUpResponse,
                                  animationIndex,
                                  static_cast<unsigned char>(LCPVersion::getLCPType()),
                                  LCPVersion::getLCPProduct()};
    return sendInWindow(out, sizeof out);
}

bool LCPProtocol::sendFlashReadStatusPackage() {
    return sendFlash(FlashReadStatus, nullptr, 0);
}

bool LCPProtocol::sendFlashReadSignaturePackage() {
    return sendFlash(FlashReadSignature, nullptr, 0);
}

bool LCPProtocol::sendFlashBulkErasePackage() {
    return sendFlash(FlashBulkErase, nullptr, 0);
}

// A page of more than kMaxFlashPageBytes does not fit one frame and is refused whole: cutting it
// would program a short page.
bool LCPProtocol::sendFlashPageProgramPackage(const unsigned char* data, unsigned char n) {
    if (n > kMaxFlashPageBytes)
        return false;
    // The count takes one tail byte, so kMaxFlashPageBytes can be at most 249: 255 less 5 head
    // bytes and this one. With n of 0 only the count is sent and data is not read.
    unsigned char tail[1 + kMaxFlashPageBytes];
    tail[0] = n;
    if (n > 0)
        std::memcpy(tail + 1, data, n);
    return sendFlash(FlashPageProgram, tail, n + 1U);
}

bool LCPProtocol::sendFlashSectorErasePackage(uint32_t address) {
    unsigned char tail[3];
    putAddress(tail, address);
    return sendFlash(FlashSectorErase, tail, sizeof tail);
}

// The count goes before the address, so 8 bytes from 0x010203 give the tail 08 01 02 03.
bool LCPProtocol::sendFlashReadDataPackage(unsigned char n, uint32_t address) {
    unsigned char tail[4] = {n};
    putAddress(tail + 1, address);
    return sendFlash(FlashReadData, tail, sizeof tail);
}

bool LCPProtocol::sendFlashCalculateCrcPackage(unsigned char n, uint32_t address) {
    unsigned char tail[4] = {n};
    putAddress(tail + 1, address);
    return sendFlash(FlashCalculateCrc, tail, sizeof tail);
}

// The second address comes first, both in the parameters and in the frame; swapping the arguments
// would still build a valid-looking frame.
bool LCPProtocol::sendFlashCalculateCrcExtendedPackage(uint32_t secondAddress,
                                                       uint32_t firstAddress) {
    unsigned char tail[6];
    putAddress(tail, secondAddress);
    putAddress(tail + 3, firstAddress);
    return sendFlash(FlashCalculateCrcExtended, tail, sizeof tail);
}

uint8_t LCPVersion::m_version = 0;
int LCPVersion::m_lcpType = 0;
bool LCPVersion::dataValid = false;
uint8_t LCPVersion::m_type = 1;
uint8_t LCPVersion::m_product = 1;

void LCPVersion::setLCPVersionAndType(uint8_t version, int kind, bool unused) {
    (void)unused;
    m_version = version;
    m_lcpType = kind;
    dataValid = true;
}

// Gives 0 until a version has been stored, and again after handleTimeOut().
uint8_t LCPVersion::getLCPVersion() {
    return dataValid ? m_version : 0;
}

int LCPVersion::getLCPType() {
    return dataValid ? m_lcpType : 0;
}

void LCPVersion::setTypeAndProduct(uint8_t displayType, uint8_t product) {
    m_type = displayType;
    m_product = product;
    // Display type 1 gives false, every other type true.
    DataModelImpl::lcpType = displayType != 1;
}

// Forgets version and kind only; the display type and product remain until the next
// setTypeAndProduct().
void LCPVersion::handleTimeOut() {
    m_version = 0;
    m_lcpType = 0;
    dataValid = false;
}
