// The parameter view: every operation resolves the view's handle and asks the query layer or
// the model. Panel thread only.

#include "panelui/ParameterData.h"

#include "PanelTextCopy.h"
#include "records/NumberText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

ParamDB* ParameterData::paramdb = nullptr;
// One remembered array index per parameter id, shared by the views of that parameter: a change
// through one view shows in the others.
std::uint16_t ParameterData::arrayIndex[param::kTableSize] = {};
// Calls that pass no buffer write here, so the text lasts until the next such call.
unsigned short ParameterData::textBuffer[ParameterData::kTextUnits] = {};
bool ParameterData::writeInEeprom = false;

namespace {

using paneltext::putText;
using paneltext::Text;
using paneltext::widen;
using Guard = std::lock_guard<std::mutex>;

// printf into a string of whatever length the value needs.
template <typename... Args> std::string format(const char* fmt, Args... args) {
    // The first pass has no buffer and just returns the length. The second needs one char more for
    // the terminator, which resize() then cuts off: "%3d" with 7 measures 3, writes 4 and keeps 3.
    const int len = std::snprintf(nullptr, 0, fmt, args...);
    if (len <= 0)
        return {};
    std::string s(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(s.data(), s.size(), fmt, args...);
    s.resize(static_cast<std::size_t>(len));
    return s;
}

// Callers that pass no buffer get the shared one.
void defaultBuffer(unsigned short*& buf, unsigned& n) {
    if (buf == nullptr) {
        // The size is replaced along with the pointer, because the caller's n says nothing about
        // this buffer.
        buf = ParameterData::textBuffer;
        n = ParameterData::kTextUnits;
    }
}

constexpr int kEditSetup = 0;

} // namespace

ParameterData::ParameterData() {
    // Views are built on the panel thread and on paneld's link thread: the shared handle is
    // set once, and every view sees it set.
    static std::once_flag once;
    std::call_once(once, [] { paramdb = &ParamDB::getInstance(); });
}

void ParameterData::getName(unsigned short* buf, unsigned n) {
    paramdb->attrParameterName(resolve(), buf, n);
}

void ParameterData::getHelp(unsigned short*, unsigned) {}

std::uint32_t ParameterData::getParameterDataType() {
    return paramdb->attrParameterDataType(resolve());
}

bool ParameterData::getParameterTextAtMin(unsigned short* buf, unsigned n) {
    return paramdb->attrParameterTextAtMin(resolve(), buf, n);
}

bool ParameterData::getParameterTextAtMax(unsigned short* buf, unsigned n) {
    return paramdb->attrParameterTextAtMax(resolve(), buf, n);
}

std::uint32_t ParameterData::getDisplayFormat() {
    return paramdb->attrDisplayFormat(resolve());
}

std::uint32_t ParameterData::getDateFormat() {
    return paramdb->attrDateFormat(resolve());
}

std::uint32_t ParameterData::getTimeFormat() {
    return paramdb->attrTimeFormat(resolve());
}

std::uint16_t ParameterData::getArrayIndex(ParameterID id) {
    return id >= 0 && id < param::kTableSize ? arrayIndex[id] : 0;
}

// A view built from an id keeps it in m_slot, and resolve() then goes by the id. The shown number
// is copied from the record under the model's lock; without a record that copy is skipped.
ParameterDataProxy::ParameterDataProxy(ParameterID id) : m_handle(id), m_slot(id) {
    if (Parameter* r = m_handle.record()) {
        Guard g(ParamData::mutex());
        number = static_cast<int>(r->number);
    }
}

ParameterDataProxy::ParameterDataProxy(int number) : m_handle(number), number(number) {}
ParameterDataProxy::ParameterDataProxy(int number, bool) : number(number) {}
ParameterDataProxy::ParameterDataProxy(int number, int) : number(number) {}

// Makes the handle afresh on each call, so a view does not hold on to an earlier lookup. The cast
// to ParameterID matters: it selects lookup by id, while a plain int is taken as the shown number,
// and the two ranges overlap.
ParamHandle ParameterDataProxy::resolve() {
    if (m_slot >= 0)
        m_handle = ParamHandle(static_cast<ParameterID>(m_slot));
    else
        m_handle = ParamHandle(number);
    return m_handle;
}

int ParameterDataProxy::currentId() {
    Parameter* r = resolve().record();
    if (r == nullptr)
        return 0;
    Guard g(ParamData::mutex());
    return static_cast<int>(r->id);
}

// Shared path of the setters: find the record, change it under the lock, then send by id. A view
// without a record writes and sends nothing.
template <typename F> void ParameterDataProxy::writeAndSend(F write, bool withValue, int value) {
    Parameter* r = resolve().record();
    if (r == nullptr)
        return;
    ParameterID id;
    {
        Guard g(ParamData::mutex());
        write(*r);
        id = static_cast<ParameterID>(r->id);
    }
    // The lock has been released here. std::mutex is not recursive, so a send that takes the
    // model's lock would hang if it were made inside the block above.
    if (withValue)
        ParamData::getInstance().paramDataSetValue(id, value);
    else
        ParamData::getInstance().paramDataSetValue(id);
}

void ParameterDataProxy::getUnit(unsigned short* buf, unsigned n) {
    defaultBuffer(buf, n);
    ParamHandle h = resolve();
    if (paramdb->attrIsEnumerated(h))
        putText(buf, n, Text{'?'});
    else
        paramdb->attrDisplayUnit(h, 0, buf, n);
}

long ParameterDataProxy::getMinValue() {
    return paramdb->attrMinAsLong(resolve(), 0, kEditSetup);
}

long ParameterDataProxy::getMaxValue() {
    return paramdb->attrMaxAsLong(resolve(), 0, kEditSetup);
}

long ParameterDataProxy::getFirstValue() {
    return paramdb->attrChoiceListFirst(resolve());
}

long ParameterDataProxy::getNextValue(long v) {
    ParamHandle h = resolve();
    if (paramdb->attrIsEnumerated(h)) {
        ParameterError error;
        long next = paramdb->attrChoiceListNext(h, v);
        // The query accepts every value; the bound only keeps a refusing one from looping.
        for (int tries = 0; tries < 256 && !paramdb->validateValueAsLong(h, 0, 0, next, error);
             ++tries)
            next = paramdb->attrChoiceListNext(h, next);
        return next;
    }
    // Plain values step by one and wrap at the top. With a range of 0 to 10, 4 gives 5, 10 gives
    // 0, and 12, being out of range, gives 10.
    const long max = getMaxValue();
    if (v == max)
        return getMinValue();
    // LONG_MAX is tested first because v + 1 would overflow, which is undefined for signed
    // numbers.
    if (v == LONG_MAX || v + 1 > max)
        return max;
    return v + 1;
}

long ParameterDataProxy::getPreviousValue(long v) {
    ParamHandle h = resolve();
    if (paramdb->attrIsEnumerated(h)) {
        ParameterError error;
        long previous = paramdb->attrChoiceListPrevious(h, v);
        for (int tries = 0; tries < 256 && !paramdb->validateValueAsLong(h, 0, 0, previous, error);
             ++tries)
            previous = paramdb->attrChoiceListPrevious(h, previous);
        return previous;
    }
    // The mirror of getNextValue(): with 0 to 10, 0 wraps to 10, 5 gives 4 and -3 gives 0.
    // LONG_MIN is again tested before the subtraction.
    const long min = getMinValue();
    if (v == min)
        return getMaxValue();
    if (v == LONG_MIN || v - 1 < min)
        return min;
    return v - 1;
}

long ParameterDataProxy::getValue() {
    ParameterError error;
    return paramdb->readAsLong(resolve(), 0, nullptr, kEditSetup, error);
}

long ParameterDataProxy::getValue(int) {
    return getValue();
}

void ParameterDataProxy::getValue(unsigned char* buf) {
    ParameterError error;
    paramdb->readToBuffer(resolve(), 0, kEditSetup, buf, error);
}

void ParameterDataProxy::getValue(float* out) {
    paramdb->readAsFloat(resolve(), out);
}

void ParameterDataProxy::getValue(unsigned char* buf, int) {
    getValue(buf);
}

void ParameterDataProxy::setValue(const unsigned char*, int) {}

// Stores raw bytes in the form the record calls for: type 8 as four numbers joined by dots,
// otherwise display format 8 as text and other formats as a copy into dateValue. No length is
// passed, so buf must be large enough for the case that applies.
void ParameterDataProxy::setValue(const unsigned char* buf) {
    Parameter* r = resolve().record();
    if (r == nullptr || buf == nullptr)
        return;
    std::uint32_t dataType, displayFormat;
    {
        // Both fields are copied and the lock is dropped, since writeAndSend() locks the same
        // mutex again.
        Guard g(ParamData::mutex());
        dataType = r->dataType;
        displayFormat = r->displayFormat;
    }
    if (dataType == 8) {
        const std::string text = format("%i.%i.%i.%i", buf[0], buf[1], buf[2], buf[3]);
        writeAndSend([&](Parameter& p) { p.text = text; }, false, 0);
    } else if (displayFormat != 8) {
        writeAndSend(
            [&](Parameter& p) {
                std::memcpy(p.dateValue, buf, sizeof p.dateValue);
                p.valid = 1;
            },
            false, 0);
    } else {
        const char* chars = reinterpret_cast<const char*>(buf);
        const std::string text(chars, strnlen(chars, ParamDB::kValueBytes));
        writeAndSend([&](Parameter& p) { p.text = text; }, false, 0);
    }
}

void ParameterDataProxy::getMinValue(unsigned char* buf) {
    paramdb->attrMinValue(resolve(), buf, sizeof(std::int64_t), kEditSetup);
}

void ParameterDataProxy::getMaxValue(unsigned char* buf) {
    paramdb->attrMaxValue(resolve(), buf, sizeof(std::int64_t), kEditSetup);
}

int ParameterDataProxy::getScale() {
    return paramdb->attrDisplayResolution(resolve());
}

void ParameterDataProxy::setValue(int value) {
    setValue(value, kEditSetup);
}

void ParameterDataProxy::setValue(float value) {
    writeAndSend(
        [value](Parameter& p) {
            p.floatValue = value;
            p.valid = 1;
        },
        false, 0);
}

void ParameterDataProxy::setValue(int value, int) {
    // The integer form passes the value on with the id; the float, long, text and byte forms store
    // it in the record and send the id alone.
    writeAndSend([value](Parameter& p) { p.intValue = value; }, true, value);
}

void ParameterDataProxy::setValue(long value) {
    writeAndSend(
        [value](Parameter& p) {
            p.longValue = value;
            p.valid = 1;
        },
        false, 0);
}

void ParameterDataProxy::setReadOutParamId(int id, int line) {
    ParamData::getInstance().paramDataSetReadOutParamID(static_cast<ParameterID>(id), line);
}

void ParameterDataProxy::setReadOutSetup(int setCode) {
    ParamData::getInstance().setReadOutActive(setCode);
}

void ParameterDataProxy::getValueAsString(unsigned short* buf, unsigned n) {
    defaultBuffer(buf, n);
    ParamHandle h = resolve();
    const std::uint32_t dataType = paramdb->attrParameterDataType(h);
    const std::uint32_t displayFormat = paramdb->attrDisplayFormat(h);
    // Types 8 and 9 are written by the query layer, type 22 comes as text from the model, and the
    // rest are read as a number and formatted. Type 9 with display format 8 also takes the last
    // way, where its bytes are read again.
    if ((dataType == 8 || dataType == 9) && displayFormat != 8) {
        ParameterError error;
        paramdb->asText(h, 0, kEditSetup, buf, n, error);
    } else if (dataType == 22) {
        std::string text;
        ParamData::getInstance().paramDataGetValue(static_cast<ParameterID>(currentId()), text);
        putText(buf, n, Text{' ', '\t'} + widen(text) + Text{'\t'});
    } else {
        formatSpecificValueAsText(getValue(), buf, n, false);
    }
}

int ParameterDataProxy::getParameterNumber() {
    resolve();
    return number;
}

int ParameterDataProxy::getType() {
    ParamHandle h = resolve();
    const bool array = paramdb->attrIsArray(h);
    const bool enumerated = paramdb->attrIsEnumerated(h);
    // Result codes are 0 for a choice, 1 for a single value, 2 for an array and 3 for an array of
    // choices.
    if (!array)
        return enumerated ? 0 : 1;
    return enumerated ? 3 : 2;
}

// Choices are answered by the query layer. Otherwise a text for the exact minimum or maximum takes
// precedence, then some data types end early, and what is left is built by display format.
void ParameterDataProxy::formatSpecificValueAsText(int value, unsigned short* buf, unsigned n,
                                                   bool shortForm) {
    defaultBuffer(buf, n);
    if (n == 0)
        return;
    ParamHandle h = resolve();
    const std::uint32_t dataType = paramdb->attrParameterDataType(h);
    ParameterError error;
    if (paramdb->attrIsEnumerated(h)) {
        // Type 20 looks up the fixed value 142 and ignores the one passed in; 142 is also the id
        // of the table's type 20 row.
        paramdb->attrValAsText(h, dataType == 20 ? 142L : static_cast<long>(value), buf, n, error);
        buf[n - 1] = 0;
        return;
    }

    unsigned short limit[kTextUnits] = {};
    if ((value == getMinValue() && getParameterTextAtMin(limit, kTextUnits)) ||
        (value == getMaxValue() && getParameterTextAtMax(limit, kTextUnits))) {
        limit[kTextUnits - 1] = 0;
        // A limit text that comes back empty counts as none, and the number is formatted instead.
        if (limit[0] != 0) {
            putText(buf, n, Text(limit));
            return;
        }
    }

    switch (dataType) {
    case 0:
    case 2:
    case 3:
    case 4:
        putText(buf, n, Text{});
        return;
    // These types return with the caller's buffer unchanged, unlike the ones above, which put an
    // empty text there.
    case 5:
    case 6:
    case 7:
        return;
    case 20:
        paramdb->attrValAsText(h, 142, buf, n, error);
        return;
    default:
        break;
    }

    Text out;
    switch (paramdb->attrDisplayFormat(h)) {
    case 5: {
        // The width comes from the maximum, so leading zeros stay. A maximum of 10 has its highest
        // bit at 3, and the value 5 becomes "0101bin".
        const long max = getMaxValue();
        int top = 0;
        while (top < 31 && (1L << (top + 1)) <= max)
            ++top;
        for (int bit = top; bit >= 0; --bit)
            out.push_back(((static_cast<unsigned long>(value) >> bit) & 1u) ? '1' : '0');
        out += widen("bin");
        break;
    }
    case 6: {
        const int s = getScale();
        const double divisor = s >= 0 ? 1.0 : std::pow(10.0, -s);
        double v = static_cast<double>(value);
        // Raw fractions are scaled so that full range stands for 200: for type 12 that is 2 to the
        // 31st, for type 11 it is 32768. A type 11 value of 16384 thus becomes 100.
        if (dataType == 12)
            v = v * 200.0 / 2147483648.0;
        else if (dataType == 11)
            v = v * 200.0 / 32768.0;
        v /= divisor;
        // The short form drops the decimals from 100 upwards, by size without sign, so -150 loses
        // them too.
        const int precision = shortForm && std::fabs(v) >= 100.0 ? 0 : s;
        Text number = widen(format("%.*f", precision, ZELShownFixed(v, precision)));
        // A long number is cut to hold ten units back for the separator and the unit. With n = 40
        // it may have 30 units; with n of 10 or less nothing of it remains.
        number.resize(std::min<std::size_t>(number.size(), n > 10 ? n - 10 : 0));
        unsigned short unit[10] = {};
        getUnit(unit, 10);
        out = number + Text{0x0080} + Text(unit);
        break;
    }
    case 7: {
        // The digit count follows the maximum, four bits per digit and at most eight: 255 needs
        // two, so 10 becomes "0Ahex".
        const long max = getMaxValue();
        int digits = 0;
        for (unsigned long m = max > 0 ? static_cast<unsigned long>(max) : 0; m != 0 && digits < 8;
             m >>= 4)
            ++digits;
        // Type 11 is shown as 16 bits. Without the mask -1 would appear as FFFFFFFF rather than
        // FFFF.
        const unsigned v =
            dataType == 11 ? static_cast<unsigned>(value) & 0xFFFFu : static_cast<unsigned>(value);
        out = widen(format("%0*Xhex", digits, v));
        break;
    }
    case 8:
        if (dataType == 9) {
            // Text does not fit in the int argument, so the parameter's current value is read and
            // the argument is ignored.
            unsigned char raw[ParamDB::kValueBytes + 1] = {};
            paramdb->readToBuffer(h, 0, kEditSetup, raw, error);
            const char* chars = reinterpret_cast<const char*>(raw);
            out = widen(std::string(chars, strnlen(chars, ParamDB::kValueBytes)));
        } else {
            int bits = 32;
            if (dataType == 13)
                bits = 1;
            else if (dataType == 10 || dataType == 11 || dataType == 16 || dataType == 17)
                bits = 16;
            // Lists the positions of the set bits, lowest first: 5 gives "{0,2}" and 0 gives "{}".
            // The type decides how many bits are looked at.
            std::string set = "{";
            bool first = true;
            for (int bit = 0; bit < bits; ++bit) {
                if (((static_cast<unsigned long>(value) >> bit) & 1u) == 0)
                    continue;
                if (!first)
                    set += ",";
                set += std::to_string(bit);
                first = false;
            }
            out = widen(set + "}");
        }
        break;
    default:
        break;
    }
    putText(buf, n, out);
}

// Formats bytes the caller holds. Type 9 is text and type 8 a row of octets; a null pointer, a
// choice or another type gives an empty text.
void ParameterDataProxy::formatSpecificValueAsText(const unsigned char* bytes, unsigned short* buf,
                                                   unsigned n, bool) {
    defaultBuffer(buf, n);
    if (n == 0)
        return;
    ParamHandle h = resolve();
    Text out;
    if (bytes != nullptr && !paramdb->attrIsEnumerated(h)) {
        const std::uint32_t dataType = paramdb->attrParameterDataType(h);
        if (dataType == 9) {
            const char* chars = reinterpret_cast<const char*>(bytes);
            out = widen(std::string(chars, strnlen(chars, ParamDB::kValueBytes)));
        } else if (dataType == 8) {
            const int size = sizeOfSingleValue();
            std::string address;
            for (int i = 0; i < size; ++i) {
                if (i > 0)
                    address.push_back(static_cast<char>(getOctetSeparator()));
                address += format("%3d", bytes[i]);
            }
            // isWriteable() returns 0 when writing is allowed, so the brackets mark a value that
            // cannot be changed now.
            if (isWriteable() != 0)
                address = "[" + address + "]";
            out = widen(address);
        }
    }
    putText(buf, n, out);
}

// Returns the remembered index while it is legal, otherwise searches from 0 and remembers the
// first legal one. If 3 is stored but no longer legal and 1 is the first that is, 1 is stored and
// returned. A parameter that is not an array reports 5, and an array without a legal index 0.
int ParameterDataProxy::getCurrentIndex() {
    ParamHandle h = resolve();
    if (!paramdb->attrIsArray(h))
        return 5;
    const int id = currentId();
    if (id < 0 || id >= param::kTableSize)
        return 0;
    if (paramdb->attrLegalArrayIndex(h, arrayIndex[id], nullptr, 0))
        return arrayIndex[id];
    const int count = getNumberOfIndices();
    for (int i = 0; i < count; ++i)
        if (paramdb->attrLegalArrayIndex(h, i, nullptr, 0)) {
            arrayIndex[id] = static_cast<std::uint16_t>(i);
            return i;
        }
    return 0;
}

void ParameterDataProxy::setCurrentIndex(int index) {
    const int id = currentId();
    // Legality is not checked here; getCurrentIndex() does that at the next read and may replace
    // the index.
    if (id >= 0 && id < param::kTableSize)
        arrayIndex[id] = static_cast<std::uint16_t>(index);
}

bool ParameterDataProxy::isChangeNeeded() {
    return paramdb->attrIsChangeNeeded(resolve());
}

int ParameterDataProxy::getNumberOfIndices() {
    ParamHandle h = resolve();
    return paramdb->attrIsArray(h) ? paramdb->attrNumberOfArrayElements(h) : 1;
}

bool ParameterDataProxy::isLegalIndex(int index, unsigned short* buf, unsigned n) {
    return paramdb->attrLegalArrayIndex(resolve(), index, buf, n);
}

int ParameterDataProxy::getNumberOfLegalIndices() {
    const int count = getNumberOfIndices();
    ParamHandle h = resolve();
    int legal = 0;
    for (int i = 0; i < count; ++i)
        if (paramdb->attrLegalArrayIndex(h, i, nullptr, 0))
            ++legal;
    return legal;
}

// The result is a reason code, not a yes or no: 0 means writeable, error code 1 becomes 2, error
// code 2 becomes 3 and other refusals give 1.
int ParameterDataProxy::isWriteable() {
    ParameterError error;
    if (paramdb->isWriteable(resolve(), 0, kEditSetup, error))
        return 0;
    if (error.code == 1)
        return 2;
    if (error.code == 2)
        return 3;
    return 1;
}

bool ParameterDataProxy::hasTypicalValues() {
    return paramdb->attrNumberOfTypicalValues(resolve()) > 0;
}

bool ParameterDataProxy::getChangeOnline() {
    return paramdb->attrChangeOnline(resolve());
}

bool ParameterDataProxy::isHidden() {
    // Just the result 1 counts as hidden; other results leave the parameter visible.
    return paramdb->attrAccessible(resolve(), 0, kEditSetup) == 1;
}

bool ParameterDataProxy::onlyReset() {
    return paramdb->attrOnlyReset(resolve());
}

int ParameterDataProxy::sizeOfSingleValue() {
    ParameterError error;
    return paramdb->sizeOfSingleValue(resolve(), error);
}

bool ParameterDataProxy::validateParamHandle() {
    return !resolve().isNull();
}

void ParameterDataProxy::getDateAsText(char* buf, unsigned n) {
    paramdb->attrDateAsText(resolve(), buf, n);
}

ParamHandle ParameterDataProxy::getParamHandle() {
    return resolve();
}
