/*
 * Keeps a client link going: it retries lost connections, sends values as frames and turns
 * received bytes into signals. The transport itself sits behind connect, read_p, write_p and
 * dropLink_p. Changes of the link arrive in setOpen_p, which either arms the retry timer or
 * announces the loss; the timer leads back to connect through retry_p. mStateLock guards the retry
 * settings and count, mWriteLock keeps frames from mixing on the wire.
 */
#include "basis/AbstractClient.h"

#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/Signal.h"

#include <exception>

namespace {
constexpr int RetryMs = 1000;
}

AbstractClient::AbstractClient(TimerPool* pool)
    : mRetryTimer("_AbstractClient", pool != nullptr ? pool : TimerPool::instance()), mRetries(0),
      mRetryCount(0), mKeepConnected(true), mLinkGeneration(0) {
    // The timer fires once per start, so a failed attempt has to come back through
    // setOpen_p(false) to arm the next one.
    mRetryTimer.setRepeat(false);
    mRetryTimer.setTimeout(RetryMs);
    mRetryTimer.bind(std::make_shared<DirectConnection>(
        Signal::TIMEOUT, [this](Var, unsigned short) { retry_p(); }));
}

AbstractClient::~AbstractClient() {
    // The bound function captures this, so the timer must let go of it before the members are
    // destroyed.
    mRetryTimer.stop();
    mRetryTimer.unbindAll();
}

void AbstractClient::setRetries(int retries) {
    MutexLocker locker(mStateLock);
    mRetries = retries;
}

void AbstractClient::setKeepConnected(bool keep) {
    MutexLocker locker(mStateLock);
    mKeepConnected = keep;
}

void AbstractClient::open() {
    MutexLocker locker(mStateLock);
    mRetryCount = 0;
}

void AbstractClient::close() {
    MutexLocker locker(mStateLock);
    // Marks the retry budget as used up, so that a following setOpen_p(false) announces the loss
    // instead of arming the timer.
    mRetryCount = mRetries;
}

void AbstractClient::retry_p() {
    connect();
}

bool AbstractClient::write(int id, Var const& value) {
    if (!isOpen())
        return false;
    SignalFrameBuffer frame;
    // Only the low 16 bits of the id travel: 0x12345 goes out as 0x2345.
    if (!frame.build(static_cast<unsigned short>(id & 0xFFFF), value))
        return false;
    return writeFrame(frame.data(), frame.size());
}

bool AbstractClient::writeFrame(unsigned char const* data, std::size_t size) {
    bool written;
    {
        MutexLocker locker(mWriteLock);
        // Asked again under the lock, because the link may have closed while this thread waited
        // for another writer.
        if (!isOpen())
            return false;
        written = write_p(data, size);
    }
    if (!written)
        linkLost_p();
    return written;
}

void AbstractClient::setOpen_p(bool open) {
    if (open) {
        {
            MutexLocker locker(mStateLock);
            mRetryCount = mKeepConnected ? 0 : mRetries;
        }
        mRetryTimer.stop();
        __signal(Signal::CONNECTED, Var(1));
        return;
    }
    int attempt = 0;
    {
        // With mRetries 3, three losses in a row give attempts 1, 2 and 3, and the fourth is
        // announced as final. With mRetries 0 the first loss is final.
        MutexLocker locker(mStateLock);
        if (mRetries > 0 && mRetryCount < mRetries)
            attempt = ++mRetryCount;
    }
    if (attempt > 0) {
        // Started before the announcement, so that whoever hears RETRY finds the attempt due
        // 1000 ms after it.
        mRetryTimer.start();
        __signal(Signal::RETRY, Var(attempt));
    } else {
        __signal(Signal::CONNECTED, Var(0));
        __signal(Signal::DISCONNECTED, Var(0));
    }
}

int AbstractClient::readCB() {
    std::size_t room = 0;
    unsigned char* space = mReader.space(room);
    int const n = read_p(space, room);
    if (n <= 0)
        return 0;
    mReader.commit(static_cast<std::size_t>(n));

    // Noted before a handler can run, so that the checks below notice a link replaced during this
    // call.
    unsigned const generation = mLinkGeneration.load();
    SignalFrame::Header header;
    unsigned char const* payload = nullptr;
    for (;;) {
        SignalFrameReader::Result const result = mReader.next(header, payload);
        if (result == SignalFrameReader::NeedMore)
            return 0;
        if (result == SignalFrameReader::Oversized) {
            ZELLogLimited(mLogLimits->oversized, LogToStderr,
                          "SocketClient: frame header announces %u bytes (at most %u), link closed",
                          static_cast<unsigned>(header.length),
                          static_cast<unsigned>(SignalFrame::MaxPayload));
            // Without a believable length the start of the next frame is unknown, so the buffered
            // bytes go together with the link.
            mReader.reset();
            dropLink_p();
            return 0;
        }
        if (mJudge && !mJudge(header)) {
            // A handler of the judge may have closed or replaced the link.
            if (mLinkGeneration.load() != generation || !isOpen())
                return 0;
            continue;
        }
        try {
            Var const value = SignalFrame::decodeValue(header.type, payload, header.length);
            __signal(header.id, value);
        } catch (std::exception const& e) {
            // A peer can send such frames by the thousand: one line a minute says so.
            ZELLogLimited(mLogLimits->undecodable, LogToStderr,
                          "SocketClient: frame 0x%04x %s dropped: %s", header.id,
                          Signal::getName(header.id).c_str(), e.what());
        }
        // A handler may have closed or replaced the link: what is left belongs to the old one.
        if (mLinkGeneration.load() != generation || !isOpen())
            return 0;
    }
}
