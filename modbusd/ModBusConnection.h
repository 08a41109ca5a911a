#pragma once

// One accepted ModBus TCP client: frames the MBAP requests arriving on its socket and serves
// them one after the other on the shared dispatcher thread of its ModBusIf, which serves every
// client connection, the listening servers and the controller link.
//
// A frame is the 6-byte MBAP head and the `length` bytes it announces; a length outside
// 2-1022 cannot be held in the 1028-byte buffer and closes the connection. One frame is served
// per readable event. A reply that the
// socket does not take at once closes the connection too (a client that sends requests without
// reading their replies): the thread that serves everyone never waits for one client. A
// connection object serves one client only: once the client is gone it reports to its
// ModBusIf, which frees it.
//
// Threads: everything but the construction runs on the shared dispatcher thread; the object is
// destroyed there too (or after that thread has ended).

#include "basis/SocketClient.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class ModBusIf;

class ModBusConnection : public SocketClient {
public:
    static constexpr std::size_t BufferSize = 1028;
    static constexpr std::size_t HeadSize = 6;
    static constexpr unsigned MinLength = 2;
    static constexpr unsigned MaxLength = BufferSize - HeadSize;
    // A frame's first read takes up to this much: the whole of a request of functions 1, 3 and
    // 5 in one call. A shorter frame (a length of 2 to 5) leaves less than a head after it.
    static constexpr std::size_t FirstReadSize = HeadSize + 6;

    // dispatcher: the owner's shared dispatcher, which reads and serves the connection.
    // pool: the timer pool of the client's (unused) retry timer; null: the process pool.
    // serial: unique among the connections of the owner, never reused (a descriptor may be).
    ModBusConnection(std::weak_ptr<ModBusIf> owner, std::shared_ptr<SocketDispatcher> dispatcher,
                     std::uint64_t serial, bool debug, TimerPool* pool = nullptr);
    ~ModBusConnection() override;

    // Shared dispatcher thread: takes over an accepted descriptor of a client at `address`
    // (IPv4, network order).
    void adopt(int descriptor, std::uint32_t address);

    std::uint64_t serial() const { return mSerial; }
    int descriptor() const { return mDescriptor.load(); }
    // The client's IPv4 address, network order.
    std::uint32_t peerAddress() const { return mAddress.load(); }

protected:
    // Clears the receive state when a client is taken over; reports a loss to the owner.
    void setOpen_p(bool open) override;
    // Receives what the head or the body still needs.
    int readCB() override;
    // As the stream client's, but a client that closes or fails is reported through one
    // limiter of the owner for all its connections: clients come and go all the time.
    int read_p(void* buffer, unsigned long size) override;

private:
    // Serves the complete frame held in the buffer.
    void DoReq();

    std::weak_ptr<ModBusIf> mOwner;
    const std::uint64_t mSerial;
    const bool mDebug;
    std::atomic<int> mDescriptor{-1};
    std::atomic<bool> mLossReported{false};
    std::atomic<std::uint32_t> mAddress{0};
    // Receive state; the shared dispatcher thread's once the reader is registered. Phase 0:
    // the head is not whole yet; 1: the body of `mLength` bytes is awaited. The buffer holds the
    // frame from its first byte (and, after a frame shorter than FirstReadSize, up to 4 bytes
    // of the next).
    int mPhase = 0;
    std::size_t mHeld = 0;
    unsigned mLength = 0;
    std::uint8_t mBuffer[BufferSize];
};
