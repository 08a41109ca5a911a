#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Simulated ModBus slaves for tests and for the simulated sensors.
//
// What it imitates: slaves that answer function codes 1 (read coils), 3 (read holding
// registers), 5 (write single coil), 6 (write single register) and 16 (write multiple
// registers) from a register map, with the usual exceptions (1 unknown function, 3 bad count
// or value), over RTU on a pseudo-terminal (one bus, any number of slave addresses, frames
// checked by their CRC-16) or over TCP on loopback (MBAP header, transaction id echoed).
// Requests for an address with no slave, and RTU frames with a bad CRC, get no answer, as on
// a real bus.
//
// What it leaves out: input registers, discrete inputs and the other function codes, serial
// timing (baud rate, the 3.5-character gap: a frame ends when its length says so, a stalled
// partial frame is dropped after 50 ms of silence), broadcast address 0.
//
// Faults are injected per slave address for a number of replies: an exception reply, a reply
// from a wrong address, a bad CRC (RTU only; TCP has none and answers normally), a reply cut
// short, a reply trickled byte by byte, silence, a reply with a given PDU (framed correctly,
// so its content can lie, e.g. about its byte count), a dropped connection (TCP; silence on
// RTU), a reply with more bytes behind it, or (TCP) a late reply to the request before ahead
// of the true one.
//
// Threads: each bus serves on its own thread from construction to destruction. The register
// map, the faults and the request log may be used from any thread; hooks run on the serving
// thread without any lock of the bus held, so they may use the slave's setters.
namespace sim::modbus {

enum ExceptionCode : uint8_t {
    IllegalFunction = 1,
    IllegalDataAddress = 2,
    IllegalDataValue = 3,
    DeviceFailure = 4,
};

// One slave's register map.
class Slave {
public:
    explicit Slave(uint8_t address) : addr(address) {}

    uint8_t address() const { return addr; }

    void setRegister(uint16_t reg, uint16_t value);
    uint16_t getRegister(uint16_t reg) const; // 0 when never written
    // Two registers, high word first.
    void setInt(uint16_t reg, uint32_t value);
    uint32_t getInt(uint16_t reg) const;
    void setFloat(uint16_t reg, float value);
    float getFloat(uint16_t reg) const;
    // Two bytes per register, the first in the high byte; an odd length pads with 0.
    void setString(uint16_t reg, std::string_view bytes);
    std::string getString(uint16_t reg, size_t bytes) const;

    void setCoil(uint16_t addr, bool on);
    bool getCoil(uint16_t addr) const; // false when never written

    // One request as the slave saw it.
    struct Access {
        uint8_t function;
        uint16_t start;
        uint16_t count; // registers or coils (1 for functions 5 and 6)
    };
    // Custom logic, run before a read is answered or after a write has been stored. Returns 0,
    // or an exception code that is answered instead.
    using Hook = std::function<uint8_t(Slave&, const Access&)>;
    void onRead(Hook hook);
    void onWrite(Hook hook);

private:
    friend class Bus;
    Hook readHook() const;
    Hook writeHook() const;

    const uint8_t addr;
    mutable std::mutex lock;
    std::map<uint16_t, uint16_t> registers;
    std::map<uint16_t, bool> coils;
    Hook readHk;
    Hook writeHk;
};

enum class Fault {
    None,
    Exception,
    WrongAddress,
    BadCrc,
    Partial,
    SlowBytes,
    Silence,
    CustomPdu,
    Disconnect,
    TrailingBytes, // the reply, then `trailing` in the same write
    StaleReply,    // TCP: first a whole reply to the request before (its transaction id) with
                   // `pdu`, then the true reply; RTU answers normally
};

struct FaultSpec {
    Fault kind = Fault::None;
    uint8_t exceptionCode = DeviceFailure; // Exception
    size_t partialBytes = 3;               // Partial: bytes of the reply that are sent
    int slowByteGapMs = 20;                // SlowBytes: pause before each byte
    std::vector<uint8_t> pdu{};            // CustomPdu, StaleReply: function and data answered
    std::vector<uint8_t> trailing{};       // TrailingBytes: bytes sent behind the reply
    int replies = 1;                       // replies it applies to; -1: every reply
};

// A received request, as it arrived (RTU: with its CRC; TCP: with its MBAP header).
struct Request {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point arrived;
};

// The slaves of one bus, the fault plan and the request log; the transports derive from it.
class Bus {
public:
    virtual ~Bus() = default;

    // Adds a slave (or returns the one already there) at that address.
    std::shared_ptr<Slave> addSlave(uint8_t address);
    std::shared_ptr<Slave> slave(uint8_t address) const;

    // Applies to the next replies of that address (replaces an earlier plan).
    void injectFault(uint8_t address, const FaultSpec& fault);

    std::vector<Request> requests() const;
    size_t requestCount() const;
    // Waits until at least n requests have arrived; false when timeoutMs passed first.
    bool waitForRequests(size_t n, int timeoutMs) const;

protected:
    struct Answer {
        bool send = false;        // false: stay silent (or drop the connection on TCP)
        uint8_t unit = 0;         // address the reply carries
        std::vector<uint8_t> pdu; // function and data
        FaultSpec fault;          // what to do to the frame when sending
    };
    // Decodes one request PDU for unit and builds the reply.
    Answer serve(uint8_t unit, const uint8_t* pdu, size_t len);
    void record(const uint8_t* bytes, size_t len);
    // Writes a frame with the fault applied (partial, slow); false when the write failed.
    static bool sendFrame(int fd, const std::vector<uint8_t>& frame, const FaultSpec& fault,
                          bool useSend);

private:
    std::vector<uint8_t> execute(Slave& slave, const uint8_t* pdu, size_t len);

    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::map<uint8_t, std::shared_ptr<Slave>> slaves;
    std::map<uint8_t, FaultSpec> faults;
    std::vector<Request> log;
};

// Slaves on one RTU bus behind a pseudo-terminal. The product opens devicePath() (or a link
// to it, see linkAs) as its serial line; this object holds both sides open for its lifetime.
class RtuSlave : public Bus {
public:
    RtuSlave();
    ~RtuSlave() override;

    RtuSlave(const RtuSlave&) = delete;
    RtuSlave& operator=(const RtuSlave&) = delete;

    // The pseudo-terminal's slave side ("/dev/pts/N"); empty when it could not be made.
    const std::string& devicePath() const { return slavePath; }
    // Makes linkPath (replacing what is there) a symbolic link to devicePath().
    bool linkAs(const std::string& linkPath) const;

    static uint16_t crc16(const uint8_t* data, size_t len);

private:
    void serveLoop();
    void handleFrame(const std::vector<uint8_t>& frame);

    int master = -1;
    int slaveSide = -1;
    int wake[2] = {-1, -1};
    std::string slavePath;
    std::thread thread;
};

// Slaves behind a ModBus TCP server on 127.0.0.1. Port 0 takes an ephemeral port.
class TcpSlave : public Bus {
public:
    explicit TcpSlave(uint16_t port = 0);
    ~TcpSlave() override;

    TcpSlave(const TcpSlave&) = delete;
    TcpSlave& operator=(const TcpSlave&) = delete;

    bool listening() const { return listenFd >= 0; }
    uint16_t port() const { return boundPort; }

private:
    void serveLoop();
    // Handles every complete request in the connection's buffer; false to close it.
    bool handleInput(int fd, std::vector<uint8_t>& pending);

    int listenFd = -1;
    int wake[2] = {-1, -1};
    uint16_t boundPort = 0;
    std::thread thread;
};

} // namespace sim::modbus
