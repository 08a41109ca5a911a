/*
 * Assembles panel frames from the serial line byte by byte and passes complete ones to
 * LCPProtocol. LcpDataReady drives this: readLcpData reads at most toRead bytes, parseReadMsg
 * advances the state and sets how much is still wanted, and handleMsgFrame delivers the frame.
 * Descriptor, state and buffers are shared without a lock here; lcpLib holds its link mutex around
 * its calls. startLcp uses the same handler to play a built-in power-up frame.
 */
#include "panelui/TransportLayer.h"

#include "panelui/LCPProtocol.h"
#include "panelui/Rs485.h"

#include "basis/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char kAckFrame[4] = {0xE7, 0x04, 0x00, 0x05};
// Played when the panel must be started without a reset line: version 13, display type 1,
// product 1.
constexpr unsigned char kBuiltInPowerUp[11] = {0xE7, 0x0B, 0x00, 0x00, 0x0D, 0x00,
                                               0x00, 0x00, 0x00, 0x01, 0x01};
// Lengths count the whole frame, its four header bytes included, so a power-up frame carries 7
// payload bytes.
constexpr unsigned char kPowerUpLength = 11;
constexpr unsigned char kKeyboardLength = 8;
constexpr unsigned char kWatchdogLength = 4;

} // namespace

TransportLayer& TransportLayer::Instance() {
    static TransportLayer instance;
    return instance;
}

TransportLayer::TransportLayer() {
    initMessage();
    state = NotStarted;
}

TransportLayer::~TransportLayer() {
    // Process exit: close the port if it is still ours, then pulse the panel power line.
    if (fd >= 0)
        close(fd);
    fd = -1;
    LCPReset::reset();
}

int TransportLayer::openCommunication(const char* path, int flags) {
    const int opened = rs485_config(path, flags);
    if (opened < 0)
        return -127;
    fd = opened;
    LCPProtocol::driveStartupComplete();
    return fd;
}

// The caller must name the descriptor held here; a stale number gets -1 and leaves the port open.
int TransportLayer::closeCommunication(int which) {
    if (fd < 0 || fd != which)
        return -1;
    fd = -1;
    return close(which);
}

void TransportLayer::destruct() {
    if (fd >= 0)
        close(fd);
    fd = -1;
    state = NotStarted;
}

// Gives up ownership without closing. lcpLib calls this before the dispatcher closes a registered
// port, so that destruct finds -1 and does not close it again.
int TransportLayer::releaseDescriptor() {
    const int handed = fd;
    fd = -1;
    return handed;
}

bool TransportLayer::sendLCPProtocolPackage(const unsigned char* data, int n) {
    if (fd < 0)
        return false;
    return rs485_write(&fd, data, n) != 0;
}

// Drops unread input and puts the parser back to Idle. A frame being assembled is lost, as the
// acknowledgement overwrites its first four bytes.
void TransportLayer::reSendAck() {
    if (fd >= 0)
        tcflush(fd, TCIFLUSH);
    std::memcpy(frameBuffer, kAckFrame, sizeof kAckFrame);
    sendLCPProtocolPackage(kAckFrame, sizeof kAckFrame);
    state = Idle;
}

int TransportLayer::parseReadMsg(unsigned char b) {
    switch (state) {
    case Idle:
        if (b == kStartByte) {
            frameBuffer[0] = b;
            received = 1;
            state = WaitLength;
        } else {
            reSendAck();
        }
        return 1;
    case WaitLength:
        if (b >= 4) {
            frameBuffer[1] = b;
            received = 2;
            // Two bytes are already in, so a length of 8 leaves 6 to read.
            toRead = std::max(toRead, static_cast<unsigned>(b) - 2);
            state = WaitAddress;
        } else {
            reSendAck();
        }
        return 1;
    case WaitAddress:
        if (b == 0) {
            frameBuffer[2] = 0;
            received = 3;
            state = WaitType;
        } else {
            reSendAck();
        }
        return 1;
    case WaitType: {
        frameBuffer[3] = b;
        received = 4;
        const unsigned char length = frameBuffer[1];
        // Returning 0 stops readLcpData from parsing the rest of its batch, and toRead = 0 ends
        // the loop in LcpDataReady.
        const auto refuse = [this] {
            state = Idle;
            toRead = 0;
            reSendAck();
            return 0;
        };
        switch (b) {
        case 0:
            // Payload ends when received equals the length byte. A type 0 frame of length 4 would
            // enter it with 4 received, step to 5 and miss that end.
            if (length != kPowerUpLength)
                return refuse();
            state = Payload;
            return 1;
        case 1:
            if (length != kKeyboardLength)
                return refuse();
            state = Payload;
            keyboardFrame = true;
            return 1;
        case 2:
            if (length != kWatchdogLength)
                return refuse();
            state = Complete;
            return 1;
        default:
            if (b <= 7) {
                // Packages the panel may send but the host does not take: dropped silently.
                state = Idle;
                toRead = 0;
                return 0;
            }
            return refuse();
        }
    }
    case Payload:
        frameBuffer[received] = b;
        ++received;
        if (received == frameBuffer[1]) {
            state = Complete;
            toRead = 0;
        }
        return 1;
    default:
        toRead = 0;
        return 0;
    }
}

int TransportLayer::readLcpData() {
    if (toRead > kBufferSize)
        toRead = kBufferSize;
    const ssize_t count = read(fd, inputBuffer, toRead);
    if (count > 0) {
        // Must come before parsing, which may raise toRead: a length byte of 11 read alone takes
        // it from 1 to 0, then to 9. Subtracting afterwards would leave 8, one byte short.
        toRead -= std::min(toRead, static_cast<unsigned>(count));
        for (ssize_t i = 0; i < count; ++i)
            if (parseReadMsg(inputBuffer[i]) == 0)
                break;
    } else if (count == 0) {
        toRead = 0;
    }
    return count < 0 ? -1 : 1;
}

void TransportLayer::LcpDataReady() {
    if (state < 0)
        state = Idle;
    toRead = 1;
    int failedReads = 0;
    while (toRead != 0) {
        if (readLcpData() >= 0) {
            failedReads = 0;
            continue;
        }
        // A failing port must not keep the panel thread (and the link mutex) here for ever:
        // after a few failures in a row go back to poll, which calls again when data arrive.
        if (errno != EINTR && ++failedReads >= kMaxFailedReads) {
            ZELLogMsg(LogToStderr, "panel line: read failed, errno: %d", errno);
            toRead = 0;
        }
    }
    // Keyboard frames are delivered here and leave the state at Idle. Other frames stay Complete
    // for the caller to deliver, as lcpLib::readLocked does.
    if (state == Complete && keyboardFrame) {
        handleMsgFrame();
        keyboardFrame = false;
    }
}

int TransportLayer::handleMsgFrame() {
    if (state == Complete) {
        state = Handling;
        LCPProtocol::handlePackage(frameBuffer);
        state = Idle;
    } else if (state == StartWithoutReset) {
        state = Handling;
        const int result = LCPProtocol::handlePackage(frameBuffer);
        // These two results restore the start state, so the next startLcp plays the frame again;
        // otherwise the state stays as the handler left it.
        if (result == -1 || result == -2)
            state = StartWithoutReset;
    }
    return 1;
}

// Takes one step per call. With a reset line, the first call toggles it, the second moves to
// StartWithoutReset and the next plays the built-in frame. Without one, the first call plays it at
// once.
int TransportLayer::startLcp() {
    switch (state) {
    case NotStarted:
        if (LCPReset::HWresetPresent()) {
            if (!LCPReset::toggle())
                LCPReset::toggle();
            state = PowerCycled;
        } else {
            // Set before handleMsgFrame, which does nothing while the state is NotStarted.
            state = StartWithoutReset;
            initMessage();
            handleMsgFrame();
        }
        break;
    case PowerCycled:
        state = StartWithoutReset;
        break;
    case StartWithoutReset:
        initMessage();
        handleMsgFrame();
        break;
    default:
        break;
    }
    return state;
}

void TransportLayer::initMessage() {
    std::memset(inputBuffer, 0, sizeof inputBuffer);
    std::memset(frameBuffer, 0, sizeof frameBuffer);
    std::memcpy(frameBuffer, kBuiltInPowerUp, sizeof kBuiltInPowerUp);
    toRead = 0;
    keyboardFrame = false;
}

unsigned char* TransportLayer::getInputBuffer() {
    state = Idle;
    return inputBuffer;
}

void TransportLayer::flush() {
    rs485_flush(fd, TCIFLUSH);
}

void TransportLayer::flushCommunication(int queue) {
    rs485_flush(fd, queue);
}

void TransportLayer::resetLcp() {
    // The acknowledgement goes first because it writes into frameBuffer; initMessage then leaves
    // the power-up frame there, with the state at Idle.
    reSendAck();
    initMessage();
}
