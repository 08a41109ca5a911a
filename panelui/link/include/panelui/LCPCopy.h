#pragma once

#include <cstdint>

// Copies settings to and from the panel's own flash memory with the flash packages. Nothing in
// this system starts a copy, so the machine stays idle and its tick ends every watchdog answer
// with an acknowledge. Static members only; panel thread only.
class LCPCopy {
public:
    enum State : int {
        BulkErase = 0,
        SectorErase = 1,
        ReadStatus = 2,
        CopyStep = 3,
        ReadData = 4,
        StatusAnswer = 5,
        HeaderCrc = 7,
        FlashDataCrc = 8,
        ExtendedCrc = 10,
        Idle = 11,
        LinkStep = 12,
    };
    static constexpr uint32_t kFlashStart = 0x8000;
    static constexpr uint32_t kHeaderEnd = 0x8082;
    static constexpr int kHeaderBytes = 130;
    static constexpr int kInitialBytesToRead = 180;

    static int next;
    static bool waitingForStatus;
    static bool statusPositive;
    static bool waitingForData;
    static bool waitingForHeaderCrc;
    static bool waitingForUploadCrc;
    static bool waitingForDownloadCrc;
    static uint32_t readAddress;
    static int bytesToRead;
    static uint32_t packetAddress;
    static unsigned char flashHeader[kHeaderBytes];
    static int groupIndex;
    static int parameterIndex;
    static uint8_t headerCrc;
    static uint8_t dataCrc;

    // One step; true ends the watchdog tick with an acknowledge.
    static bool tick();
    static void reset();

private:
    // In this system a copy has nothing to copy: the step reports completion.
    static bool copyAllParametersToLCPAction() { return true; }
    static void linkSetupsAction() {}
};
