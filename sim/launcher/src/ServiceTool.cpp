/*
 * Acts as a client of the controller's service socket: it starts and stops measuring, asks for the
 * mode, and turns the event and measurement logs into text. The peer sends framed signals over one
 * connection and waits by offering each decoded signal to a predicate. A log is read by asking for
 * its range and then collecting consecutive chunks of records. ServiceLink keeps one peer across
 * commands and opens it when needed, while its thread discards what arrives in between and closes
 * an idle link; both use the peer under one lock.
 */
#include "simlauncher/ServiceTool.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "records/EventMsg.h"
#include "records/MeasurementRecord.h"
#include "simlauncher/Launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Copies only the part not yet read: with 10 bytes written and 4 read, the last 6.
std::string bytesOf(const Var& value) {
    const ByteBuf buf = value.toByteBufType();
    return std::string(reinterpret_cast<const char*>(buf.data()) + buf.bytesRead(),
                       buf.bytesWritten() - buf.bytesRead());
}

Var bufferOf(const std::string& bytes) {
    return Var(ByteBuf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Least significant byte first, so the bytes 01 02 00 00 give 513. There is no range check:
// callers make sure that four bytes exist from at onwards. The cast keeps a byte of 0x80 or more
// from being sign-extended over the others.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// The inverse of le32: 513 becomes 01 02 00 00.
std::string le32Bytes(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string utcText(std::int32_t seconds) {
    const std::time_t t = seconds;
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The records of one reply (count at offset 4, records after the 8-byte head in the short
// form), each read by read(stream); false when the bytes end early.
template <class Read> bool eachRecord(const std::string& reply, Read read) {
    if (reply.size() < 8)
        return false;
    const std::uint32_t count = le32(reply, 4);
    ByteBuf records(reinterpret_cast<const unsigned char*>(reply.data()) + 8, reply.size() - 8);
    ByteStream in(&records);
    try {
        // A count larger than the bytes can supply ends with false at the first short record; read
        // has already been called for those before it.
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!read(in) || !in.good())
                return false;
        }
    } catch (const std::exception&) {
        return false; // the stream reports a record cut short by throwing
    }
    return true;
}

// Asks a log for its range and then for every record; the records replies' lines, or an
// "error:" line.
std::string readLog(ServiceToolPeer& peer, unsigned short rangeAsk, unsigned short rangeAck,
                    unsigned short recordsAsk, unsigned short recordsAck,
                    std::string (*lines)(const std::string&), int timeoutMs) {
    std::string range;
    if (!peer.send(rangeAsk, Var(Var::CharType)) ||
        !peer.waitFor(
            [&](unsigned short id, const Var& v) {
                if (id != rangeAck)
                    return false;
                range = bytesOf(v);
                return true;
            },
            timeoutMs) ||
        range.size() < 8)
        return "error: the controller did not report the log's range\n";
    // The range reply holds two words, the number of the first record and how many there are.
    const std::uint32_t first = le32(range, 0);
    const std::uint32_t count = le32(range, 4);
    // An empty log is no error and gives an empty text, without a second request.
    if (count == 0)
        return "";
    std::string out;
    // Counts the records taken so far. The timeout below covers the whole transfer, not each
    // chunk, and on failure the lines already collected are returned in front of the error line.
    std::uint32_t received = 0;
    // The controller sends the records in chunks, one reply each, oldest first.
    if (!peer.send(recordsAsk, bufferOf(le32Bytes(first) + le32Bytes(count))) ||
        !peer.waitFor(
            [&](unsigned short id, const Var& v) {
                if (id != recordsAck)
                    return false;
                const std::string reply = bytesOf(v);
                // A chunk must continue where the last one ended: with first 100 and 40 received,
                // only one that starts at 140 is taken. Others are passed over and the wait goes
                // on.
                if (reply.size() < 8 || le32(reply, 0) != first + received)
                    return false;
                out += lines(reply);
                received += le32(reply, 4);
                // A chunk without records also ends the wait, as it brings the count no further.
                return received >= count || le32(reply, 4) == 0;
            },
            timeoutMs))
        return out + "error: the controller sent " + std::to_string(received) + " of " +
               std::to_string(count) + " records\n";
    return out;
}

} // namespace

// A failed connection does not throw: fd stays -1 and why holds the reason.
ServiceToolPeer::ServiceToolPeer(const std::string& root) {
    connectPath(root + "/tmp/sst_sock");
}

bool ServiceToolPeer::connectPath(const std::string& path) {
    // Drops any earlier connection along with its buffered bytes, which would otherwise be read as
    // the beginning of the new link's first frame.
    adopt(-1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    // Composed before adopt closes the socket, since close may change errno. adopt(-1) leaves why
    // alone, so the message survives.
    why = "no controller at " + path + ": " + std::strerror(errno);
    adopt(-1);
    return false;
}

// The peer owns the descriptor it is given and closes it when it is replaced or the peer is
// destroyed; -1 leaves the peer without a link.
void ServiceToolPeer::adopt(int connected) {
    if (fd >= 0)
        ::close(fd);
    fd = connected;
    reader.reset();
    if (connected >= 0)
        why.clear();
}

ServiceToolPeer::~ServiceToolPeer() {
    if (fd >= 0)
        ::close(fd);
}

// False without a link, when the frame cannot be built, or when less than the whole frame was
// sent.
bool ServiceToolPeer::send(unsigned short id, const Var& value) {
    SignalFrameBuffer frame;
    return fd >= 0 && frame.build(id, value) &&
           ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
}

// Buffered frames are offered to done before the socket is read, so the call may succeed without
// waiting. Frames that done refuses are lost to later calls, while those behind the accepted one
// stay in the reader.
bool ServiceToolPeer::waitFor(const std::function<bool(unsigned short, const Var&)>& done,
                              int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd >= 0) {
        SignalFrame::Header h{};
        const unsigned char* payload = nullptr;
        SignalFrameReader::Result r;
        while ((r = reader.next(h, payload)) == SignalFrameReader::Complete) {
            Var v;
            try {
                v = SignalFrame::decodeValue(h.type, payload, h.length);
            } catch (const std::exception&) {
                continue; // a value this peer cannot read is none it waits for
            }
            if (done(h.id, v))
                return true;
        }
        if (r == SignalFrameReader::Oversized)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0)
            return false;
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // The bytes go straight into the reader's own buffer, and commit tells it how many
        // arrived. The next round then looks for frames they completed.
        std::size_t room = 0;
        unsigned char* at = reader.space(room);
        const ssize_t got = ::read(fd, at, room);
        if (got <= 0)
            return false;
        reader.commit(static_cast<std::size_t>(got));
    }
    return false;
}

// Discards whole frames without ever waiting; the start of an unfinished frame stays in the reader
// for a later read. False means that there is no link any more.
bool ServiceToolPeer::drain() {
    while (fd >= 0) {
        SignalFrame::Header h{};
        const unsigned char* payload = nullptr;
        SignalFrameReader::Result r;
        while ((r = reader.next(h, payload)) == SignalFrameReader::Complete) {
        }
        if (r == SignalFrameReader::Oversized) {
            adopt(-1);
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // A hang-up also makes poll return a positive count; the read then returns 0, which is how
        // a closed link is noticed.
        if (::poll(&p, 1, 0) <= 0)
            return true;
        std::size_t room = 0;
        unsigned char* at = reader.space(room);
        const ssize_t got = ::read(fd, at, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            adopt(-1); // the controller closed the link: the next use connects anew
            return false;
        }
        reader.commit(static_cast<std::size_t>(got));
    }
    return false;
}

// Empty when the request could not be sent or no answer came in time. The result of waitFor can be
// ignored because got is set only by the matching signal.
std::optional<int> ServiceToolPeer::askInt(unsigned short request, const Var& value,
                                           unsigned short answer, int timeoutMs) {
    std::optional<int> got;
    if (!send(request, value))
        return got;
    waitFor(
        [&](unsigned short id, const Var& v) {
            if (id != answer)
                return false;
            got = v.toInt32Type();
            return true;
        },
        timeoutMs);
    return got;
}

// -1 stands for no answer, which serviceMeasure reports as an error.
int ServiceToolPeer::askMode(int timeoutMs) {
    return askInt(Signal::USER_ZEZ_GET_STATE, Var(Var::CharType), Signal::ZEZ_USER_STATE_ACK,
                  timeoutMs)
        .value_or(-1);
}

std::string serviceMeasure(ServiceToolPeer& peer, const std::string& what, int timeoutMs) {
    if (what != "start" && what != "stop" && what != "mode")
        return "error: usage: measure start|stop|mode\n";
    // The wait for the announcement is capped at two seconds: a timeoutMs of 10000 waits up to
    // 2000 ms and one of 500 waits 500 ms. Its result does not matter, because the mode is asked
    // for afterwards.
    if (what != "mode") {
        if (!peer.send(what == "start" ? Signal::USER_ZEZ_START_MEASURING
                                       : Signal::USER_ZEZ_STOP_MEASURING,
                       Var(0)))
            return "error: the controller did not take the request\n";
        // The controller announces the mode it moves to; a request that changes nothing is
        // answered with nothing, which is no error.
        peer.waitFor(
            [](unsigned short id, const Var&) { return id == Signal::ZEZ_USER_STATE_CHANGED; },
            std::min(timeoutMs, 2000));
    }
    // Asked for in every case, so the reply gives the mode the controller reports after the
    // request, whether or not a change was announced.
    const int mode = peer.askMode(timeoutMs);
    if (mode < 0)
        return "error: the controller did not report its mode\n";
    return std::string("ok: mode ") + modeName(mode) + "\n";
}

std::string eventLines(const std::string& reply) {
    std::string out;
    eachRecord(reply, [&](ByteStream& in) {
        EventMsg event;
        event.setClient(0);
        in >> event;
        // Checked before the line is built, so a record cut short leaves no half-filled line.
        if (!in.good())
            return false;
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(event.code));
        out += utcText(event.timeStamp.seconds) + " " + code + " " + event.typeText() + ": " +
               event.asText() + "\n";
        return true;
    });
    return out;
}

std::string measurementLines(const std::string& reply) {
    std::string out;
    eachRecord(reply, [&](ByteStream& in) {
        MeasurementRecord record;
        record.setClient(0);
        in >> record;
        if (!in.good())
            return false;
        out += utcText(record.getTimeStamp().seconds);
        for (int k = 0; k < MeasurementRecord::ValueCount; ++k) {
            const auto kind = static_cast<MeasurementRecord::ValueKind>(k);
            const float v = record.value(kind);
            // A value that is not a number is left out of the line; a record with no other values
            // still gives a line with its time.
            if (std::isnan(v))
                continue;
            char value[32];
            std::snprintf(value, sizeof value, "%g", static_cast<double>(v));
            out += std::string("  ") + MeasurementRecord::ColumnTitle(kind) + " " + value;
        }
        out += "\n";
        return true;
    });
    return out;
}

std::string serviceEventLog(ServiceToolPeer& peer, int timeoutMs) {
    return readLog(peer, Signal::USER_ZEZ_GET_EVENT_LOG_RANGE,
                   Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS,
                   Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, eventLines, timeoutMs);
}

std::string serviceMeasurementLog(ServiceToolPeer& peer, int timeoutMs) {
    return readLog(peer, Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE,
                   Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK,
                   Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS,
                   Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, measurementLines, timeoutMs);
}

// ---- ServiceLink ----

ServiceLink::ServiceLink(const std::string& rootDir, int idleMs)
    : root(rootDir), idle(std::chrono::milliseconds(idleMs)) {
    // Non-blocking at both ends: the thread reads until the pipe is empty, and poke must not hang
    // when it is full.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        wake[0] = wake[1] = -1;
    thread = std::thread([this] { takeWhatComes(); });
}

ServiceLink::~ServiceLink() {
    // Set before the poke. The other way round, the thread could wake, find it still unset and go
    // back to a poll without a timeout.
    stopping = true;
    poke();
    thread.join();
    for (int fd : wake)
        if (fd >= 0)
            ::close(fd);
}

void ServiceLink::poke() {
    const char c = 1;
    if (wake[1] >= 0)
        (void)!::write(wake[1], &c, 1);
}

void ServiceLink::adopt(std::unique_ptr<ServiceToolPeer> connected) {
    {
        std::lock_guard<std::mutex> hold(lock);
        peer = std::move(connected);
        // Set together with the peer, so that the thread does not find the new link idle at once.
        lastUse = Clock::now();
    }
    poke();
}

// The lock is held for the whole command, so commands run one at a time and the thread cannot take
// their answers. For the same reason use must not call with or adopt on this link, which would
// lock again.
std::string ServiceLink::with(const std::function<std::string(ServiceToolPeer&)>& use) {
    std::string reply;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (peer)
            peer->drain(); // what came since the last look, and whether the link still stands
        // A link that was closed as idle or by the controller is opened anew here, so the caller
        // need not know that it was gone.
        if (!peer || !peer->ok()) {
            peer = std::make_unique<ServiceToolPeer>(root);
            if (!peer->ok())
                return "error: " + peer->error() + "\n";
        }
        reply = use(*peer);
        // Taken after the command, so its own duration does not count as idle time.
        lastUse = Clock::now();
    }
    poke();
    return reply;
}

// What the controller sends between two commands (its broadcasts) is read and dropped here,
// so that it never piles up on the controller's side of the link. A link left idle is
// closed: the controller writes every broadcast to each connected service tool, which at
// rest would wake it (and this thread) many times a second for nobody.
void ServiceLink::takeWhatComes() {
    while (!stopping) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> hold(lock);
            // The idle time is checked once per pass, so a quiet link with an idle limit of 5000
            // ms may live up to about a second longer.
            if (peer && Clock::now() - lastUse >= idle)
                peer.reset();
            if (peer && peer->ok())
                fd = peer->descriptor();
        }
        pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // Without a link, until a command pokes; with one, a second at most, for the idle
        // check and in case a command replaced it meanwhile.
        const int n = ::poll(p, fd >= 0 ? 2 : 1, fd >= 0 ? 1000 : -1);
        if (n > 0 && (p[0].revents & POLLIN) != 0) {
            char buf[16];
            while (::read(wake[0], buf, sizeof buf) > 0) {
            }
        }
        if (n > 0 && fd >= 0 && p[1].revents != 0) {
            // Only tried: waiting for the lock would tie this thread up for as long as the command
            // runs.
            std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
            // A command that holds the link reads it itself.
            if (hold.owns_lock()) {
                // Compared because the lock was free during the poll, and a command may have
                // closed or replaced the link since.
                if (peer && peer->descriptor() == fd)
                    peer->drain();
                continue;
            }
            // A command runs and reads the link itself: its end pokes this thread.
            pollfd w{wake[0], POLLIN, 0};
            ::poll(&w, 1, 1000);
        }
    }
}

} // namespace sim
