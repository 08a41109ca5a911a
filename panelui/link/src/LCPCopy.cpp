/*
 * Drives the flash and parameter copy as a state machine that takes one step per tick(). next
 * selects the step, and the waiting flags hold a step back until its answer is in. The result
 * tells the caller whether its turn is still free: false means that a flash package was sent,
 * while true lets LCPProtocol::handleWatchdogPackage() send its acknowledgement.
 */
#include "panelui/LCPCopy.h"

#include "panelui/LCPProtocol.h"

#include <cstring>

int LCPCopy::next = LCPCopy::Idle;
bool LCPCopy::waitingForStatus = false;
bool LCPCopy::statusPositive = false;
bool LCPCopy::waitingForData = false;
bool LCPCopy::waitingForHeaderCrc = false;
bool LCPCopy::waitingForUploadCrc = false;
bool LCPCopy::waitingForDownloadCrc = false;
uint32_t LCPCopy::readAddress = LCPCopy::kFlashStart;
int LCPCopy::bytesToRead = LCPCopy::kInitialBytesToRead;
uint32_t LCPCopy::packetAddress = 0;
unsigned char LCPCopy::flashHeader[kHeaderBytes] = {};
int LCPCopy::groupIndex = 0;
int LCPCopy::parameterIndex = 0;
uint8_t LCPCopy::headerCrc = 255;
uint8_t LCPCopy::dataCrc = 255;

namespace {
// The second address of the extended CRC request: the 3 bytes after the header's first byte.
uint32_t headerAddress() {
    // Bytes 0x01, 0x02, 0x03 at indexes 1 to 3 give 0x010203.
    return (static_cast<uint32_t>(LCPCopy::flashHeader[1]) << 16) |
           (static_cast<uint32_t>(LCPCopy::flashHeader[2]) << 8) | LCPCopy::flashHeader[3];
}
} // namespace

bool LCPCopy::tick() {
    switch (next) {
    case BulkErase:
        LCPProtocol::sendFlashBulkErasePackage();
        // After an erase the status is polled, one package per tick, and CopyStep follows only
        // when an answer is not positive.
        next = ReadStatus;
        return false;
    case SectorErase:
        LCPProtocol::sendFlashSectorErasePackage(kFlashStart);
        next = ReadStatus;
        return false;
    case ReadStatus:
        LCPProtocol::sendFlashReadStatusPackage();
        waitingForStatus = true;
        next = StatusAnswer;
        return false;
    case CopyStep:
        // True means the copy is complete; reset() then puts the group and parameter indexes back
        // to 0 for the next one.
        if (copyAllParametersToLCPAction()) {
            reset();
            next = Idle;
        }
        return true;
    case ReadData:
        if (waitingForData)
            return true;
        // The length is bytesToRead + 4 rounded down to an even number: 5 gives 8, 6 gives 10. The
        // result has to fit one byte.
        LCPProtocol::sendFlashReadDataPackage(
            static_cast<unsigned char>(((bytesToRead + 4) / 2) * 2), readAddress);
        // next stays at ReadData, so this flag alone keeps the following tick from sending the
        // request again.
        waitingForData = true;
        return false;
    case StatusAnswer:
        if (waitingForStatus)
            return true;
        next = statusPositive ? ReadStatus : CopyStep;
        return true;
    case HeaderCrc:
        if (!waitingForHeaderCrc)
            next = CopyStep;
        return true;
    case FlashDataCrc:
        if (!waitingForUploadCrc && !waitingForDownloadCrc)
            next = CopyStep;
        return true;
    case ExtendedCrc:
        if (waitingForHeaderCrc)
            return true;
        LCPProtocol::sendFlashCalculateCrcExtendedPackage(headerAddress(), kHeaderEnd);
        // The step does not advance by itself here either; the flag blocks a repeated request.
        waitingForHeaderCrc = true;
        return false;
    case LinkStep:
        linkSetupsAction();
        return true;
    default:
        return true;
    }
}

// Drops all pending waits and the stored header, so an answer still outstanding is no longer
// waited for. Both CRCs restart at 255, not 0.
void LCPCopy::reset() {
    waitingForStatus = false;
    statusPositive = false;
    waitingForData = false;
    waitingForHeaderCrc = false;
    waitingForUploadCrc = false;
    waitingForDownloadCrc = false;
    std::memset(flashHeader, 0, sizeof flashHeader);
    groupIndex = 0;
    parameterIndex = 0;
    readAddress = kFlashStart;
    packetAddress = kFlashStart;
    bytesToRead = kInitialBytesToRead;
    headerCrc = 255;
    dataCrc = 255;
    next = Idle;
}
