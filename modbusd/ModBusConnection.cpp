#include "ModBusConnection.h"

#include "ModBusIf.h"
#include "ModBusReq.h"

#include "basis/Log.h"
#include "basis/LogLimiter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

void printFrame(const char* what, const std::uint8_t* bytes, std::size_t n) {
    std::printf("%s : ", what);
    for (std::size_t i = 0; i < n; ++i)
        std::printf("%02x ", bytes[i]);
    std::printf("\n");
    std::fflush(stdout);
}
} // namespace

ModBusConnection::ModBusConnection(std::weak_ptr<ModBusIf> owner,
                                   std::shared_ptr<SocketDispatcher> dispatcher,
                                   std::uint64_t serial, bool debug, TimerPool* pool)
    : SocketClient(std::move(dispatcher), -1, pool), mOwner(std::move(owner)), mSerial(serial),
      mDebug(debug) {}

ModBusConnection::~ModBusConnection() {
    // Closed while this object is whole: once close() returns, the reader is unregistered and
    // no callback of the connection thread can run into a half-destroyed connection.
    close();
}

void ModBusConnection::adopt(int descriptor, std::uint32_t address) {
    mDescriptor = descriptor;
    mAddress = address;
    connectSocket(descriptor);
}

void ModBusConnection::setOpen_p(bool open) {
    if (open) {
        // Runs before the reader is registered, so the connection thread sees a clean state.
        mPhase = 0;
        mHeld = 0;
        mLength = 0;
    } else if (!mLossReported.exchange(true)) {
        if (mDebug && mDescriptor.load() >= 0)
            std::fprintf(stderr, "Closing ModBus connection on %d\n", mDescriptor.load());
        if (auto owner = mOwner.lock())
            owner->connectionClosed(mSerial);
    }
    SocketClient::setOpen_p(open);
}

int ModBusConnection::read_p(void* buffer, unsigned long size) {
    const int fd = mDescriptor.load();
    if (!isOpen() || fd < 0)
        return -1;
    // The reader runs for the registered descriptor only, and only this thread closes it.
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
    const int error = errno;
    if (std::shared_ptr<ModBusIf> owner = mOwner.lock()) {
        if (n == 0)
            ZELLogLimited(owner->lines(ClientLine::ClientLost), LogToStderr,
                          "ModBus client on %d closed its connection", fd);
        else
            ZELLogLimited(owner->lines(ClientLine::ClientLost), LogToStderr,
                          "ModBus connection on %d lost: %s", fd, std::strerror(error));
    }
    dropLink_p();
    return static_cast<int>(n);
}

int ModBusConnection::readCB() {
    for (;;) {
        const std::size_t target = mPhase == 0 ? FirstReadSize : HeadSize + mLength;
        const int n = read_p(mBuffer + mHeld, target - mHeld);
        if (n <= 0)
            return 0; // nothing more for now, or the client is gone
        mHeld += static_cast<std::size_t>(n);
        if (mPhase == 0) {
            if (mHeld < HeadSize)
                continue;
            mLength = (unsigned(mBuffer[4]) << 8) | mBuffer[5];
            if (mLength < MinLength || mLength > MaxLength) {
                // The frame cannot be held, and without it the stream cannot be followed.
                if (std::shared_ptr<ModBusIf> owner = mOwner.lock())
                    ZELLogLimited(owner->lines(ClientLine::FrameRefused), LogToStderr,
                                  "ModBus frame length %u refused, connection closed", mLength);
                dropLink_p();
                return 0;
            }
            mPhase = 1;
        }
        const std::size_t frame = HeadSize + mLength;
        if (mHeld < frame)
            continue;
        DoReq();
        // What the first read took beyond a frame shorter than FirstReadSize is less than a
        // head: the start of the next frame, kept for the next call. A whole frame is never
        // held unserved.
        const std::size_t rest = mHeld - frame;
        std::memmove(mBuffer, mBuffer + frame, rest);
        mHeld = rest;
        mPhase = 0;
        mLength = 0;
        // Back to poll(): a frame that follows makes the socket readable, and the other
        // clients of the shared thread take their turn first.
        return 0;
    }
}

void ModBusConnection::DoReq() {
    std::shared_ptr<ModBusIf> owner = mOwner.lock();
    if (!owner)
        return;
    owner->connectionServed(mSerial);
    const std::size_t frame = HeadSize + mLength;
    if (mDebug)
        printFrame("ModBus RECV", mBuffer, frame);
    std::unique_ptr<ModBusReq> req = ModBusReq::create(owner, mBuffer, frame);
    req->ServiceReq();
    if (mDebug)
        printFrame("ModBus SEND", req->reply(), req->replyLength());
    // One write that never waits: the shared dispatcher thread serves every other client too.
    const long written = writeSome(req->reply(), req->replyLength());
    if (written == static_cast<long>(req->replyLength()))
        return;
    if (written >= 0)
        ZELLogLimited(owner->lines(ClientLine::ReplyUntaken), LogToStderr,
                      "ModBus client on %d does not read its replies, connection closed",
                      mDescriptor.load());
    dropLink_p();
}
