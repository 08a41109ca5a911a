/*
 * Turns bytes from a pseudo-terminal or a loopback socket into ModBus requests and answers them
 * from in-memory registers and coils. Each transport's serveLoop() collects bytes until a request
 * is complete, logs it with record() and passes its PDU to Bus::serve(). That picks the slave,
 * uses up one reply of an injected fault and, unless the fault replaces or suppresses the reply,
 * lets execute() do the read or write. The transport then frames the returned PDU and sends it
 * through sendFrame(), which applies the faults that act on the byte stream. Bus and Slave each
 * guard their own state with a mutex, held only briefly and never while a hook runs or bytes are
 * sent.
 */
#include "simmodbus/ModBusSlave.h"

#include "simcommon/Files.h"
#include "simcommon/Pty.h"
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace sim::modbus {

namespace {

constexpr int kStallDropMs = 50; // a partial RTU frame older than this is dropped

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// An exception reply is the function code with its top bit set, then the code: a refused function
// 3 with code 2 gives 83 02.
std::vector<uint8_t> exception(uint8_t function, uint8_t code) {
    return {static_cast<uint8_t>(function | 0x80), code};
}

bool writeAll(int fd, const uint8_t* data, size_t len, bool useSend) {
    while (len > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that
        // would end the process. send() works on sockets only, so the pseudo-terminal goes through
        // write().
        const ssize_t w = useSend ? send(fd, data, len, MSG_NOSIGNAL) : write(fd, data, len);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (w <= 0)
            return false;
        // A short write is normal; the rest goes out in the next round.
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// ---- Slave ----

void Slave::setRegister(uint16_t reg, uint16_t value) {
    std::lock_guard<std::mutex> guard(lock);
    registers[reg] = value;
}

uint16_t Slave::getRegister(uint16_t reg) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = registers.find(reg);
    return it == registers.end() ? 0 : it->second;
}

void Slave::setInt(uint16_t reg, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock);
    registers[reg] = static_cast<uint16_t>(value >> 16);
    // The cast wraps the register number, so a value set at 65535 has its low word in register 0.
    // Both halves are stored under one lock.
    registers[static_cast<uint16_t>(reg + 1)] = static_cast<uint16_t>(value & 0xFFFF);
}

uint32_t Slave::getInt(uint16_t reg) const {
    return (static_cast<uint32_t>(getRegister(reg)) << 16) |
           getRegister(static_cast<uint16_t>(reg + 1));
}

void Slave::setFloat(uint16_t reg, float value) {
    uint32_t bits;
    // Copies the bit pattern, not the number: 1.0f becomes 0x3F800000, so the first register holds
    // 0x3F80 and the second 0.
    memcpy(&bits, &value, sizeof bits);
    setInt(reg, bits);
}

float Slave::getFloat(uint16_t reg) const {
    const uint32_t bits = getInt(reg);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void Slave::setString(uint16_t reg, std::string_view bytes) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const auto hi = static_cast<uint8_t>(bytes[i]);
        // The bytes of "ABC" give 0x4142 and 0x4300. Registers behind the string keep their old
        // values, since no terminator is written.
        const auto lo = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0;
        registers[static_cast<uint16_t>(reg + i / 2)] = static_cast<uint16_t>((hi << 8) | lo);
    }
}

std::string Slave::getString(uint16_t reg, size_t bytes) const {
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const uint16_t v = getRegister(static_cast<uint16_t>(reg + i / 2));
        // Even offsets take the high byte and odd ones the low byte, as setString() packs them.
        // The result has exactly the requested length, with padding and unwritten registers
        // showing up as NUL characters.
        out += static_cast<char>(i % 2 == 0 ? v >> 8 : v & 0xFF);
    }
    return out;
}

void Slave::setCoil(uint16_t address, bool on) {
    std::lock_guard<std::mutex> guard(lock);
    coils[address] = on;
}

bool Slave::getCoil(uint16_t address) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = coils.find(address);
    return it != coils.end() && it->second;
}

void Slave::onRead(Hook hook) {
    std::lock_guard<std::mutex> guard(lock);
    // Replaces the earlier hook; an empty one switches it off, since execute() tests the hook
    // before calling it.
    readHk = std::move(hook);
}

void Slave::onWrite(Hook hook) {
    std::lock_guard<std::mutex> guard(lock);
    writeHk = std::move(hook);
}

Slave::Hook Slave::readHook() const {
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy so that the lock is free again before the hook runs. A hook that calls
    // setRegister() under this non-recursive mutex would deadlock, and the copy also stays valid
    // if another thread replaces the hook meanwhile.
    return readHk;
}

Slave::Hook Slave::writeHook() const {
    std::lock_guard<std::mutex> guard(lock);
    return writeHk;
}

// ---- Bus ----

std::shared_ptr<Slave> Bus::addSlave(uint8_t address) {
    std::lock_guard<std::mutex> guard(lock);
    // operator[] makes an empty pointer for a new address, which is then filled. An existing slave
    // keeps its registers and hooks.
    auto& entry = slaves[address];
    if (!entry)
        entry = std::make_shared<Slave>(address);
    return entry;
}

std::shared_ptr<Slave> Bus::slave(uint8_t address) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = slaves.find(address);
    return it == slaves.end() ? nullptr : it->second;
}

void Bus::injectFault(uint8_t address, const FaultSpec& fault) {
    std::lock_guard<std::mutex> guard(lock);
    faults[address] = fault;
}

std::vector<Request> Bus::requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

size_t Bus::requestCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return log.size();
}

bool Bus::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    // The condition is tested before waiting, so requests logged earlier count and may satisfy the
    // call at once. n is a total since construction, not a number of further requests.
    return arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return log.size() >= n; });
}

void Bus::record(const uint8_t* bytes, size_t len) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back({std::vector<uint8_t>(bytes, bytes + len), std::chrono::steady_clock::now()});
    // The transports log a request before they serve it, so a woken waiter may run before the
    // write is stored or the reply is sent.
    arrived.notify_all();
}

Bus::Answer Bus::serve(uint8_t unit, const uint8_t* pdu, size_t len) {
    Answer answer;
    // slave() takes and releases the bus lock itself, so it must be called before the lock is
    // taken below. Returning early for an unknown address also leaves that address's fault plan
    // unused.
    std::shared_ptr<Slave> target = slave(unit);
    if (!target || len < 1)
        return answer; // nobody at that address
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = faults.find(unit);
        if (it != faults.end() && it->second.kind != Fault::None && it->second.replies != 0) {
            // The plan is copied before the count goes down, because the last use erases the
            // entry. With replies = 2 two requests are affected and the third is answered
            // normally; -1 is never counted down.
            answer.fault = it->second;
            if (it->second.replies > 0 && --it->second.replies == 0)
                faults.erase(it);
        }
    }
    // The request is not executed, so a write met by silence or a disconnect changes no register.
    // The fault still travels in the answer, which is how TCP tells the two apart.
    if (answer.fault.kind == Fault::Silence || answer.fault.kind == Fault::Disconnect)
        return answer;
    answer.send = true;
    // The wrong address is the next one up, wrapping from 255 to 0.
    answer.unit = answer.fault.kind == Fault::WrongAddress ? static_cast<uint8_t>(unit + 1) : unit;
    // Exception and CustomPdu bypass execute(): nothing is stored and no hook runs. Under the
    // remaining faults the request is carried out as usual, so a write takes effect even when its
    // reply is damaged on the way out.
    if (answer.fault.kind == Fault::Exception)
        answer.pdu = exception(pdu[0], answer.fault.exceptionCode);
    else if (answer.fault.kind == Fault::CustomPdu)
        answer.pdu = answer.fault.pdu;
    else
        answer.pdu = execute(*target, pdu, len);
    return answer;
}

std::vector<uint8_t> Bus::execute(Slave& s, const uint8_t* pdu, size_t len) {
    const uint8_t function = pdu[0];
    if (function != 1 && function != 3 && function != 5 && function != 6 && function != 16)
        return exception(function, IllegalFunction);
    // Five bytes are the function, a 16-bit start and a 16-bit second field, which the supported
    // functions share. This check must precede the reads below. An unknown function is refused
    // first, whatever its length.
    if (len < 5)
        return exception(function, IllegalDataValue);
    const uint16_t start = getU16(pdu + 1);
    // A count for functions 1, 3 and 16, the value to write for 5 and 6.
    const uint16_t second = getU16(pdu + 3);

    Slave::Access access{function, start, second};
    if (function == 5 || function == 6)
        access.count = 1;

    std::vector<uint8_t> reply{function};
    switch (function) {
    case 1: {
        // 2000 coils pack into 250 bytes, which still fits the one-byte count in the reply.
        if (second < 1 || second > 2000)
            return exception(function, IllegalDataValue);
        // Runs before any coil is read, so values the hook sets now are already in this reply.
        if (auto hook = s.readHook())
            if (const uint8_t code = hook(s, access))
                return exception(function, code);
        // Rounds up to whole bytes: 10 coils need (10 + 7) / 8 = 2. Coil start + 9 lands in byte
        // 1, bit 1, and the unused high bits stay 0.
        const size_t bytes = (second + 7U) / 8U;
        reply.push_back(static_cast<uint8_t>(bytes));
        std::vector<uint8_t> bits(bytes, 0);
        for (unsigned i = 0; i < second; ++i)
            if (s.getCoil(static_cast<uint16_t>(start + i)))
                bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (1U << (i % 8)));
        reply.insert(reply.end(), bits.begin(), bits.end());
        return reply;
    }
    case 3: {
        // 125 registers make 250 data bytes, so the byte count below cannot overflow.
        if (second < 1 || second > 125)
            return exception(function, IllegalDataValue);
        if (auto hook = s.readHook())
            if (const uint8_t code = hook(s, access))
                return exception(function, code);
        reply.push_back(static_cast<uint8_t>(2 * second));
        for (unsigned i = 0; i < second; ++i)
            putU16(reply, s.getRegister(static_cast<uint16_t>(start + i)));
        return reply;
    }
    case 5:
        if (second != 0xFF00 && second != 0x0000)
            return exception(function, IllegalDataValue);
        s.setCoil(start, second == 0xFF00);
        break;
    case 6:
        s.setRegister(start, second);
        break;
    case 16: {
        // The length test comes first because pdu[5] exists only from six bytes on. The byte count
        // must match the register count, and the data must really be there: two registers need a
        // byte count of 4 and at least 10 bytes. Nothing is stored unless the whole request
        // passes.
        if (len < 6 || second < 1 || second > 123 || pdu[5] != 2 * second ||
            len < 6 + static_cast<size_t>(pdu[5]))
            return exception(function, IllegalDataValue);
        for (unsigned i = 0; i < second; ++i)
            s.setRegister(static_cast<uint16_t>(start + i), getU16(pdu + 6 + 2 * i));
        break;
    }
    }
    // The values are already stored here, so a hook can read them back from the slave. An
    // exception code from it changes only the reply; the write is not undone.
    if (auto hook = s.writeHook())
        if (const uint8_t code = hook(s, access))
            return exception(function, code);
    // Writes echo the address and the value (5, 6) or the count (16).
    putU16(reply, start);
    // Uses the raw field, not access.count, so switching a coil on echoes FF 00.
    putU16(reply, second);
    return reply;
}

bool Bus::sendFrame(int fd, const std::vector<uint8_t>& frame, const FaultSpec& fault,
                    bool useSend) {
    size_t len = frame.size();
    // Counted from the first byte of the whole frame, header or address included. A limit beyond
    // the frame's length sends it complete, and 0 sends nothing but still succeeds.
    if (fault.kind == Fault::Partial)
        len = std::min(len, fault.partialBytes);
    if (fault.kind == Fault::TrailingBytes) {
        std::vector<uint8_t> longer(frame);
        longer.insert(longer.end(), fault.trailing.begin(), fault.trailing.end());
        return writeAll(fd, longer.data(), longer.size(), useSend);
    }
    if (fault.kind != Fault::SlowBytes)
        return writeAll(fd, frame.data(), len, useSend);
    for (size_t i = 0; i < len; ++i) {
        // Pacing of the simulated device itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.slowByteGapMs));
        if (!writeAll(fd, frame.data() + i, 1, useSend))
            return false;
    }
    return true;
}

// ---- RTU ----

uint16_t RtuSlave::crc16(const uint8_t* data, size_t len) {
    // CRC-16 with the low bit first: start at 0xFFFF, and each bit shifted out as 1 applies the
    // polynomial 0xA001. The bytes 01 03 00 00 00 0A give 0xCDC5.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

RtuSlave::RtuSlave() {
    // The slave side stays open for the bus's life (see openRawPty()).
    const std::string name = openRawPty("RtuSlave", master, slaveSide);
    if (name.empty())
        return;
    if (pipe2(wake, O_CLOEXEC) != 0) {
        perror("RtuSlave: pipe");
        return;
    }
    // Set only once the wake pipe exists, so a non-empty devicePath() means that the line is being
    // served. The thread starts last because its loop uses the descriptors set up above.
    slavePath = name;
    thread = std::thread([this] { serveLoop(); });
}

RtuSlave::~RtuSlave() {
    if (thread.joinable()) {
        const char stop = 'q';
        (void)!write(wake[1], &stop, 1);
        // The byte in the pipe ends the poll() in serveLoop(). Joining before the descriptors are
        // closed keeps the loop from using a closed or reused number, and before Bus is destroyed
        // keeps its map and log alive for the thread.
        thread.join();
    }
    for (int fd : {master, slaveSide, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

bool RtuSlave::linkAs(const std::string& linkPath) const {
    return !slavePath.empty() && replaceSymlink(slavePath, linkPath);
}

namespace {

// The length of the RTU request at the start of buf: 0 when more bytes are needed to know,
// SIZE_MAX when the function is unknown (the frame ends with the silence).
size_t rtuRequestLength(const std::vector<uint8_t>& buf) {
    if (buf.size() < 2)
        return 0;
    switch (buf[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        // Address, function, two 16-bit fields and the CRC. Functions 2 and 4 are sized here
        // although execute() refuses them, so their exception comes at once instead of after the
        // silence.
        return 8;
    case 15:
    case 16:
        // The byte count is the seventh byte. The 9 covers address, function, start, count, byte
        // count and CRC, so writing two registers takes 9 + 4 = 13 bytes.
        return buf.size() < 7 ? 0 : 9 + static_cast<size_t>(buf[6]);
    default:
        return SIZE_MAX;
    }
}

} // namespace

void RtuSlave::serveLoop() {
    std::vector<uint8_t> pending;
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // With nothing pending the wait has no limit, so a time-out always means an unfinished
        // frame. The wait starts anew after each read, so it measures silence since the last
        // bytes, not the frame's age.
        const int rc = poll(fds, 2, pending.empty() ? -1 : kStallDropMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || fds[1].revents != 0)
            return;
        if (rc == 0) {
            // Silence ends the frame: a frame of unknown length is taken whole, a short one
            // is dropped.
            if (rtuRequestLength(pending) == SIZE_MAX)
                handleFrame(pending);
            else
                record(pending.data(), pending.size());
            pending.clear();
            continue;
        }
        uint8_t chunk[512];
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        pending.insert(pending.end(), chunk, chunk + n);
        // One read may bring several requests, or the end of one and the start of the next. Whole
        // ones are answered in order and the remainder stays for the next read.
        for (;;) {
            const size_t need = rtuRequestLength(pending);
            if (need == 0 || need == SIZE_MAX || pending.size() < need)
                break;
            handleFrame(std::vector<uint8_t>(pending.begin(), pending.begin() + need));
            pending.erase(pending.begin(), pending.begin() + need);
        }
    }
}

void RtuSlave::handleFrame(const std::vector<uint8_t>& frame) {
    // Logged before any check, so frames with a bad CRC appear in the log although they get no
    // answer.
    record(frame.data(), frame.size());
    // The shortest frame is address, function and two CRC bytes. The size arithmetic below relies
    // on this.
    if (frame.size() < 4)
        return;
    const uint16_t crc = crc16(frame.data(), frame.size() - 2);
    if (frame[frame.size() - 2] != (crc & 0xFF) || frame[frame.size() - 1] != (crc >> 8))
        return; // a slave ignores a damaged frame
    // The PDU is the frame without its address and CRC, three bytes less.
    Answer answer = serve(frame[0], frame.data() + 1, frame.size() - 3);
    if (!answer.send)
        return;
    std::vector<uint8_t> reply{answer.unit};
    reply.insert(reply.end(), answer.pdu.begin(), answer.pdu.end());
    uint16_t out = crc16(reply.data(), reply.size());
    // Inverting every bit guarantees a value that differs from the right one.
    if (answer.fault.kind == Fault::BadCrc)
        out = static_cast<uint16_t>(out ^ 0xFFFF);
    // RTU sends the CRC low byte first, unlike the big-endian fields of the PDU: 0xCDC5 goes out
    // as C5 CD.
    reply.push_back(static_cast<uint8_t>(out & 0xFF));
    reply.push_back(static_cast<uint8_t>(out >> 8));
    sendFrame(master, reply, answer.fault, false);
}

// ---- TCP ----

TcpSlave::TcpSlave(uint16_t port) {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        perror("TcpSlave: socket");
        return;
    }
    const int on = 1;
    // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t addrLen = sizeof addr;
    // The steps run in this order and stop at the first failure. getsockname() overwrites addr
    // with the bound address, which is how the port chosen for port 0 becomes known.
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd, 8) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
        pipe2(wake, O_CLOEXEC) != 0) {
        perror("TcpSlave: listen");
        close(listenFd);
        // Makes listening() false and keeps the destructor from closing the descriptor a second
        // time.
        listenFd = -1;
        return;
    }
    boundPort = ntohs(addr.sin_port);
    thread = std::thread([this] { serveLoop(); });
}

TcpSlave::~TcpSlave() {
    if (thread.joinable()) {
        const char stop = 'q';
        (void)!write(wake[1], &stop, 1);
        thread.join();
    }
    for (int fd : {listenFd, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

void TcpSlave::serveLoop() {
    // Bytes not yet handled, by connection. Only the serving thread touches this map, so it needs
    // no lock.
    std::map<int, std::vector<uint8_t>> connections;
    for (;;) {
        // Rebuilt each round: index 0 is the wake pipe, 1 the listener, and clients start at 2. A
        // client accepted in this round is first polled in the next.
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        for (const auto& c : connections)
            fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int on = 1;
                // Sends small writes at once, so the single bytes of a slow reply are not gathered
                // into larger segments.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                connections[fd];
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const int fd = fds[i].fd;
            uint8_t chunk[1024];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            auto& pending = connections[fd];
            if (n > 0)
                pending.insert(pending.end(), chunk, chunk + n);
            // A connection ends on end of file, on a real read error, or when handleInput() asks
            // for it. The other connections go on.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) ||
                !handleInput(fd, pending)) {
                close(fd);
                connections.erase(fd);
            }
        }
    }
    for (const auto& c : connections)
        close(c.first);
}

bool TcpSlave::handleInput(int fd, std::vector<uint8_t>& pending) {
    constexpr size_t kHeader = 7; // transaction id, protocol id, length, unit id
    while (pending.size() >= kHeader) {
        // This length counts the unit id and the PDU but not the six bytes before it. A register
        // read has length 6 and takes 12 bytes in all.
        const size_t length = getU16(pending.data() + 4);
        // At least a unit id and a function code, at most a unit id and a 253-byte PDU. After a
        // wrong length the start of the next request cannot be found, hence the disconnect.
        if (length < 2 || length > 254)
            return false; // not a ModBus frame: drop the connection
        // Keeps the incomplete request until more bytes arrive; unlike on RTU, no time limit
        // applies.
        if (pending.size() < 6 + length)
            return true;
        record(pending.data(), 6 + length);
        Answer answer = serve(pending[6], pending.data() + kHeader, length - 1);
        if (answer.fault.kind == Fault::Disconnect)
            return false;
        // This extra frame carries the injected PDU, while the true reply built by execute()
        // follows below.
        if (answer.send && answer.fault.kind == Fault::StaleReply) {
            const uint16_t id = static_cast<uint16_t>((pending[0] | (pending[1] << 8)) - 2);
            std::vector<uint8_t> stale{static_cast<uint8_t>(id & 0xFF),
                                       static_cast<uint8_t>(id >> 8), pending[2], pending[3]};
            putU16(stale, static_cast<uint16_t>(answer.fault.pdu.size() + 1));
            stale.push_back(answer.unit);
            stale.insert(stale.end(), answer.fault.pdu.begin(), answer.fault.pdu.end());
            if (!writeAll(fd, stale.data(), stale.size(), true))
                return false;
        }
        // Under silence, or for an address without a slave, this is skipped, but the request is
        // still removed below and the connection stays open.
        if (answer.send) {
            std::vector<uint8_t> reply(pending.begin(), pending.begin() + 4); // ids echoed
            // One more than the PDU for the unit id. It states the full length even when
            // sendFrame() then cuts the reply short or adds bytes behind it.
            putU16(reply, static_cast<uint16_t>(answer.pdu.size() + 1));
            reply.push_back(answer.unit);
            reply.insert(reply.end(), answer.pdu.begin(), answer.pdu.end());
            if (!sendFrame(fd, reply, answer.fault, true))
                return false;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(6 + length));
    }
    return true;
}

} // namespace sim::modbus
