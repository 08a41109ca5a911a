/*
 * Acts as a Modbus master over either a serial RTU line or a TCP connection. A public call checks
 * its quantity, builds the request body and passes it to transact, which sends it with SendPacket,
 * collects the answer with ReadPacket and checks unit and function. ReadPacket strips the TCP
 * header, so replies on both transports are decoded from the same layout: unit, function, data.
 * All calls share one descriptor and the last transaction id, so one exchange must end before the
 * next begins. Reads are tried a second time after a failure, while writes are sent once.
 */
#include "toolbox/ModBusClient.h"

#include "basis/Log.h"
#include "basis/SysPath.h"
#include "toolbox/Utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Besides going into requests, the write codes help ReadPacket work out how long an RTU reply will
// be.
constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kReadHoldingRegisters = 3;
constexpr uint8_t kWriteSingleCoil = 5;
constexpr uint8_t kWriteSingleRegister = 6;
constexpr uint8_t kWriteMultipleRegisters = 16;
// The unit byte that follows is already counted by the length field, so a TCP frame is these 6
// bytes plus that field's value.
constexpr size_t kTcpHeaderBytes = 6; // transaction id, protocol id, length
constexpr int kPollGiveUpSeconds = 2;

// The monotonic clock does not jump when the system time is set, so deadlines and request gaps
// measured with it stay right.
uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000U +
           static_cast<uint64_t>(now.tv_nsec) / 1000000U;
}

// Modbus sends 16-bit values high byte first: 0x1234 becomes 0x12, 0x34, whatever the byte order
// of the host.
void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// The high half goes into the lower register: 0x11223344 is sent as register values 0x1122 and
// then 0x3344. getU32 reads the same order back.
void putU32(uint8_t* p, uint32_t v) {
    putU16(p, static_cast<uint16_t>(v >> 16));
    putU16(p + 2, static_cast<uint16_t>(v & 0xFFFF));
}

uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t getU32(const uint8_t* p) {
    return (static_cast<uint32_t>(getU16(p)) << 16) | getU16(p + 2);
}

// Copying with memcpy keeps the exact bit pattern without breaking the aliasing rules: 1.0f gives
// 0x3F800000, and so registers 0x3F80 and 0x0000.
uint32_t floatBits(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

float bitsFloat(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// How each operation reports itself.
struct ModBusClient::Operation {
    const char* name;
    bool reasonForm;          // a wrong function is logged as "- reason 0x%x", not "(0x%x)"
    const char* noReplyLabel; // dump label when no reply came
    bool reportEveryMismatch; // goes on checking (and logging) after a wrong unit or function
    bool pauseBeforeReply;    // over RTU, waits one request gap before reading the reply
};

namespace {
using Op = ModBusClient::Operation;
constexpr Op kOpReadCoils{"ReadCoils", false, "NO PDU RESP:", false, false};
constexpr Op kOpReadShorts{"ReadShorts", false, "NO PDU RESP:", false, false};
constexpr Op kOpReadInts{"ReadInts", false, "NO PDU RESP:", false, false};
constexpr Op kOpReadFloats{"ReadFloats", false, "NO PDU RESP:", false, false};
// The one operation that sets both trailing flags: it waits before reading an RTU reply, and it
// keeps checking after a mismatch, which readData has to allow for.
constexpr Op kOpReadString{"ReadString", false, "NO PDU RESP:", true, true};
constexpr Op kOpWriteCoil{"WriteCoil", false, "NO PDU RESP:", false, false};
constexpr Op kOpWriteSingleRegister{"WriteSingleRegister", false, "NO PDU RESP:", false, false};
constexpr Op kOpWriteShort{"WriteShort", false, "NO PDU RESP:", false, false};
constexpr Op kOpWriteFloat{"WriteFloat", false, "NO PDU RESP:", false, false};
constexpr Op kOpWriteInt{"WriteInt", true, "NO PDU RESP: ", false, false};
constexpr Op kOpWriteString{"WriteString", true, "NO PDU RESP: ", false, false};
constexpr Op kOpWriteMultipleRegisters{"WriteMultipleRegistres", true, "NO PDU RESP: ", false,
                                       false};
} // namespace

ModBusClient::ModBusClient() = default;

ModBusClient::~ModBusClient() {
    closeFd();
}

// Whether two descriptors are open on the same file or device node.
static bool sameFile(int a, int b) {
    // Device and inode numbers are compared instead of paths, so a port reached through a symbolic
    // link still counts as the same one. If either fstat fails the answer is no.
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Takes ownership of fd, which closeFd will close later. The descriptor held before is closed
// first, so fd must not be that same one. Line settings and locking are left to the caller, unlike
// in OpenSerial.
void ModBusClient::adoptDescriptor(int fd, Transport kind) {
    closeFd();
    pollEntry.fd = fd;
    transport = kind;
    lastRtuRequestMs = 0;
}

// The -1 makes a second call harmless and tells the other methods that there is no connection.
// Closing a serial descriptor also gives up the lock that OpenSerial took on it.
void ModBusClient::closeFd() {
    if (pollEntry.fd >= 0)
        close(pollEntry.fd);
    pollEntry.fd = -1;
}

// Computes the RTU checksum bit by bit, lowest bit first, starting from 0xFFFF. For the bytes 01
// 03 00 00 00 0A the result is 0xCDC5, which goes on the line as C5 CD.
uint16_t ModBusClient::ModBusCRC(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool ModBusClient::DoDumpModBuSmessages() {
    // Read once per process; the static's initialisation is thread-safe.
    static const bool dump = std::getenv("DUMP_MODUBS_MESSAGES") != nullptr;
    return dump;
}

// With len 0 only the label is printed and data is not touched, so it may be null; transact relies
// on this when no reply came.
void ModBusClient::DumpPacket(const char* label, size_t len, const uint8_t* data) {
    if (!DoDumpModBuSmessages())
        return;
    fputs(label, stdout);
    for (size_t i = 0; i < len; ++i)
        printf("0x%x ", data[i]);
    fputc('\n', stdout);
    fflush(stdout);
}

// Prepares the new descriptor completely before replacing the current one. If the open fails, or
// another line turns out to be locked, the existing connection stays in use. Reopening the same
// line is the exception, as the old descriptor then has to go first.
bool ModBusClient::OpenSerial(const char* dev) {
    const std::string path = ZELSystemPath(dev != nullptr ? dev : kDefaultSerialDevice);
    // O_NONBLOCK keeps open from waiting for a carrier signal, and is why the read and write loops
    // must handle EAGAIN. O_CLOEXEC keeps programs started later from inheriting the descriptor
    // and, with it, the line's lock.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "Failed to open serial modbus %s", path.c_str());
        return false;
    }
    // One master per line: two programs polling the same bus garble each other's frames.
    // The line held by this client already is handed over to the new descriptor.
    lineInUse = false;
    // An flock lock belongs to one opening of the file, so this client's own earlier opening would
    // make the lock below fail just as another program's would.
    if (pollEntry.fd >= 0 && transport == TransportRtu && sameFile(pollEntry.fd, fd))
        closeFd();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means that somebody else holds the lock; any other error means that locking
        // itself failed. The flag keeps the two apart after the return.
        lineInUse = errno == EWOULDBLOCK;
        if (lineInUse)
            ZELLogMsg(LogToBoth, "Serial modbus %s is in use by another program", path.c_str());
        else
            ZELLogMsg(LogToBoth, "Failed to lock serial modbus %s: %s", path.c_str(),
                      strerror(errno));
        close(fd);
        return false;
    }

    termios tio{};
    tcgetattr(fd, &tio);
    // Assigning the whole field also turns off software flow control and carriage return
    // translation, which would swallow or alter bytes of a binary frame.
    tio.c_iflag = IGNPAR;
    // With output processing on, a data byte of 0x0A could be sent as two bytes, spoiling length
    // and checksum.
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Eight data bits, no parity and one stop bit, since the parity and two-stop-bit flags are
    // left out. CLOCAL ignores the modem control lines. The speed must be set after this
    // assignment, because Linux keeps it in the same field.
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // Without ICANON bytes can be read before a newline arrives, and without ISIG a byte such as
    // 0x03 is data and not an interrupt.
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    tio.c_cc[VTIME] = 10;
    // A read may be satisfied by a single byte, so ReadPacket has to put a reply together from
    // pieces.
    tio.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    // Drops what arrived before these settings took effect.
    tcflush(fd, TCIFLUSH);

    serial_rs485 rs485{};
    // The driver switches the line between sending and receiving by itself, here with a delay of 1
    // ms before sending. A refusal is logged but does not fail the open, so ports without this
    // mode can still be used.
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND;
    rs485.delay_rts_before_send = 1;
    if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
        // A pseudo-terminal (the simulated bus) has no RS-485 mode; say so once per process.
        static std::atomic<bool> reported{false};
        if (errno != ENOTTY || !reported.exchange(true))
            ZELLogMsg(LogToBoth, "Failed to configure RS_485");
    }

    // Only now, with the new line locked and set up, is a previous connection of either kind given
    // up.
    closeFd();
    pollEntry.fd = fd;
    transport = TransportRtu;
    lastRtuRequestMs = 0;
    return true;
}

namespace {

// Connects fd, giving up after timeoutMs (a server that never accepts would otherwise hold the
// caller for the kernel's two minutes of SYN retries). Leaves fd blocking again.
bool connectWithin(int fd, const sockaddr_in& addr, int timeoutMs) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    // On a non-blocking socket EINPROGRESS is the normal answer. After EINTR the attempt also
    // carries on in the background, so both cases wait for its outcome instead of calling connect
    // again.
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // A fixed end time keeps signals from stretching the wait: with a timeout of 5000 ms and
        // an interruption after 1200 ms, the next poll waits 3800 ms.
        const uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs);
        pollfd out{fd, POLLOUT, 0};
        for (;;) {
            const uint64_t now = monotonicMs();
            // Past the deadline the unsigned subtraction would wrap to a huge number, so the wait
            // becomes 0 and poll just looks once more.
            const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
            const int ready = poll(&out, 1, wait);
            if (ready > 0)
                break;
            if (ready == 0 || errno != EINTR)
                return false;
        }
        // Writable means only that the attempt has ended. SO_ERROR tells whether it succeeded or,
        // for instance, was refused.
        int error = 0;
        socklen_t size = sizeof error;
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
    // The saved flags are put back only on success; after a failure OpenNetwork closes the
    // descriptor anyway.
    return rc == 0 && fcntl(fd, F_SETFL, flags) == 0;
}

} // namespace

// Connects to the first IPv4 address found for host. The timeout covers the connection attempt but
// not the name lookup before it. A connection already open is replaced only once the new one
// stands, so a failure leaves it usable.
bool ModBusClient::OpenNetwork(const char* host, uint16_t port, int connectTimeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        ZELLogMsg(LogToBoth, "ModBusClient: cannot resolve %s", host != nullptr ? host : "(null)");
        return false;
    }
    sockaddr_in addr{};
    // The AF_INET hint ensures that the result is a sockaddr_in. No service was given to the
    // lookup, so the port is filled in separately.
    memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(port);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "Cannot create a socket for INET %d", port);
        return false;
    }
    if (!connectWithin(fd, addr, connectTimeoutMs)) {
        ZELLogMsg(LogToBoth, "Cannot connect on socket %d", port);
        close(fd);
        return false;
    }
    closeFd();
    pollEntry.fd = fd;
    transport = TransportTcp;
    return true;
}

// Throws away bytes left from an earlier exchange so that they are not taken for the next reply.
// It must run before the request is sent, or it could discard the answer too.
void ModBusClient::discardInput() {
    if (pollEntry.fd < 0)
        return;
    if (transport == TransportRtu) {
        tcflush(pollEntry.fd, TCIFLUSH);
    } else if (transport == TransportTcp) {
        uint8_t scrap[256];
        // The socket is a blocking one, so MSG_DONTWAIT is what ends the loop once nothing is
        // left. A closed connection or an error ends it too.
        while (recv(pollEntry.fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
        }
    }
}

// Frames and sends one request; len counts the bytes after the function code. Reading two
// registers takes 4 data bytes, which gives a TCP frame of 12 bytes with a length field of 6, or
// an RTU frame of 8 bytes.
bool ModBusClient::SendPacket(uint8_t unit, uint8_t function, size_t len, const uint8_t* data) {
    uint8_t frame[kMaxFrameBytes];
    size_t n = 0;
    // TCP adds its header, unit and function; RTU adds unit, function and a two-byte checksum;
    // otherwise only unit and function are added.
    const size_t overhead = transport == TransportTcp   ? kTcpHeaderBytes + 2
                            : transport == TransportRtu ? 4
                                                        : 2;
    // Checked before anything is written to frame, and before a transaction id is used up.
    if (len + overhead > kMaxFrameBytes)
        return false;

    if (transport == TransportTcp) {
        const uint16_t id = static_cast<uint16_t>(transactionCounter + 1);
        transactionCounter += 2;
        // ReadPacket accepts only a reply carrying this id, so it has to be stored before the
        // request goes out.
        lastTransactionId = id;
        // The server returns these two bytes as they came, so their order matters only to
        // ReadPacket, which also takes the low byte first.
        frame[n++] = static_cast<uint8_t>(id & 0xFF); // low byte first
        frame[n++] = static_cast<uint8_t>(id >> 8);
        frame[n++] = 0;
        frame[n++] = 0;
        putU16(frame + n, static_cast<uint16_t>(len + 2));
        n += 2;
    }
    frame[n++] = unit;
    frame[n++] = function;
    if (len > 0)
        memcpy(frame + n, data, len);
    n += len;
    if (transport == TransportRtu) {
        const uint64_t now = monotonicMs();
        // Keeps a pause between requests, measured from the start of the previous one. If that was
        // too recent, a whole gap is slept and not just the remainder. Zero means that nothing has
        // been sent on this line yet.
        if (lastRtuRequestMs != 0 && lastRtuRequestMs + kRequestGapMs >= now)
            ZELusleep(kRequestGapMs * 1000UL);
        // The clock is read again because the sleep may have moved it on.
        lastRtuRequestMs = monotonicMs();
        const uint16_t crc = ModBusCRC(frame, n);
        // The checksum goes low byte first, unlike the 16-bit values in the data, and covers
        // everything from the unit onwards.
        frame[n++] = static_cast<uint8_t>(crc & 0xFF);
        frame[n++] = static_cast<uint8_t>(crc >> 8);
    }
    DumpPacket("   ADU REQ : ", n, frame);

    // Without a connection the frame is still built and dumped. The failure then shows up in
    // ReadPacket, which reports that no bytes came.
    if (pollEntry.fd < 0)
        return true;
    discardInput();

    size_t sent = 0;
    // One call may take only part of the frame, so the loop goes on from the first unsent byte.
    while (sent < n) {
        // MSG_NOSIGNAL turns writing to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process.
        const ssize_t w = transport == TransportTcp
                              ? send(pollEntry.fd, frame + sent, n - sent, MSG_NOSIGNAL)
                              : write(pollEntry.fd, frame + sent, n - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            // The output queue is full: wait for room, for at most one poll timeout, instead of
            // spinning.
            if (errno == EAGAIN) {
                pollfd out{pollEntry.fd, POLLOUT, 0};
                poll(&out, 1, kPollTimeoutMs);
            }
            continue;
        }
        // Saved at once, since perror and the logging may change errno before it is tested below.
        const int error = errno;
        perror("Write error");
        ZELLogMsg(LogToBoth, "Failed to send data to modbus server");
        if (transport == TransportTcp && (error == EPIPE || error == ECONNRESET))
            closeFd(); // the server has gone: nothing more can be sent or read
        return false;
    }
    return true;
}

// Returns 1 when the descriptor has something to report and -1 after giving up. Timeouts and real
// errors share one counter, so a silent server costs at most kMaxPollFailures + 1 poll timeouts
// for each call.
int ModBusClient::DoPoll() {
    const uint64_t startS = monotonicMs() / 1000U;
    int failures = 0;
    for (;;) {
        pollEntry.revents = 0;
        const int rc = poll(&pollEntry, 1, kPollTimeoutMs);
        // A hangup or an error condition counts as ready too; the read that follows finds out
        // which it is.
        if (rc > 0)
            return 1;
        if (rc < 0 && (errno == EINTR || errno == EAGAIN)) {
            // Interruptions are limited by time and not by the counter. Whole seconds are
            // compared, so the limit falls between 2 and 3 seconds: a start at 10.9 s gives up
            // from 13.0 s on.
            if (monotonicMs() / 1000U > startS + kPollGiveUpSeconds) {
                ZELLogMsg(LogToBoth,
                          "ModBusClient: poll interrupted for more than 2 seconds - giving up");
                return -1;
            }
            continue;
        }
        if (++failures > kMaxPollFailures) {
            perror("DoPoll ModBusClient \n");
            ZELLogMsg(LogToBoth, "ModBusClient: poll interrupted more than 10 times - giving up");
            return -1;
        }
    }
}

// Gathers bytes until buf holds a whole reply and returns a pointer to its unit byte. That pointer
// leads into buf, so it is good only as long as the caller's buffer. On failure it returns null,
// and status tells silence, a broken-off reply and a bad checksum apart.
const uint8_t* ModBusClient::ReadPacket(uint8_t* buf, size_t cap, size_t* len, Reply* status) {
    *len = 0;
    *status = Reply::NoBytes;
    if (pollEntry.fd < 0)
        return nullptr;

    size_t bytes = 0;
    bool unusable = false;
    for (;;) {
        // What is in the buffer may already hold the reply: bytes after it are discarded.
        if (transport == TransportTcp) {
            while (bytes >= kTcpHeaderBytes) {
                // A length field of 7 makes a frame of 13 bytes; until all have arrived, the loop
                // goes back to reading.
                const size_t frameBytes = kTcpHeaderBytes + getU16(buf + 4);
                if (bytes < frameBytes)
                    break;
                const uint16_t id = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
                if (id == lastTransactionId) {
                    DumpPacket("   ADU RESP: ", frameBytes, buf);
                    const size_t pduLen = frameBytes - kTcpHeaderBytes;
                    // transact looks at unit and function without checking the length, so anything
                    // shorter must not be passed on as complete.
                    if (pduLen < 2) {
                        unusable = true; // a header announcing no function
                        break;
                    }
                    *len = pduLen;
                    *status = Reply::Complete;
                    return buf + kTcpHeaderBytes;
                }
                // The late reply to an earlier request (one that timed out): never taken for
                // this one.
                ZELLogMsg(LogToBoth,
                          "ModBusClient: reply to transaction %u discarded, waiting for %u", id,
                          lastTransactionId);
                DumpPacket("   DISCARDED ADU RESP: ", frameBytes, buf);
                // Moves the rest to the front, with memmove because the areas may overlap. Of 20
                // bytes behind a 13-byte late reply, 7 remain; they may begin the awaited reply,
                // so they are examined before more is read.
                memmove(buf, buf + frameBytes, bytes - frameBytes);
                bytes -= frameBytes;
            }
        } else if (bytes >= 3) {
            const uint8_t f = buf[1];
            // An exception reply has 5 bytes: unit, function, code and checksum. A write is
            // answered with 8, as address and value or quantity take four; code 16 is caught by
            // the 0x10 bit. A read reply announces its size in the third byte, so two registers
            // give 5 + 4 = 9.
            const size_t total =
                (f & 0x80) != 0 ? 5
                : (f & 0x10) != 0 || f == kWriteSingleCoil || f == kWriteSingleRegister
                    ? 8
                    : 5 + static_cast<size_t>(buf[2]);
            if (bytes >= total)
                return completeRtuReply(buf, total, len, status);
        }
        if (unusable || bytes >= cap)
            break; // buffer full before the reply was complete
        if (DoPoll() < 0)
            break;
        const ssize_t r = read(pollEntry.fd, buf + bytes, cap - bytes);
        if (r < 0) {
            // Nothing is lost in either case: the bytes so far stay in buf and polling resumes.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            const int error = errno;
            ZELLogMsg(LogToBoth, "Failed to read from modbus server");
            if (transport == TransportTcp && error == ECONNRESET)
                closeFd();
            break; // the line or the connection is gone: no more bytes will come
        }
        if (r == 0) {
            // Ready but nothing to read: the server closed the connection or the line hung up.
            ZELLogMsg(LogToBoth, "Failed to read from modbus server");
            if (transport == TransportTcp)
                closeFd();
            break;
        }
        bytes += static_cast<size_t>(r);
    }
    // Some bytes without a whole reply count as incomplete; with none at all, the status set at
    // the start stands.
    if (bytes > 0) {
        DumpPacket("   PARTIAL ADU RESP: ", bytes, buf);
        *status = Reply::Incomplete;
    }
    *len = bytes;
    return nullptr;
}

// Here bytes is the length of this one reply, not of all that was read. For a normal reply the
// checksum is verified and then left out of len. An exception keeps its full length of 5, and
// transact turns it down because its function has the high bit set.
const uint8_t* ModBusClient::completeRtuReply(uint8_t* buf, size_t bytes, size_t* len,
                                              Reply* status) {
    const bool exception = (buf[1] & 0x80) != 0;
    if (!exception) {
        const uint16_t crc = ModBusCRC(buf, bytes - 2);
        const uint8_t lo = buf[bytes - 2];
        const uint8_t hi = buf[bytes - 1];
        if (lo != (crc & 0xFF) || hi != (crc >> 8)) {
            // Affects only the log text: replies to writes have no byte count field, so their four
            // data bytes are reported instead.
            const bool fixed = buf[1] == kWriteSingleCoil || buf[1] == kWriteSingleRegister ||
                               (buf[1] & 0x10) != 0;
            ZELLogMsg(LogToBoth, "Bad CRC from modbus server %d 0x%x 0x%x (0x%x 0x%x)",
                      fixed ? 4 : buf[2], lo, hi, crc >> 8, crc & 0xFF);
            DumpPacket("   BAD CRC ADU RESP: ", bytes, buf);
            *len = bytes;
            *status = Reply::BadCrc;
            return nullptr;
        }
    }
    DumpPacket("   ADU RESP: ", bytes, buf);
    *len = exception ? bytes : bytes - 2;
    *status = Reply::Complete;
    return buf;
}

// Performs one exchange and returns true only for a reply from the right unit with the right
// function. pdu is set as soon as a whole reply is there, even if a check then fails, so a caller
// that starts it at null can tell the cases apart. The data plus its function byte must fit
// kMaxFrameBytes.
bool ModBusClient::transact(const Operation& op, uint8_t unit, uint8_t function,
                            const uint8_t* data, size_t len, uint8_t* buf, const uint8_t** pdu,
                            size_t* pduLen) {
    const char* name = op.name;
    uint8_t request[kMaxFrameBytes];
    request[0] = function;
    memcpy(request + 1, data, len);
    DumpPacket("PDU REQ : ", len + 1, request);
    SendPacket(unit, function, len, data);
    if (transport == TransportRtu && op.pauseBeforeReply)
        ZELusleep(kRequestGapMs * 1000UL);

    Reply status = Reply::NoBytes;
    // The dump below skips the unit byte, so that it starts with the function just as the
    // request's dump does.
    const uint8_t* reply = ReadPacket(buf, kMaxFrameBytes, pduLen, &status);
    if (reply != nullptr)
        DumpPacket("PDU RESP: ", *pduLen - 1, reply + 1);
    else
        DumpPacket(op.noReplyLabel, 0, nullptr);

    switch (status) {
    case Reply::Complete:
        break;
    case Reply::NoBytes:
        ZELLogMsg(LogToBoth, "%s: no bytes returned!\n", name);
        return false;
    case Reply::Incomplete:
        ZELLogMsg(LogToBoth, "%s: No response\n", name);
        return false;
    case Reply::BadCrc:
        return false; // logged with the frame's details by ReadPacket
    }
    *pdu = reply;

    const bool reportAll = op.reportEveryMismatch;
    bool ok = true;
    if (reply[0] != unit) {
        ZELLogMsg(LogToBoth, "%s: Bad slave id return %d - expected %d\n", name, reply[0], unit);
        if (!reportAll)
            return false;
        ok = false;
    }
    if (reply[1] != function) {
        // In an exception reply this is the reason code: a refused read of registers may return
        // 0x83 with code 2. A TCP reply can be only two bytes long, hence the length test.
        const unsigned third = *pduLen > 2 ? reply[2] : 0;
        if (op.reasonForm)
            ZELLogMsg(LogToBoth, "%s: Error or bad response return 0x%x - reason 0x%x\n", name,
                      reply[1], third);
        else
            ZELLogMsg(LogToBoth, "%s: Error or bad response return 0x%x (0x%x)\n", name, reply[1],
                      third);
        if (!reportAll)
            return false;
        ok = false;
    }
    return ok;
}

// Makes sure that the data can be decoded without reading past the reply. Ten coils need 2 bytes,
// so the count must be at least 2 and, with a count of 2, the reply at least 5 bytes long. Extra
// data is accepted.
bool ModBusClient::checkReadData(const char* name, const uint8_t* pdu, size_t pduLen,
                                 size_t needed) {
    if (pduLen < 3) {
        ZELLogMsg(LogToBoth, "%s: No response\n", name);
        return false;
    }
    const size_t count = pdu[2];
    if (count < needed) {
        ZELLogMsg(LogToBoth, "%s: Bad bytes return - expected %zu, got %zu\n", name, needed, count);
        return false;
    }
    if (pduLen < 3 + count) {
        // The reply announces more data than it carries: never decode what is not there.
        ZELLogMsg(LogToBoth, "%s: No response\n", name);
        return false;
    }
    return true;
}

// Serves the requests whose body is two 16-bit values: an address followed by a quantity or by the
// value to write.
bool ModBusClient::transactWords(const Operation& op, uint8_t unit, uint8_t function,
                                 uint16_t first, uint16_t second, uint8_t* buf, const uint8_t** pdu,
                                 size_t* pduLen) {
    uint8_t data[4];
    putU16(data, first);
    putU16(data + 2, second);
    return transact(op, unit, function, data, sizeof data, buf, pdu, pduLen);
}

// Returns the first data byte inside buf, just past unit, function and byte count, or null on
// failure. quantity is what the server is asked for, in coils or registers, while needed is the
// number of bytes the caller will decode.
const uint8_t* ModBusClient::readData(const Operation& op, uint8_t unit, uint8_t function,
                                      uint16_t start, uint16_t quantity, size_t needed,
                                      uint8_t* buf) {
    const uint8_t* pdu = nullptr;
    size_t pduLen = 0;
    const bool replyOk = transactWords(op, unit, function, start, quantity, buf, &pdu, &pduLen);
    if (!replyOk && !op.reportEveryMismatch)
        return nullptr;
    // An operation that reports every mismatch still checks (and reports) the byte count of a
    // reply with a wrong unit or function.
    if (pdu == nullptr || !checkReadData(op.name, pdu, pduLen, needed) || !replyOk)
        return nullptr;
    return pdu + 3;
}

bool ModBusClient::DoReadCoils(uint8_t unit, uint16_t start, uint16_t count, bool* out) {
    uint8_t buf[kMaxFrameBytes];
    // Coils are packed eight to a byte, rounded up: 10 coils need 2 bytes.
    const uint8_t* data =
        readData(kOpReadCoils, unit, kReadCoils, start, count, (count + 7U) / 8U, buf);
    if (data == nullptr)
        return false;
    // Coil 9 is found in data[1] under kCoilMasks[1]. out must have room for count values and is
    // untouched on failure.
    for (unsigned i = 0; i < count; ++i)
        out[i] = (data[i / 8] & kCoilMasks[i % 8]) != 0;
    return true;
}

bool ModBusClient::DoReadShorts(uint8_t unit, uint16_t reg, uint16_t count, uint16_t* out) {
    uint8_t buf[kMaxFrameBytes];
    const uint8_t* data =
        readData(kOpReadShorts, unit, kReadHoldingRegisters, reg, count, 2U * count, buf);
    if (data == nullptr)
        return false;
    for (unsigned i = 0; i < count; ++i)
        out[i] = getU16(data + 2 * i);
    return true;
}

bool ModBusClient::DoReadInts(uint8_t unit, uint16_t reg, uint16_t count, uint32_t* out) {
    uint8_t buf[kMaxFrameBytes];
    // Each value takes two registers of two bytes, so 3 values mean 6 registers and 12 bytes. The
    // narrowing cast loses nothing because ReadInts has already limited the doubled count.
    const uint8_t* data = readData(kOpReadInts, unit, kReadHoldingRegisters, reg,
                                   static_cast<uint16_t>(2U * count), 4U * count, buf);
    if (data == nullptr)
        return false;
    for (unsigned i = 0; i < count; ++i)
        out[i] = getU32(data + 4 * i);
    return true;
}

bool ModBusClient::DoReadFloats(uint8_t unit, uint16_t reg, uint16_t count, float* out) {
    uint8_t buf[kMaxFrameBytes];
    const uint8_t* data = readData(kOpReadFloats, unit, kReadHoldingRegisters, reg,
                                   static_cast<uint16_t>(2U * count), 4U * count, buf);
    if (data == nullptr)
        return false;
    // The two registers are joined as an integer first, and the bits are then taken over as a
    // float without conversion.
    for (unsigned i = 0; i < count; ++i)
        out[i] = bitsFloat(getU32(data + 4 * i));
    return true;
}

bool ModBusClient::DoReadString(uint8_t unit, uint16_t reg, uint16_t bytes, uint8_t* out) {
    uint8_t buf[kMaxFrameBytes];
    // An odd length is rounded up to whole registers: for 5 bytes, 3 registers are requested and
    // the first 5 of the 6 bytes are copied. No terminating zero is added.
    const uint8_t* data = readData(kOpReadString, unit, kReadHoldingRegisters, reg,
                                   static_cast<uint16_t>((bytes + 1U) / 2U), bytes, buf);
    if (data == nullptr)
        return false;
    memcpy(out, data, bytes);
    return true;
}

namespace {

// The protocol's limits on one request: a server refuses (or drops the connection over) more.
bool quantityFits(const char* name, const char* what, unsigned quantity, unsigned most) {
    if (quantity >= 1 && quantity <= most)
        return true;
    ZELLogMsg(LogToBoth, "%s: %u %s outside 1 to %u, not sent\n", name, quantity, what, most);
    return false;
}

} // namespace

bool ModBusClient::ReadCoils(uint8_t unit, uint16_t start, uint16_t count, bool* out) {
    if (!quantityFits(kOpReadCoils.name, "coils", count, kMaxReadCoils))
        return false;
    // The second attempt runs only if the first fails.
    return DoReadCoils(unit, start, count, out) || DoReadCoils(unit, start, count, out);
}

bool ModBusClient::ReadShorts(uint8_t unit, uint16_t reg, uint16_t count, uint16_t* out) {
    if (!quantityFits(kOpReadShorts.name, "registers", count, kMaxReadRegisters))
        return false;
    return DoReadShorts(unit, reg, count, out) || DoReadShorts(unit, reg, count, out);
}

bool ModBusClient::ReadInts(uint8_t unit, uint16_t reg, uint16_t count, uint32_t* out) {
    // The limit counts registers, and each value takes two. The doubling is done in a wider type,
    // so a count of 40000 is seen as 80000 and refused instead of wrapping to 14464.
    if (!quantityFits(kOpReadInts.name, "registers", 2U * count, kMaxReadRegisters))
        return false;
    return DoReadInts(unit, reg, count, out) || DoReadInts(unit, reg, count, out);
}

bool ModBusClient::ReadFloats(uint8_t unit, uint16_t reg, uint16_t count, float* out) {
    if (!quantityFits(kOpReadFloats.name, "registers", 2U * count, kMaxReadRegisters))
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (DoReadFloats(unit, reg, count, out))
            return true;
        fprintf(stderr, "Retrying ReadFloats\n");
    }
    return false;
}

bool ModBusClient::ReadString(uint8_t unit, uint16_t reg, uint16_t bytes, uint8_t* out) {
    if (!quantityFits(kOpReadString.name, "registers", (bytes + 1U) / 2U, kMaxReadRegisters))
        return false;
    return DoReadString(unit, reg, bytes, out) || DoReadString(unit, reg, bytes, out);
}

bool ModBusClient::WriteCoil(uint8_t unit, uint16_t addr, bool on) {
    uint8_t buf[kMaxFrameBytes];
    const uint8_t* pdu = nullptr;
    size_t pduLen = 0;
    // The protocol knows just these two values for a coil, 0xFF00 for on and 0x0000 for off.
    return transactWords(kOpWriteCoil, unit, kWriteSingleCoil, addr, on ? 0xFF00 : 0x0000, buf,
                         &pdu, &pduLen);
}

bool ModBusClient::WriteSingleRegister(uint8_t unit, uint16_t reg, uint16_t value) {
    uint8_t buf[kMaxFrameBytes];
    const uint8_t* pdu = nullptr;
    size_t pduLen = 0;
    return transactWords(kOpWriteSingleRegister, unit, kWriteSingleRegister, reg, value, buf, &pdu,
                         &pduLen);
}

// Builds the body of a multiple-register write: start address, register count, byte count, then
// the data, which must already be in high-byte-first order.
bool ModBusClient::writeRegisters(const Operation& op, uint8_t unit, uint16_t reg, uint16_t count,
                                  const uint8_t* bytes, size_t byteCount) {
    // The byte count travels in a single byte, and the array below is sized for exactly this
    // maximum.
    if (byteCount > 255) {
        ZELLogMsg(LogToBoth, "%s: %zu bytes do not fit one request\n", op.name, byteCount);
        return false;
    }
    uint8_t data[5 + 255];
    putU16(data, reg);
    putU16(data + 2, count);
    data[4] = static_cast<uint8_t>(byteCount);
    if (byteCount > 0)
        memcpy(data + 5, bytes, byteCount);
    uint8_t buf[kMaxFrameBytes];
    const uint8_t* pdu = nullptr;
    size_t pduLen = 0;
    return transact(op, unit, kWriteMultipleRegisters, data, 5 + byteCount, buf, &pdu, &pduLen);
}

// Uses the multiple-register function even for one register, whereas WriteSingleRegister sends
// function 6.
bool ModBusClient::WriteShort(uint8_t unit, uint16_t reg, uint16_t value) {
    uint8_t bytes[2];
    putU16(bytes, value);
    return writeRegisters(kOpWriteShort, unit, reg, 1, bytes, 2);
}

bool ModBusClient::WriteInt(uint8_t unit, uint16_t reg, int value) {
    uint8_t bytes[4];
    // Negative numbers travel in two's complement: -2 becomes registers 0xFFFF and 0xFFFE.
    putU32(bytes, static_cast<uint32_t>(value));
    return writeRegisters(kOpWriteInt, unit, reg, 2, bytes, 4);
}

bool ModBusClient::WriteFloat(uint8_t unit, uint16_t reg, float value) {
    uint8_t bytes[4];
    putU32(bytes, floatBits(value));
    return writeRegisters(kOpWriteFloat, unit, reg, 2, bytes, 4);
}

bool ModBusClient::WriteMultipleRegisters(uint8_t unit, uint16_t reg, const uint16_t* values,
                                          int count) {
    // The sign is tested before the cast, which would turn a negative count into a huge one. The
    // upper limit also protects the fixed array filled below.
    if (count < 0 || !quantityFits(kOpWriteMultipleRegisters.name, "registers",
                                   static_cast<unsigned>(count), kMaxWriteRegisters))
        return false;
    uint8_t bytes[2 * kMaxWriteRegisters];
    for (int i = 0; i < count; ++i)
        putU16(bytes + 2 * i, values[i]);
    return writeRegisters(kOpWriteMultipleRegisters, unit, reg, static_cast<uint16_t>(count), bytes,
                          2 * static_cast<size_t>(count));
}

bool ModBusClient::WriteString(uint8_t unit, uint16_t reg, const uint8_t* data, size_t len) {
    // len is in bytes, two to a register. It is capped before the cast so that an enormous length
    // is refused and cannot wrap to a small one.
    if (!quantityFits(kOpWriteString.name, "registers",
                      static_cast<unsigned>(std::min<size_t>(len / 2, 0xFFFF)), kMaxWriteRegisters))
        return false;
    return writeRegisters(kOpWriteString, unit, reg, static_cast<uint16_t>(len / 2), data, len);
}
