#pragma once

// One accepted ModBus TCP client: frames the MBAP requests arriving on its socket and serves
// them one after the other on its own dispatcher thread.
//
// A frame is the 6-byte MBAP head and the `length` bytes it announces; a length outside
// 2-1022 cannot be held in the 1028-byte buffer and closes the connection. A connection object
// serves one client only: once the client is gone it reports to its ModBusIf, which frees it.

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

    // pool: the timer pool of the client's (unused) retry timer; null: the process pool.
    // serial: unique among the connections of the owner, never reused (an address may be).
    ModBusConnection(std::weak_ptr<ModBusIf> owner, std::uint64_t serial, bool debug,
                     TimerPool* pool = nullptr);
    ~ModBusConnection() override;

    // Shared dispatcher thread: takes over an accepted descriptor of a client at `address`
    // (IPv4, network order) at nowMs (ModBusIf::nowMs), as activity number `activity`
    // (ModBusIf::nextActivity).
    void adopt(int descriptor, std::uint32_t address, std::uint32_t nowMs, std::uint64_t activity);

    std::uint64_t serial() const { return mSerial; }
    // The client's IPv4 address, network order. Any thread.
    std::uint32_t peerAddress() const { return mAddress.load(); }
    // Whether a complete request has arrived. Any thread.
    bool served() const { return mServed.load(); }
    // When the last complete request arrived (or the client was accepted), on the owner's
    // clock. Any thread.
    std::uint32_t lastRequestMs() const { return mLastRequestMs.load(); }
    // The activity number of the last complete request (or of the accept): the lowest among
    // the connections is the one quiet longest. Any thread.
    std::uint64_t lastActivity() const { return mLastActivity.load(); }

protected:
    // Clears the receive state when a client is taken over; reports a loss to the owner.
    void setOpen_p(bool open) override;
    // Connection thread: receives what the head or the body still needs.
    int readCB() override;
    // Connection thread: as the stream client's, but a client that closes or fails is
    // reported through one limiter for all connections: clients come and go all the time.
    int read_p(void* buffer, unsigned long size) override;

private:
    // Connection thread: serves the complete frame held in the buffer.
    void DoReq();

    std::weak_ptr<ModBusIf> mOwner;
    const std::uint64_t mSerial;
    const bool mDebug;
    std::atomic<int> mDescriptor{-1};
    std::atomic<bool> mLossReported{false};
    std::atomic<std::uint32_t> mAddress{0};
    std::atomic<bool> mServed{false};
    std::atomic<std::uint32_t> mLastRequestMs{0};
    std::atomic<std::uint64_t> mLastActivity{0};
    // Receive state; the connection thread's once the reader is registered.
    int mPhase = 0;
    std::size_t mHeld = 0;
    unsigned mLength = 0;
    std::uint8_t mBuffer[BufferSize];
};
