#pragma once

// A panel line for tests: a pseudo-terminal linked at the sysroot's /dev/ttymxc1, opened by
// the frame layer as on the device. The test writes what the panel would send into the other
// side and reads back what the library wrote. Every static of the panel line is put back to
// its start-up state first, so tests do not see each other.

#include "panelui/Controller.h"
#include "panelui/Graphics.h"
#include "panelui/KeyboardHandler.h"
#include "panelui/LCPCopy.h"
#include "panelui/LCPLinePrinter.h"
#include "panelui/LCPProtocol.h"
#include "panelui/LEDs.h"
#include "panelui/Rs485.h"
#include "panelui/TransportLayer.h"
#include "simcommon/Files.h"
#include "simcommon/Pty.h"
#include "simcommon/SysRoot.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace paneltest {

using Bytes = std::vector<uint8_t>;

inline void restorePanelStatics() {
    LEDs::restoreInitialState();
    Graphics::restoreInitialState();
    Contrast::level = Contrast::kInitialLevel;
    Contrast::changed = true;
    LCPProtocol::m_isValidLCP = true;
    LCPProtocol::m_callOnce = false;
    LCPProtocol::m_showPowerUpAnimationIndex = 1;
    LCPProtocol::halfDuplex_allowedToSend = false;
    LCPVersion::m_version = 0;
    LCPVersion::m_lcpType = 0;
    LCPVersion::dataValid = false;
    LCPVersion::m_type = 1;
    LCPVersion::m_product = 1;
    KeyboardHandler::restoreInitialState();
    KeyboardHandler::onAction = nullptr;
    LCPLinePrinter::restoreInitialState();
    CommonController::initialized = false;
    CommonController::displayLockedState = false;
    LCPCopy::reset();
    LCPReset::lcp_initiated = false;
}

// Splits bytes into frames by their length byte; a rest that is not a whole frame is kept as
// the last element.
inline std::vector<Bytes> splitFrames(const Bytes& bytes) {
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t length = at + 1 < bytes.size() ? bytes[at + 1] : 1;
        if (length < 1 || at + length > bytes.size())
            length = bytes.size() - at;
        frames.emplace_back(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

class PanelLine : public ::testing::Test {
protected:
    void SetUp() override {
        restorePanelStatics();
        TransportLayer::Instance().destruct();
        TransportLayer::Instance().initMessage();
        const std::string& root = sim::SysRoot::get().path();
        const std::string slave = sim::openRawPty("PanelLine", master, slaveSide);
        ASSERT_FALSE(slave.empty());
        ASSERT_TRUE(sim::replaceSymlink(slave, root + "/dev/ttymxc1"));
        ASSERT_GE(TransportLayer::Instance().openCommunication(kPanelDevice, 0), 0);
    }

    void TearDown() override {
        TransportLayer::Instance().destruct();
        restorePanelStatics();
        for (int fd : {master, slaveSide})
            if (fd >= 0)
                close(fd);
    }

    // What the panel sends.
    void feed(const Bytes& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Runs the read callback's frame-layer step as often as data are readable (at most n times).
    void readAvailable(int n = 64) const {
        const int fd = TransportLayer::Instance().descriptor();
        for (int i = 0; i < n; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return;
            TransportLayer::Instance().LcpDataReady();
        }
    }

    // Everything the library wrote so far. A marker frame is written behind it through the same
    // descriptor, so "nothing written" is seen without waiting for silence.
    Bytes written() const {
        static const Bytes kMarker = {0xE7, 0x05, 0x00, 0xEE, 0x5A};
        EXPECT_TRUE(
            TransportLayer::Instance().sendLCPProtocolPackage(kMarker.data(), kMarker.size()));
        Bytes out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (out.size() >= kMarker.size() &&
                std::equal(kMarker.begin(), kMarker.end(), out.end() - kMarker.size())) {
                out.resize(out.size() - kMarker.size());
                return out;
            }
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                uint8_t buf[4096];
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    out.insert(out.end(), buf, buf + n);
            }
        }
        ADD_FAILURE() << "marker did not arrive";
        return out;
    }

    std::vector<Bytes> writtenFrames() const { return splitFrames(written()); }

    // Lets the library handle a frame from the panel as the link control does.
    void deliver(const Bytes& frame) const {
        feed(frame);
        readAvailable();
        if (TransportLayer::Instance().getMsgState() == TransportLayer::Complete)
            TransportLayer::Instance().handleMsgFrame();
    }

    int master = -1;
    int slaveSide = -1;
};

inline const Bytes kAck = {0xE7, 0x04, 0x00, 0x05};
inline const Bytes kWatchdog = {0xE7, 0x04, 0x00, 0x02};
inline Bytes powerUp(uint8_t version, uint8_t displayType, uint8_t product) {
    return {0xE7, 0x0B, 0x00, 0x00, version, 0, 0, 0, 0, displayType, product};
}

} // namespace paneltest
