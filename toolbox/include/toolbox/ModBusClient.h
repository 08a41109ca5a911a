#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

// The system's ModBus master, over RTU on an RS-485 line or over TCP.
//
// Synchronous: each operation sends one request, waits for the reply and checks it, and
// returns true only for a complete reply from the addressed unit with the request's function
// and enough data. Every failure is a false result with a log line (destination 1); nothing
// throws. RTU requests are spaced at least 300 ms apart (one client owns the line). A missing
// reply costs up to 11 polls of 500 ms per attempt; the reads make a second attempt.
//
// Multi-byte PDU fields are big-endian; 32-bit values take two registers, high word first.
// RTU frames end in CRC-16/MODBUS, low byte first. TCP frames start with the transaction id
// (the counter plus 1, low byte first; ids 1, 3, 5, ...), protocol id 0 and the length.
//
// Threads: no lock; an object is used by one thread at a time. Setting DUMP_MODUBS_MESSAGES
// (read once per process) prints every frame in hexadecimal on standard output.
class ModBusClient {
public:
    enum Transport : int { TransportRtu = 0, TransportTcp = 1, TransportNone = 2 };

    static constexpr const char* kDefaultSerialDevice = "/dev/ttymxc2";
    static constexpr uint16_t kDefaultTcpPort = 1502;
    static constexpr unsigned kRequestGapMs = 300;
    static constexpr int kPollTimeoutMs = 500;
    static constexpr int kMaxPollFailures = 10; // gives up after the eleventh
    static constexpr size_t kMaxFrameBytes = 1000;
    static constexpr int kConnectTimeoutMs = 3000;
    // The protocol's limits on one request, checked before sending.
    static constexpr unsigned kMaxReadCoils = 2000;
    static constexpr unsigned kMaxReadRegisters = 125;
    static constexpr unsigned kMaxWriteRegisters = 123;

    ModBusClient();
    // Closes the descriptor when it is open.
    ~ModBusClient();

    ModBusClient(const ModBusClient&) = delete;
    ModBusClient& operator=(const ModBusClient&) = delete;

    // Opens the RTU line (null: "/dev/ttymxc2"; the path goes through ZELSystemPath): 9600
    // baud 8N1, raw, RS-485 mode. A refused RS-485 set-up (a pseudo-terminal) is logged once
    // per process and the line is used all the same. False with a log line when the device
    // does not open; the client then stays as it was. The line is held with an exclusive
    // flock for as long as it is open: a line that another descriptor holds (another program
    // polling the bus) is refused with a log line, and SerialLineInUse() then says so.
    bool OpenSerial(const char* dev = nullptr);
    // True when the last OpenSerial was refused because another holder had the line.
    bool SerialLineInUse() const { return lineInUse; }

    // Resolves host (first IPv4 address) and connects by TCP, giving up after connectTimeoutMs
    // when the server does not accept. False with a log line on failure; the client then stays
    // as it was.
    bool OpenNetwork(const char* host, uint16_t port = kDefaultTcpPort,
                     int connectTimeoutMs = kConnectTimeoutMs);

    // The reads refuse, with a log line and without sending, a request of no item or of more
    // than 2000 coils or 125 registers.
    // Function 1. Coil i is bit i % 8 of data byte i / 8. One retry.
    bool ReadCoils(uint8_t unit, uint16_t start, uint16_t count, bool* out);
    // Function 3, count registers. One retry.
    bool ReadShorts(uint8_t unit, uint16_t reg, uint16_t count, uint16_t* out);
    // Function 3, 2 x count registers. One retry.
    bool ReadInts(uint8_t unit, uint16_t reg, uint16_t count, uint32_t* out);
    // Function 3, 2 x count registers as IEEE single floats. Two attempts, "Retrying
    // ReadFloats\n" on standard error after each failed one.
    bool ReadFloats(uint8_t unit, uint16_t reg, uint16_t count, float* out);
    // Function 3, (bytes + 1) / 2 registers; copies bytes raw, adds no terminator. One retry.
    bool ReadString(uint8_t unit, uint16_t reg, uint16_t bytes, uint8_t* out);

    // Single attempts; the echoed address, value and count are not checked.
    bool WriteCoil(uint8_t unit, uint16_t addr, bool on);                 // function 5
    bool WriteSingleRegister(uint8_t unit, uint16_t reg, uint16_t value); // function 6
    bool WriteShort(uint8_t unit, uint16_t reg, uint16_t value);          // function 16
    bool WriteInt(uint8_t unit, uint16_t reg, int value);                 // function 16
    bool WriteFloat(uint8_t unit, uint16_t reg, float value);             // function 16
    // Function 16 with count registers; no register or more than 123 is refused (logged, not
    // sent).
    bool WriteMultipleRegisters(uint8_t unit, uint16_t reg, const uint16_t* values, int count);
    // Function 16 with len / 2 registers and byte count len (used with even lengths); a len
    // that gives no register or more than 123 is refused.
    bool WriteString(uint8_t unit, uint16_t reg, const uint8_t* data, size_t len);

    // Stored for the owner, never read by the client.
    void SetConnectionVerified(bool verified) { connectionVerified = verified; }
    bool GetConnectionVerified() const { return connectionVerified; }
    // The open descriptor, negative while closed and after a TCP server closed the connection.
    int GetFd() const { return pollEntry.fd; }
    int GetTransport() const { return transport; }

    // CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
    static uint16_t ModBusCRC(const uint8_t* data, size_t len);

protected:
    // Takes over an open descriptor (closed with the client) as the line or connection of
    // `kind`: for harnesses that hand the client prepared replies on a socket pair.
    void adoptDescriptor(int fd, Transport kind);

    // How a reply read ended.
    enum class Reply { Complete, NoBytes, Incomplete, BadCrc };

    // Builds and writes one frame. False when the frame would exceed 1000 bytes or the write
    // fails. With no descriptor, true without sending.
    bool SendPacket(uint8_t unit, uint8_t function, size_t len, const uint8_t* data);
    // Reads one reply into buf. Complete: returns a pointer to its unit id and sets *len to
    // the bytes from there on (CRC excluded). Otherwise returns null with *len = the bytes that
    // arrived and *status saying why; such bytes are never decoded. Bytes that arrive behind
    // the reply are discarded. Over TCP a reply whose transaction id is not the last request's
    // (the late answer to an earlier request) is discarded with a log line, and reading goes
    // on until the matching reply or the time-out.
    const uint8_t* ReadPacket(uint8_t* buf, size_t cap, size_t* len, Reply* status);
    // 1 when input is ready, -1 when waiting gave up.
    int DoPoll();
    static void DumpPacket(const char* label, size_t len, const uint8_t* data);
    static bool DoDumpModBuSmessages();

    bool DoReadCoils(uint8_t unit, uint16_t start, uint16_t count, bool* out);
    bool DoReadShorts(uint8_t unit, uint16_t reg, uint16_t count, uint16_t* out);
    bool DoReadInts(uint8_t unit, uint16_t reg, uint16_t count, uint32_t* out);
    bool DoReadFloats(uint8_t unit, uint16_t reg, uint16_t count, float* out);
    bool DoReadString(uint8_t unit, uint16_t reg, uint16_t bytes, uint8_t* out);

public:
    struct Operation; // how an operation names itself in logs and dumps

private:
    // One request and its reply, checked for completeness, unit and function. *pdu points at
    // the reply's unit id once a complete reply came, and *pduLen counts the bytes from there.
    bool transact(const Operation& op, uint8_t unit, uint8_t function, const uint8_t* data,
                  size_t len, uint8_t* buf, const uint8_t** pdu, size_t* pduLen);
    // Data bytes of a read reply: true when the byte count is at least needed and all of
    // its bytes arrived.
    bool checkReadData(const char* name, const uint8_t* pdu, size_t pduLen, size_t needed);
    // transact() with a request of two 16-bit words (an address, then a count or a value).
    bool transactWords(const Operation& op, uint8_t unit, uint8_t function, uint16_t first,
                       uint16_t second, uint8_t* buf, const uint8_t** pdu, size_t* pduLen);
    // A read of quantity items from start whose reply must carry at least needed data bytes.
    // Returns the first data byte inside buf, or null after a failure (already logged).
    const uint8_t* readData(const Operation& op, uint8_t unit, uint8_t function, uint16_t start,
                            uint16_t quantity, size_t needed, uint8_t* buf);
    bool writeRegisters(const Operation& op, uint8_t unit, uint16_t reg, uint16_t count,
                        const uint8_t* bytes, size_t byteCount);
    void closeFd();
    // The end of ReadPacket for an RTU reply of exactly `bytes` bytes: the CRC check.
    const uint8_t* completeRtuReply(uint8_t* buf, size_t bytes, size_t* len, Reply* status);
    // Discards input that arrived after the last reply (a late reply must not be taken for
    // the next one).
    void discardInput();

    int transport = TransportNone;
    uint64_t transactionCounter = 0;
    uint16_t lastTransactionId = 0; // of the last TCP request sent
    static constexpr uint8_t kCoilMasks[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    pollfd pollEntry{-1, POLLIN, 0};
    uint64_t lastRtuRequestMs = 0; // monotonic; 0 = none yet
    bool connectionVerified = false;
    bool lineInUse = false;
};
