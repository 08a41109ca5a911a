/*
 * Holds one event as a packed code word plus raw 32-bit data slots, and turns it into bytes and
 * readable text. The code word carries type, data kind and number, and the record's class version
 * decides where those bits lie. Setters and getters first check the data kind and throw
 * std::logic_error on a mismatch; the setters also mark the slot in setSlots, which allDataIsSet()
 * and isValid() read. For text, the code selects a table row whose printf format is filled from
 * the slots.
 */
#include "records/EventMsg.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>

#include "Wire.h"
#include "basis/Log.h"
#include "records/EventTexts.h"
#include "records/NumberText.h"

namespace {

// Version-1 records carried this text for data kind 1, number 103 before the row existed.
constexpr const char* DeepUvBackFormat = "Deep UV (200-215 nm) counts back above %d";
constexpr unsigned DeepUvNumber = 103;
constexpr std::size_t TextBufferSize = 1000;

// Binary search, so the table must be sorted by ascending code and hold GetNumCodes() rows; a row
// out of order could be missed. An unknown code is logged and gives null, which callers turn into
// an empty text.
const EventTextRow* findByCode(const EventTextRow* table, EventMsg::Code code) {
    const EventTextRow* end = table + EventMsg::GetNumCodes();
    const EventTextRow* row = std::lower_bound(
        table, end, code, [](const EventTextRow& r, EventMsg::Code c) { return r.code < c; });
    if (row != end && row->code == code)
        return row;
    ZELLogMsg(LogToStderr, "Failed to find format for %d", static_cast<std::int32_t>(code));
    return nullptr;
}

std::int32_t slotInt(const EventMsg& m, int i) {
    return static_cast<std::int32_t>(m.data[i]);
}
// Slots keep the bit pattern of a float, not its rounded number, so a reading comes back exactly
// as setZelStat() stored it.
float slotFloat(const EventMsg& m, int i) {
    return std::bit_cast<float>(m.data[i]);
}

// The cast makes a negative index a huge unsigned number (-1 becomes 4294967295), so one upper
// bound rejects both ends.
bool oneOrTwoSlots(unsigned kind, unsigned two, unsigned one, int index) {
    unsigned i = static_cast<unsigned>(index);
    return (kind == two && i <= 1) || (kind == one && i == 0);
}

} // namespace

EventMsg::EventMsg()
    : location(GpsLocation::noPosition(), GpsLocation::noPosition(), GpsLocation::noPosition(),
               GpsLocation::noPosition()) {}

EventMsg::EventMsg(const TimeStamp& when, const GpsLocation& where, Code c)
    : timeStamp(when), location(where), code(c) {}

bool EventMsg::isVersion1() const {
    return recwire::majorOf(version) == 1;
}

// Version 1 keeps type in bits 24-31, data kind in 16-23 and number in 0-15. Other versions keep
// sensor type in bits 28-31, type in 20-27, data kind in 12-19 and number in 0-11. So 0x70301005
// reads as sensor type 7, type 3, kind 1, number 5, while the version-1 code 0x03010067 reads as
// type 3, kind 1, number 103.
unsigned int EventMsg::type() const {
    return isVersion1() ? code >> 24 : (code >> 20) & 0xFFu;
}

unsigned int EventMsg::dataCarried() const {
    return isVersion1() ? (code >> 16) & 0xFFu : (code >> 12) & 0xFFu;
}

unsigned int EventMsg::number() const {
    return isVersion1() ? code & 0xFFFFu : code & 0xFFFu;
}

// The version-1 layout has no bits for a sensor type, so those records report a fixed 7.
unsigned int EventMsg::sensorType() const {
    return isVersion1() ? 7u : code >> 28;
}

unsigned int EventMsg::GetNumber(Code c) {
    return c & 0xFFFFu;
}

const std::string& EventMsg::typeText() const {
    // Built once, safely against concurrent first calls; lives for the whole program.
    static const std::string texts[] = {
        "Notification",  "WARNING",     "Warning cleared",       "ALARM",
        "Alarm cleared", "Engineering", "UNDEFINED MESSAGE TYPE"};
    unsigned t = type();
    // Types above Engineering share the last entry; a text added to the array moves that entry,
    // and the index 6 must follow it.
    return texts[t <= Engineering ? t : 6];
}

// Index 1 is accepted only for two integers; with a gas event the integer is slot 0, because slot
// 1 holds the gas id. The check comes first, so a refused call changes nothing.
void EventMsg::setInt32(int index, int value) {
    unsigned kind = dataCarried();
    if (!oneOrTwoSlots(kind, DATA_TWO_INT32, DATA_INT32, index) &&
        !(kind == DATA_INT32_GAS && static_cast<unsigned>(index) == 0))
        throw std::logic_error("This event message can not accept such int32");
    data[index] = static_cast<std::uint32_t>(value);
    setSlots |= 1ull << index;
}

void EventMsg::setZelStat(int index, float value) {
    if (!oneOrTwoSlots(dataCarried(), DATA_TWO_ZELSTAT, DATA_ZELSTAT, index))
        throw std::logic_error("This event message can not accept such ZELStat");
    data[index] = std::bit_cast<std::uint32_t>(value);
    setSlots |= 1ull << index;
}

void EventMsg::setProcId(ProcId id) {
    if (dataCarried() != DATA_PROC_ID)
        throw std::logic_error("This event message can not accept such proc_id");
    data[0] = static_cast<std::uint32_t>(id);
    setSlots |= 1ull;
}

void EventMsg::setGasId(SpectrumGasType id) {
    if (dataCarried() != DATA_INT32_GAS)
        throw std::logic_error("This event message does not provide such gas_id");
    data[1] = static_cast<std::uint32_t>(id);
    setSlots |= 2ull;
}

// Checks the data kind only, not setSlots, so a slot that was never set is returned as it stands.
int EventMsg::int32(int index) const {
    unsigned kind = dataCarried();
    if (!oneOrTwoSlots(kind, DATA_TWO_INT32, DATA_INT32, index) &&
        !(kind == DATA_INT32_GAS && static_cast<unsigned>(index) == 0))
        throw std::logic_error("This event message does not provide such int32");
    return slotInt(*this, index);
}

float EventMsg::zelStat(int index) const {
    if (!oneOrTwoSlots(dataCarried(), DATA_TWO_ZELSTAT, DATA_ZELSTAT, index))
        throw std::logic_error("This event message does not provide such ZELStat");
    return slotFloat(*this, index);
}

EventMsg::ProcId EventMsg::procId() const {
    if (dataCarried() != DATA_PROC_ID)
        throw std::logic_error("This event message does not provide such proc_id");
    return static_cast<ProcId>(slotInt(*this, 0));
}

SpectrumGasType EventMsg::gasId() const {
    if (dataCarried() != DATA_INT32_GAS)
        throw std::logic_error("This event message does not provide such gas_id");
    return static_cast<SpectrumGasType>(slotInt(*this, 1));
}

// Takes a plain int so that a number read from a stored record, even one outside the enumeration,
// still gets a text.
const char* EventMsg::ProcText(int id) {
    switch (id) {
    case PROC_ZEZ:
        return "ZEZ";
    case PROC_SPE:
        return "SPE";
    case PROC_MODBUS_SERVER:
        return "ModBusServer";
    case PROC_LCP:
        return "LCP";
    case PROC_SYSTEM_CALLER:
        return "SystemCaller";
    default:
        return "UNDEFINED PROC TYPE";
    }
}

const char* EventMsg::GasText(int id) {
    switch (id) {
    case GAS_UNKNOWN:
        return "UNKNOWN GAS";
    case GAS_NO2:
        return "NO2";
    case GAS_NO:
        return "NO";
    case GAS_SO2:
        return "SO2";
    case GAS_NH3:
        return "NH3";
    case GAS_CO2:
        return "CO2";
    default:
        return "UNDEFINED GAS TYPE";
    }
}

const char* EventMsg::procText() const {
    return ProcText(procId());
}

const char* EventMsg::gasText() const {
    return GasText(gasId());
}

// Bit i of setSlots stands for slot i, so kinds using two slots need both low bits (mask 3). An
// unknown kind throws instead of returning false.
bool EventMsg::allDataIsSet() const {
    switch (dataCarried()) {
    case DATA_NONE:
        return true;
    case DATA_INT32:
    case DATA_ZELSTAT:
    case DATA_PROC_ID:
        return (setSlots & 1ull) != 0;
    case DATA_TWO_INT32:
    case DATA_TWO_ZELSTAT:
    case DATA_INT32_GAS:
        return (setSlots & 3ull) == 3ull;
    default:
        throw std::logic_error("Unable to determine if all data is set in event message");
    }
}

bool EventMsg::isValid() const {
    // The data kind is tested before allDataIsSet(), which would throw for an unknown kind; this
    // order makes such a record simply invalid.
    return timeStamp.seconds > 0 && dataCarried() <= DATA_INT32_GAS && type() <= Engineering &&
           allDataIsSet();
}

// The embedded objects must share the record's client, since each decides by its own client
// whether its extension is written or read; a mismatch would shift the bytes that follow.
void EventMsg::setClient(unsigned short c) {
    client = c;
    timeStamp.setClient(c);
    location.setClient(c);
}

void EventMsg::serialize(std::ostream& os) const {
    timeStamp.serialize(os);
    location.serialize(os);
    recwire::putU32(os, code);
    for (std::uint32_t slot : data)
        recwire::putU32(os, slot);
    serialize2(os);
}

void EventMsg::serialize2(std::ostream& os) const {
    if (client == 0)
        return;
    recwire::putU32(os, version);
    recwire::putU16(os, Size);
    timeStamp.serialize2(os);
    location.serialize2(os);
}

void EventMsg::deserialize(std::istream& is) {
    timeStamp.deserialize(is);
    location.deserialize(is);
    code = recwire::getU32(is);
    for (std::uint32_t& slot : data)
        slot = recwire::getU32(is);
    // The byte form does not say which slots were set, so the four low bits are all marked and a
    // record that was read counts as complete.
    setSlots = 15;
    deserialize2(is);
}

// The client must match the writer's before reading. With client 0 the version stays as it was,
// and that version still decides how the code is split.
void EventMsg::deserialize2(std::istream& is) {
    if (client == 0)
        return;
    version = recwire::getU32(is);
    std::uint16_t stored = recwire::getU16(is);
    timeStamp.deserialize2(is);
    location.deserialize2(is);
    // Bytes appended by a longer stored form lie behind both embedded extensions, so they can be
    // skipped only now.
    recwire::skip(is, recwire::excess(stored, Size));
}

const EventTextRow* EventMsg::fullRow() const {
    if (!isVersion1())
        return findByCode(Formats, code);
    // The table is ordered by full code, not by number, so this is a linear scan in which the
    // first row with the number wins. Rows hold 12-bit numbers, so a version-1 number above 4095
    // finds none.
    unsigned wanted = number();
    for (std::size_t i = 0; i < GetNumCodes(); ++i)
        if ((Formats[i].code & 0xFFFu) == wanted)
            return &Formats[i];
    return nullptr;
}

const char* EventMsg::getMsgFormat() const {
    const EventTextRow* row = fullRow();
    return row ? row->text : "";
}

const char* EventMsg::getLcpMsgFormat() const {
    // By the code as stored, for every layout: a version-1 record finds no title.
    const EventTextRow* row = findByCode(LcpTexts, code);
    return row ? row->text : "";
}

std::string EventMsg::asRawText() const {
    return getMsgFormat();
}

std::string EventMsg::asShortText() const {
    return getLcpMsgFormat();
}

std::string EventMsg::asText() const {
    const EventTextRow* row = fullRow();
    const char* format = row ? row->text : "";
    // The arguments follow the data kind of the format actually used, never the record's own
    // bits alone: for a version-1 record the row is matched by number only, and a damaged record
    // whose kind disagrees with its row's placeholders must not make printf read the wrong
    // argument types. For the current layout the row's code is the record's, so both agree.
    unsigned kind = row ? eventDataKindOf(row->code) : unsigned{DATA_NONE};
    // Format and kind are replaced together, so the %d here is always given an integer, whatever
    // row was found.
    if (dataCarried() == DATA_INT32 && number() == DeepUvNumber) {
        format = DeepUvBackFormat;
        kind = DATA_INT32;
    }

    char text[TextBufferSize];
    switch (kind) {
    case DATA_INT32:
        std::snprintf(text, sizeof text, format, slotInt(*this, 0));
        break;
    case DATA_TWO_INT32:
        std::snprintf(text, sizeof text, format, slotInt(*this, 0), slotInt(*this, 1));
        break;
    // A reading that rounds to zero reads 0, not "-0"; the record keeps its value.
    case DATA_ZELSTAT:
        std::snprintf(text, sizeof text, format,
                      ZELShownForFormat(static_cast<double>(slotFloat(*this, 0)), format, 0));
        break;
    case DATA_TWO_ZELSTAT:
        std::snprintf(text, sizeof text, format,
                      ZELShownForFormat(static_cast<double>(slotFloat(*this, 0)), format, 0),
                      ZELShownForFormat(static_cast<double>(slotFloat(*this, 1)), format, 1));
        break;
    case DATA_PROC_ID:
        // Uses the slot directly because procId() checks the record's own kind and would throw
        // where only the row's kind says process id.
        std::snprintf(text, sizeof text, format, ProcText(slotInt(*this, 0)));
        break;
    case DATA_INT32_GAS:
        // The gas name is the first argument although it sits in slot 1; the integer from slot 0
        // follows.
        std::snprintf(text, sizeof text, format, GasText(slotInt(*this, 1)), slotInt(*this, 0));
        break;
    default:
        // Without arguments the format is returned untouched by printf, so a percent sign in it
        // stays as written and the buffer's length limit does not apply.
        return format;
    }
    return text;
}
