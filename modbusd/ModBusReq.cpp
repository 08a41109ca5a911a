/*
 * Turns one ModBus request frame into one reply. create() picks the class by function code, the
 * constructor decodes the fixed fields, and ServiceReq() ends in answer() or answerException(),
 * which fill mReply. Reads take their values from the ValueStore and the extract file; writes go
 * out as commands through the ModBusIf or change its DownloadState, whose fields are used here
 * under its lock. A download spans several requests: start time, end time (which starts it), then
 * size, offset and data window.
 */
#include "ModBusReq.h"

#include "ModBusIf.h"

#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/SysPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace modbus;

namespace {

// ModBus sends the high byte first, so the bytes 0x27 0x10 give 10000 whatever the byte order of
// the host.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    // The bytes are widened before the shift: a first byte of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}
// Sends the bit pattern of the float, high word first, so 1.0 goes out as 3F 80 00 00. memcpy is
// the way to get at the bits without breaking the aliasing rules.
void putFloat(std::uint8_t* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put32(p, bits);
}

// ---- Coils (function 1) ----

enum class CoilSource {
    Operating,
    Standby,
    Active,
    AlarmFlag,
    WarningFlag,
    Alarm,
    Warning,
    Zero,
    LocalControl
};
// arg counts only for the Active, Alarm and Warning sources; elsewhere it is a filler 0. For an
// alarm 0 is a real index: coil 25 shows alarm bit 0.
struct CoilRow {
    CoilSource source;
    int arg; // sample point 1-4, or the alarm / warning index
};
constexpr int CoilCount = 43;      // coils 0-42
constexpr int CoilAddressEnd = 60; // coils 43-59 exist in the address range but are not served
// The position in the table is the coil address, so rows must not be reordered. Leaving one out
// still compiles: the coils after it shift down and the last one becomes an Operating row.
constexpr CoilRow Coils[CoilCount] = {
    {CoilSource::Operating, 0},    {CoilSource::Standby, 0},     {CoilSource::Active, 1},
    {CoilSource::Active, 2},       {CoilSource::Active, 3},      {CoilSource::Active, 4},
    {CoilSource::AlarmFlag, 0},    {CoilSource::WarningFlag, 0}, {CoilSource::Alarm, 5},
    {CoilSource::Alarm, 6},        {CoilSource::Alarm, 7},       {CoilSource::Alarm, 8},
    {CoilSource::Alarm, 17},       {CoilSource::Alarm, 18},      {CoilSource::Alarm, 19},
    {CoilSource::Alarm, 20},       {CoilSource::Alarm, 9},       {CoilSource::Alarm, 10},
    {CoilSource::Alarm, 11},       {CoilSource::Alarm, 12},      {CoilSource::Warning, 1},
    {CoilSource::Warning, 2},      {CoilSource::Warning, 3},     {CoilSource::Warning, 4},
    {CoilSource::Zero, 0},         {CoilSource::Alarm, 0},       {CoilSource::Alarm, 13},
    {CoilSource::Alarm, 14},       {CoilSource::Alarm, 15},      {CoilSource::Alarm, 21},
    {CoilSource::Alarm, 22},       {CoilSource::Alarm, 23},      {CoilSource::Alarm, 24},
    {CoilSource::Alarm, 25},       {CoilSource::Alarm, 26},      {CoilSource::Alarm, 27},
    {CoilSource::Alarm, 28},       {CoilSource::Alarm, 16},      {CoilSource::Alarm, 30},
    {CoilSource::Alarm, 31},       {CoilSource::Alarm, 32},      {CoilSource::Alarm, 33},
    {CoilSource::LocalControl, 0},
};

// ---- Holding registers (function 3) ----

using FloatGetter = float (*)(const ValueStore&);
// address is the first of the two registers of the float. The second one matches no row, so a read
// that starts at register 1 is refused.
struct FloatRow {
    std::uint16_t address;
    FloatGetter get;
};
// A walk that comes from 26 takes 26 and 27 as the board temperature and goes on at 28, while a
// read that starts at 27 gets the first alarm entry.
constexpr FloatRow Floats[] = {
    {0, [](const ValueStore& s) { return s.getPAH(); }},
    {2, [](const ValueStore& s) { return s.getTurbidity(); }},
    {4, [](const ValueStore& s) { return s.getPH(); }},
    {6, [](const ValueStore& s) { return s.getHVRTemperature(); }},
    {8, [](const ValueStore& s) { return s.getRawPAH(); }},
    {10, [](const ValueStore& s) { return s.getTPAPressure(1); }},
    {12, [](const ValueStore& s) { return s.getTPAPressure(2); }},
    {14, [](const ValueStore& s) { return s.getTPAPressure(3); }},
    {16, [](const ValueStore& s) { return s.getTPAPressure(4); }},
    {18, [](const ValueStore& s) { return s.getTPATemperature(1); }},
    {20, [](const ValueStore& s) { return s.getTPATemperature(2); }},
    {22, [](const ValueStore& s) { return s.getTPATemperature(3); }},
    {24, [](const ValueStore& s) { return s.getTPATemperature(4); }},
    {26, [](const ValueStore& s) { return s.getBoardTemperature(); }},
    {64, [](const ValueStore& s) { return s.getPAHPhe(); }},
};

constexpr std::uint16_t AlarmListStart = 27, WarningListStart = 37, NotificationListStart = 47;
constexpr std::uint16_t ModeRegister = 60, PAHRangeRegister = 62;
// A block holds 50 registers of two characters, so text 0 lies at 1000-1049 and text 1 at
// 1050-1099. The block number is also the ValueStore::Text value.
constexpr std::uint16_t TextStart = 1000, TextBlock = 50;
constexpr int TextBlocks = ValueStore::TextCount;
constexpr std::size_t TextMaxChars = 2 * TextBlock;
// Holds only for reads, where it is the first of two registers. The same address written with
// function 16 is the PAH range, a single register.
constexpr std::uint16_t ExtractSizeRegister = 10006;
constexpr std::uint16_t WindowStart = 10008, WindowEnd = 10108; // registers 10008-10107

// Download registers written with function 16.
constexpr std::uint16_t StartTimeRegister = 10000, EndTimeRegister = 10002, OffsetRegister = 10004,
                        PAHRangeWriteRegister = 10006;

// The choices of PAHrange that the configuration store accepts, by register value.
// The exception of a write that did not reach the controller: 6 while it may go through soon
// (the link's queue full, the link being connected again), 4 when the link is down for good.
std::uint8_t unsentCode(LinkSend sent) {
    return sent == LinkSend::Gone ? modbus::DeviceFailure : modbus::DeviceBusy;
}

// The array index is the register value: 0 sends "0-50" and 1 sends "0-500". Adding a text widens
// the accepted range too, since the check uses the array size.
constexpr const char* PAHRangeTexts[] = {"0-50", "0-500"};
constexpr short PAHRangeParameterId = 5000;

// Size of the extract at a platform path; false when there is none or it cannot be read.
bool extractSize(const std::string& path, std::uint32_t& size) {
    // The path is empty after a new start time has been written, until an extract path is set
    // again.
    if (path.empty())
        return false;
    struct stat st {};
    if (::stat(ZELSystemPath(path).c_str(), &st) != 0)
        return false;
    // The size is answered in one pair of registers, so only its low 32 bits are kept.
    size = static_cast<std::uint32_t>(st.st_size);
    return true;
}

// Reads `length` bytes of the extract from `position` on, through a handle of its own. A 0 byte
// ends the data: it and every byte after it read 0. A window that starts inside the extract
// but reaches past its end gets the bytes present and 0 after them, so that the last byte of
// an odd-sized extract can be read. The code of the exception to answer, or 0; 3 for a window
// that starts at or past the end.
std::uint8_t readWindow(ModBusIf& mb, const std::string& path, std::uint64_t position,
                        std::uint8_t* out, std::size_t length) {
    struct stat st {};
    const std::string file = path.empty() ? std::string() : ZELSystemPath(path);
    // No path, a failed stat and a failed open all end as -1 and get the same answer. O_NOFOLLOW
    // makes open fail when the last part of the path is a symbolic link.
    const int fd = path.empty() || ::stat(file.c_str(), &st) != 0
                       ? -1
                       : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ZELLogLimited(mb.lines(ClientLine::WindowUnopened), LogToBoth,
                      "ModBus failed to open downloadfile %s for reading", path.c_str());
        return ExtractUnreadable;
    }
    std::size_t got = 0;
    bool failed = false;
    // pread may deliver less than asked, so the loop goes on until the window is full, the file
    // ends (n is 0) or an error other than EINTR comes. The position is passed in each call, so no
    // seek is needed.
    while (got < length) {
        const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(position + got));
        if (n < 0 && errno == EINTR)
            continue;
        failed = n < 0;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // An error after some bytes were read drops those bytes too; got is 0 without an error when
    // the position is at or past the end.
    if (failed || got == 0) {
        ZELLogLimited(mb.lines(ClientLine::WindowUnread), LogToBoth,
                      "ModBus failed to read data from %s", path.c_str());
        return IllegalValue;
    }
    // The rest is filled first, so that the search for a 0 byte below runs over defined bytes
    // only. With a length of 6 and the file bytes 41 42 00 43, the window becomes 41 42 00 00 00
    // 00.
    std::memset(out + got, 0, length - got);
    if (void* zero = std::memchr(out, 0, length))
        std::memset(zero, 0,
                    length - static_cast<std::size_t>(static_cast<std::uint8_t*>(zero) - out));
    return 0;
}

} // namespace

// ---- Base ----

ModBusReq::ModBusReq(std::shared_ptr<ModBusIf> owner, const std::uint8_t* frame, std::size_t size)
    : mIf(std::move(owner)), mFrame(frame), mSize(size), mTransactionId(be16(frame)),
      mProtocolId(be16(frame + 2)), mUnitId(frame[6]), mFunctionCode(frame[7]),
      mStart(size >= 10 ? be16(frame + 8) : 0), mQuantity(size >= 12 ? be16(frame + 10) : 0),
      mReply(new std::uint8_t[MaxReply]) {}

ModBusReq::~ModBusReq() = default;

// mException starts as 1, so a function code without a class of its own is answered as an illegal
// function.
void ModBusReq::ServiceReq() {
    answerException(mException);
}

// May be called at any point of ServiceReq(): a partly built PDU lies in a buffer of the caller,
// so nothing of it gets into the reply.
void ModBusReq::answerException(std::uint8_t code) {
    std::uint8_t* r = mReply.get();
    put16(r, mTransactionId);
    put16(r + 2, mProtocolId);
    // The length field counts the bytes after itself: unit, function code and exception code.
    put16(r + 4, 3);
    r[6] = mUnitId;
    r[7] = static_cast<std::uint8_t>(mFunctionCode | 0x80);
    r[8] = code;
    mReplyLength = 9;
    mException = code;
}

// pdu may be at most 257 bytes (function code, byte count, 255 data bytes), which with the 7 bytes
// of head and unit fills MaxReply exactly. It is copied, so it may point into the request frame.
void ModBusReq::answer(const std::uint8_t* pdu, std::size_t pduLength) {
    std::uint8_t* r = mReply.get();
    put16(r, mTransactionId);
    put16(r + 2, mProtocolId);
    // The unit id counts too: reading 10 registers gives a PDU of 22 bytes and a length field of
    // 23.
    put16(r + 4, static_cast<std::uint16_t>(pduLength + 1));
    r[6] = mUnitId;
    std::memcpy(r + 7, pdu, pduLength);
    mReplyLength = 7 + pduLength;
    mException = 0;
}

// The frame is not copied. It must stay valid until ServiceReq() has run, since functions 5 and 16
// read from it again there. At least 8 bytes must be present, because the function code is read
// without a size check.
std::unique_ptr<ModBusReq> ModBusReq::create(std::shared_ptr<ModBusIf> owner,
                                             const std::uint8_t* frame, std::size_t size) {
    switch (frame[7]) {
    case 1:
        return std::make_unique<ModBusReadCoilsReq>(std::move(owner), frame, size);
    case 3:
        return std::make_unique<ModBusHoldingRegReq>(std::move(owner), frame, size);
    case 5:
        return std::make_unique<ModBusWriteSingleCoilReq>(std::move(owner), frame, size);
    case 16:
        return std::make_unique<ModBusWriteMultipleRegistersReq>(std::move(owner), frame, size);
    default:
        return std::make_unique<ModBusReq>(std::move(owner), frame, size);
    }
}

// ---- Function 1 ----

void ModBusReadCoilsReq::ServiceReq() {
    // The constructor sets start and quantity to 0 when the frame is too short for them, so
    // without this check a cut frame would pass for a request at address 0.
    if (!hasFixedFields()) {
        answerException(IllegalValue);
        return;
    }
    const unsigned start = mStart, quantity = mQuantity;
    // The sum is formed in unsigned, not in 16 bits, so a start and quantity near 65535 cannot
    // wrap round to a small end.
    if (start >= CoilAddressEnd || quantity == 0 || start + quantity > CoilAddressEnd) {
        answerException(IllegalAddress);
        return;
    }
    const ValueStore& s = mIf->store();
    // Both words are taken once before the loop, so the alarm coils of one reply come from the
    // same moment. The other sources are read coil by coil.
    const std::uint64_t alarms = s.getAlarmStates();
    const std::uint64_t warnings = s.getWarningStates();
    // Zeroed, so that coils that are off and the unused high bits of the last byte need no code.
    // It has room for 60 coils, which is 8 data bytes.
    std::uint8_t pdu[2 + (CoilAddressEnd + 7) / 8] = {};
    const unsigned bytes = (quantity + 7) / 8;
    pdu[0] = mFunctionCode;
    pdu[1] = static_cast<std::uint8_t>(bytes);
    for (unsigned k = 0; k < quantity; ++k) {
        const unsigned coil = start + k;
        // One unserved coil refuses the whole read: start 40 with quantity 20 passes the range
        // check above and ends here at coil 43.
        if (coil >= CoilCount) {
            answerException(IllegalAddress);
            return;
        }
        const CoilRow& row = Coils[coil];
        bool on = false;
        switch (row.source) {
        case CoilSource::Operating:
            on = s.getOperating();
            break;
        case CoilSource::Standby:
            on = s.getStandby();
            break;
        case CoilSource::Active:
            on = s.getTPAActive(row.arg);
            break;
        case CoilSource::AlarmFlag:
            on = s.getAlarmFlag();
            break;
        case CoilSource::WarningFlag:
            on = s.getWarningFlag();
            break;
        case CoilSource::Alarm:
            // Needs the full 64-bit word, since coils 40 and 41 show the alarm bits 32 and 33.
            on = (alarms >> row.arg) & 1u;
            break;
        case CoilSource::Warning:
            on = (warnings >> row.arg) & 1u;
            break;
        case CoilSource::Zero:
            break;
        case CoilSource::LocalControl:
            on = s.getLocalControl();
            break;
        }
        // The first coil asked for is the lowest bit of the first data byte. With start 8, coil 17
        // has k = 9 and lands in bit 1 of pdu[3].
        if (on)
            pdu[2 + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    }
    answer(pdu, 2 + bytes);
}

// ---- Function 3 ----

void ModBusHoldingRegReq::ServiceReq() {
    if (!hasFixedFields()) {
        answerException(IllegalValue);
        return;
    }
    // Refused before anything is built: the byte count of a reply is one byte.
    if (2u * mQuantity > MaxDataBytes) {
        // The limit works out at 127 registers: 128 would need 256 data bytes.
        answerException(IllegalAddress);
        return;
    }
    std::uint8_t pdu[2 + MaxDataBytes + 1];
    pdu[0] = mFunctionCode;
    std::uint8_t* data = pdu + 2;
    // Every branch below adds two bytes for each register it steps over, so produced stays equal
    // to 2 * (addr - mStart). A new branch must keep this, or the values after it shift.
    std::size_t produced = 0;
    const ValueStore& s = mIf->store();
    // 32 bits wide, so a read that runs past register 65535 does not wrap. A quantity of 0 skips
    // the loop and is answered with no data bytes.
    const std::uint32_t end = std::uint32_t(mStart) + mQuantity;
    std::uint32_t addr = mStart;
    while (addr < end) {
        const std::uint32_t left = end - addr;
        const FloatRow* f = std::find_if(std::begin(Floats), std::end(Floats),
                                         [addr](const FloatRow& r) { return r.address == addr; });
        if (f != std::end(Floats)) {
            // A float is sent whole or not at all: start 0 with quantity 3 is refused at register
            // 2.
            if (left < 2) {
                answerException(IllegalAddress);
                return;
            }
            putFloat(data + produced, f->get(s));
            produced += 4;
            addr += 2;
        } else if (addr >= AlarmListStart && addr < NotificationListStart + 10) {
            // The list is a copy taken under the store's lock, so entries pushed meanwhile do not
            // shift it during the loop.
            ValueStore::EventList list;
            std::uint32_t base;
            if (addr < WarningListStart) {
                list = s.getLastAlarms();
                base = AlarmListStart;
            } else if (addr < NotificationListStart) {
                list = s.getLastWarnings();
                base = WarningListStart;
            } else {
                list = s.getLastNotifications();
                base = NotificationListStart;
            }
            std::uint32_t pos = addr - base;
            // Stops at the end of this list; a longer read goes on with the next list in the next
            // turn of the walk.
            const std::uint32_t n = std::min<std::uint32_t>(left, ValueStore::ListLength - pos);
            for (std::uint32_t i = 0; i < n; ++i) {
                // Only the low 16 bits of an entry fit in its register.
                put16(data + produced, static_cast<std::uint16_t>(list[pos + i]));
                produced += 2;
            }
            addr += n;
        } else if (addr == ModeRegister || addr == PAHRangeRegister) {
            // Registers 61 and 63 are not served, so these two can only be read one at a time,
            // with quantity 1.
            const int v = addr == ModeRegister ? s.getMode() : s.getPAHRange();
            put16(data + produced, static_cast<std::uint16_t>(v));
            produced += 2;
            addr += 1;
        } else if (addr >= TextStart && addr < TextStart + TextBlocks * TextBlock) {
            const int block = static_cast<int>((addr - TextStart) / TextBlock);
            const std::uint32_t blockStart = TextStart + block * TextBlock;
            std::string text = s.getText(static_cast<ValueStore::Text>(block));
            if (text.size() > TextMaxChars)
                text.resize(TextMaxChars);
            // Byte position inside the text: address 1060 is block 1, which starts at 1050, so
            // from is 20. Past the end of the text bytes becomes 0 and only filler is sent.
            const std::size_t from = 2 * (addr - blockStart);
            std::size_t bytes = from < text.size() ? text.size() - from : 0;
            bytes += bytes & 1u; // an odd end is filled with a 0 byte
            // A text is not cut: the read must reach its end. A text of 20 characters read from
            // its start needs at least 10 registers.
            if (bytes > 2 * left) {
                answerException(IllegalAddress);
                return;
            }
            for (std::size_t i = 0; i < bytes; ++i) {
                const std::size_t c = from + i;
                data[produced + i] = c < text.size() ? static_cast<std::uint8_t>(text[c]) : 0;
            }
            produced += bytes;
            addr += static_cast<std::uint32_t>(bytes / 2);
            // The rest of the block reads 0, as far as it was asked for. Five characters read with
            // start 1000 and quantity 10 give 6 bytes, then 7 registers of 0.
            const std::uint32_t stop = std::min<std::uint32_t>(blockStart + TextBlock, end);
            while (addr < stop) {
                put16(data + produced, 0);
                produced += 2;
                ++addr;
            }
        } else if (addr == ExtractSizeRegister) {
            if (left < 2) {
                answerException(IllegalAddress);
                return;
            }
            DownloadState& d = mIf->download();
            std::string path;
            {
                // The lock covers only the check and the copy of the path; the file is looked at
                // after it is released.
                MutexLocker locker(d.lock);
                if (d.busy) {
                    answerException(DownloadBusy);
                    return;
                }
                path = d.extractPath;
            }
            std::uint32_t size = 0;
            if (!extractSize(path, size)) {
                ZELLogLimited(mIf->lines(ClientLine::SizeUnreadable), LogToBoth,
                              "ModBus failed to stat downloadfile %s", path.c_str());
                answerException(ExtractUnreadable);
                return;
            }
            put32(data + produced, size);
            produced += 4;
            addr += 2;
        } else if (addr >= WindowStart && addr < WindowEnd) {
            // At most 100 registers, 200 bytes. A read from 10006 with quantity 102 gets the size
            // and the whole window in one reply.
            const std::uint32_t registers = std::min<std::uint32_t>(end, WindowEnd) - addr;
            DownloadState& d = mIf->download();
            std::string path;
            std::uint32_t offset;
            {
                // Path and offset are copied under one lock, so they belong together even if a
                // write changes them right after.
                MutexLocker locker(d.lock);
                path = d.extractPath;
                offset = d.offset;
            }
            // With offset 200, register 10010 reads from byte 204. The sum is 64 bits wide, so a
            // large offset does not wrap. Reading does not move the offset; the client writes
            // 10004 for the next window.
            if (std::uint8_t code =
                    readWindow(*mIf, path, std::uint64_t(offset) + 2 * (addr - WindowStart),
                               data + produced, 2 * registers)) {
                answerException(code);
                return;
            }
            produced += 2 * registers;
            addr += registers;
        } else {
            answerException(IllegalAddress);
            return;
        }
        if (produced > MaxDataBytes) {
            answerException(IllegalAddress);
            return;
        }
    }
    pdu[1] = static_cast<std::uint8_t>(produced);
    answer(pdu, 2 + produced);
}

// ---- Function 5 ----

void ModBusWriteSingleCoilReq::ServiceReq() {
    if (!hasFixedFields()) {
        answerException(IllegalValue);
        return;
    }
    constexpr std::uint16_t On = 0xFF00, Off = 0x0000;
    // For this function the quantity field of the frame carries the value.
    const std::uint16_t coil = mStart, value = mQuantity;
    ModBusIf& mb = *mIf;
    if (coil == 0 && mb.store().getLocalControl()) {
        answerException(IllegalValue);
        return;
    }
    if (value != On && value != Off) {
        answerException(IllegalValue);
        return;
    }
    const bool on = value == On;
    // Test mode is taken only while the instrument is in standby (leaving it always is):
    // refused like coil 0 outside its mode, and nothing is sent. The pump and valve coils
    // act only in test mode, which the signal processor judges.
    if (coil == 100 && on && !mb.store().getStandby()) {
        answerException(IllegalValue);
        return;
    }
    // Two separate results: sent tells whether the command got onto the link, ok whether the
    // request fitted the state. A failed send is answered first.
    bool ok = true;
    LinkSend sent = LinkSend::Sent;
    if (coil == 0) {
        // The command goes out whatever the state; the reply tells whether it was expected.
        if (on) {
            // The state is read before the command goes out, so the answer reflects what the
            // command met.
            ok = mb.store().getStandby();
            sent = mb.startMeasuring();
        } else {
            ok = mb.store().getOperating();
            sent = mb.stopMeasuring();
        }
    } else if (coil == 50) {
        if (on)
            sent = mb.sendLocalControl(true);
        else
            ok = false;
    } else if (coil == 100) {
        sent = mb.setTestMode(on);
    } else if (coil >= 101 && coil <= 104) {
        // Coils 101-104 become pumps 1-4, and in the next branch coils 105-108 become switches
        // 1-4.
        sent = mb.setPump(coil - 100, on);
    } else if (coil >= 105 && coil <= 108) {
        sent = mb.setSwitch(coil - 104, on);
    }
    if (sent != LinkSend::Sent) {
        answerException(unsentCode(sent));
        return;
    }
    if (!ok) {
        answerException(IllegalValue);
        return;
    }
    // The normal reply repeats function code, coil and value from the request. A coil without a
    // branch above gets it as well, with no command sent.
    answer(mFrame + 7, 5);
}

// ---- Function 16 ----

ModBusWriteMultipleRegistersReq::ModBusWriteMultipleRegistersReq(std::shared_ptr<ModBusIf> owner,
                                                                 const std::uint8_t* frame,
                                                                 std::size_t size)
    : ModBusReq(std::move(owner), frame, size), mByteCount(size > 12 ? frame[12] : 0),
      mCursor(frame + 13) {}

// Walks the addresses one by one and takes values only at the known ones. What was stored or sent
// before an error stays done: start 10000 with quantity 3 stores the start time, then fails at
// 10002 with IllegalAddress.
void ModBusWriteMultipleRegistersReq::ServiceReq() {
    if (!hasFixedFields()) {
        answerException(IllegalValue);
        return;
    }
    std::uint8_t pdu[5];
    pdu[0] = mFunctionCode;
    put16(pdu + 1, mStart);
    put16(pdu + 3, mQuantity);
    if (mQuantity == 0) {
        answer(pdu, 5);
        return;
    }
    // Every register the quantity announces must be in the frame; a short frame is never
    // served from bytes of an earlier one.
    const std::size_t valueBytes = mSize > 13 ? mSize - 13 : 0;
    // The frame has 13 bytes before the values, so quantity 2 needs 17 bytes. The check lets the
    // cursor read on below without further tests.
    if (valueBytes < 2u * mQuantity) {
        answerException(IllegalValue);
        return;
    }
    ModBusIf& mb = *mIf;
    DownloadState& d = mb.download();
    // Counts the registers whose values have not been taken. It must reach 0, which is how an
    // unknown address in the range is noticed at the end.
    unsigned left = mQuantity;
    bool error = false;
    std::uint8_t code = IllegalAddress;
    const std::uint8_t* cursor = mCursor;
    const std::uint32_t end = std::uint32_t(mStart) + mQuantity;
    for (std::uint32_t addr = mStart; addr < end; ++addr) {
        switch (addr) {
        case StartTimeRegister:
            // The break leaves only the switch; the walk goes on with the next address.
            if (left < 2) {
                error = true;
                break;
            }
            {
                // A new start time drops the old extract: with the path empty, size and window are
                // refused until another one is set.
                MutexLocker locker(d.lock);
                d.startTime = be32(cursor);
                d.offset = 0;
                d.extractPath.clear();
            }
            cursor += 4;
            left -= 2;
            break;
        case EndTimeRegister:
            if (left < 2) {
                error = true;
                break;
            }
            {
                MutexLocker locker(d.lock);
                d.endTime = be32(cursor);
                d.offset = 0;
            }
            cursor += 4;
            left -= 2;
            // Writing the end time starts the download, so the start time has to be there first;
            // one write from 10000 with quantity 4 keeps that order. The call is made after the
            // lock is released.
            mb.StartDownloadMeasurements();
            break;
        case OffsetRegister: {
            if (left < 2) {
                error = true;
                break;
            }
            std::string path;
            const std::uint32_t offset = be32(cursor);
            cursor += 4;
            left -= 2;
            bool busy;
            {
                // busy is tested and the offset stored under one lock, so the state cannot change
                // in between.
                MutexLocker locker(d.lock);
                busy = d.busy;
                if (!busy)
                    d.offset = offset;
                path = d.extractPath;
            }
            if (busy) {
                // Refused, not stored; the registers after it are still walked.
                code = DownloadBusy;
                error = true;
                break;
            }
            std::uint32_t size = 0;
            // The check comes after the store, so an offset refused here stays in d.offset. An
            // offset equal to the size passes, though reading the window there is answered with 3.
            if (!extractSize(path, size)) {
                ZELLogLimited(mb.lines(ClientLine::OffsetUnchecked), LogToBoth,
                              "ModBus failed to stat downloadfile %s size", path.c_str());
                code = DownloadOffset;
                error = true;
            } else if (offset > size) {
                ZELLogLimited(mb.lines(ClientLine::OffsetBeyondEnd), LogToBoth,
                              "ModBus start of download exceeds filesize");
                code = IllegalValue;
                error = true;
            }
            break;
        }
        case PAHRangeWriteRegister: {
            // Must be the last register of the write: from 10000 with quantity 7 the three pairs
            // leave exactly one register here.
            if (left != 1) {
                error = true;
                break;
            }
            // Read as signed, so 0xFFFF is -1 and fails the range check below.
            const auto value = static_cast<std::int16_t>(be16(cursor));
            cursor += 2;
            left = 0;
            // "0-5000" is not among the choices the configuration store accepts: refused
            // here rather than answered as a change that never happens.
            if (value >= 0 && value < static_cast<int>(std::size(PAHRangeTexts))) {
                const LinkSend sent = mb.SetDBParameter(PAHRangeParameterId, PAHRangeTexts[value]);
                if (sent != LinkSend::Sent) {
                    code = unsentCode(sent);
                    error = true;
                }
            } else {
                code = IllegalValue;
                error = true;
            }
            break;
        }
        // The second register of a pair, such as 10001, comes here after its value was taken with
        // the first. An unknown address comes here too, but leaves its register counted in left.
        default:
            break; // no register is taken here
        }
    }
    if (left != 0 || error) {
        answerException(code);
        return;
    }
    answer(pdu, 5);
}
