#pragma once

// One ModBus request decoded from a complete MBAP frame and the reply it gets. The reply is
// built by ServiceReq() from the value store and the download state of the ModBusIf; writes
// become commands to the controller.
//
// Request layout (big-endian): transaction id, protocol id, length, unit id, function code,
// start address, quantity (function 5: value), byte count and values (function 16 only).
// Exception reply: the ids and the unit echoed, length 3, function code | 0x80, code.

#include <cstddef>
#include <cstdint>
#include <memory>

class ModBusIf;

namespace modbus {
enum Exception : std::uint8_t {
    IllegalFunction = 1,
    IllegalAddress = 2,
    IllegalValue = 3,
    DownloadOffset = 4,
    DeviceFailure = 4, // a write that cannot reach the controller: its link is down for good
    DownloadBusy = 6,
    DeviceBusy = 6, // a write that cannot reach the controller now: queue full, link returning
    ExtractUnreadable = 7,
};
// The largest reply: MBAP head, unit, function code, byte count, 255 data bytes.
constexpr std::size_t MaxReply = 9 + 255;
constexpr std::size_t MaxDataBytes = 255;
} // namespace modbus

class ModBusReq {
public:
    // frame: the whole frame from its first byte, size bytes (at least 8: head, unit, code).
    ModBusReq(std::shared_ptr<ModBusIf> owner, const std::uint8_t* frame, std::size_t size);
    virtual ~ModBusReq();

    // Builds the reply; the base answers exception 1.
    virtual void ServiceReq();

    const std::uint8_t* reply() const { return mReply.get(); }
    std::size_t replyLength() const { return mReplyLength; }
    std::uint8_t exceptionCode() const { return mException; }

    // The request object for the frame's function code.
    static std::unique_ptr<ModBusReq> create(std::shared_ptr<ModBusIf> owner,
                                             const std::uint8_t* frame, std::size_t size);

protected:
    // Exception reply with this code.
    void answerException(std::uint8_t code);
    // Normal reply: the head with the length for this PDU (function code included), then
    // the PDU bytes.
    void answer(const std::uint8_t* pdu, std::size_t pduLength);
    // Bytes after the fixed fields (offset 12 on) in the frame.
    std::size_t tailBytes() const { return mSize > 12 ? mSize - 12 : 0; }

    std::shared_ptr<ModBusIf> mIf;
    const std::uint8_t* mFrame;
    std::size_t mSize;
    std::uint16_t mTransactionId;
    std::uint16_t mProtocolId;
    std::uint8_t mUnitId;
    std::uint8_t mFunctionCode;
    std::uint16_t mStart;
    std::uint16_t mQuantity; // function 5: the value written
    std::uint8_t mException = IllegalFunctionCode;
    std::unique_ptr<std::uint8_t[]> mReply;
    std::size_t mReplyLength = 0;

    static constexpr std::uint8_t IllegalFunctionCode = 1;
    // Fixed fields (unit, function code, start, quantity) that functions 1, 3, 5 and 16 need.
    static constexpr std::size_t FixedPduLength = 6;
    bool hasFixedFields() const { return mSize >= 6 + FixedPduLength; }
};

class ModBusReadCoilsReq : public ModBusReq {
public:
    using ModBusReq::ModBusReq;
    void ServiceReq() override;
};

class ModBusHoldingRegReq : public ModBusReq {
public:
    using ModBusReq::ModBusReq;
    void ServiceReq() override;
};

class ModBusWriteSingleCoilReq : public ModBusReq {
public:
    using ModBusReq::ModBusReq;
    void ServiceReq() override;
};

class ModBusWriteMultipleRegistersReq : public ModBusReq {
public:
    ModBusWriteMultipleRegistersReq(std::shared_ptr<ModBusIf> owner, const std::uint8_t* frame,
                                    std::size_t size);
    void ServiceReq() override;

    // The byte count as sent (the walk takes registers by the quantity).
    std::uint16_t byteCount() const { return mByteCount; }

private:
    std::uint16_t mByteCount = 0;          // as sent; not used for the walk
    const std::uint8_t* mCursor = nullptr; // first register value
};
