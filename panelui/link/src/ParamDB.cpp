/*
 * Answers the panel's questions about a parameter and turns its values into display text or raw
 * bytes. A ParamHandle ties a caller to a record in ParamData, and ParamDB's query methods read
 * that record through withRecord(), which holds the model's mutex for the duration of one small
 * function. Methods that also need values or texts from the model copy what they need first and
 * call on after the lock is released. asText() shows the whole path: name, value and unit are
 * joined into one line. The handle returned by getHandle() and the dot counter are shared static
 * state.
 */
#include "panelui/ParamDB.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "panelui/Font.h"
#include "panelui/PanelTexts.h"
#include "records/NumberText.h"

#include "PanelTextCopy.h"

ParamHandle ParamHandle::paramNullHandle;
ParamHandle* ParamHandle::ParamHandleInstance = nullptr;
// Built by the two-argument constructor, which ignores its arguments and looks up no record.
ParamHandle ParamDB::_pHandle{0, 0};
std::uint8_t ParamDB::dotCounter = 0;

ParamHandle::ParamHandle() : m_model(&ParamData::getInstance()) {}
ParamHandle::ParamHandle(int, bool) : ParamHandle() {}
ParamHandle::ParamHandle(int, int) : ParamHandle() {}
ParamHandle::ParamHandle(ParameterID id)
    : m_record(ParamData::getInstance().get_PHandle(id)), m_model(&ParamData::getInstance()) {}
ParamHandle::ParamHandle(int number)
    : m_record(ParamData::getInstance().get_PHandle(number)), m_model(&ParamData::getInstance()) {}

// Answers from the model's last lookup, not from this handle's record, so another lookup in
// between changes the result.
std::uint32_t ParamHandle::getParID() const {
    std::lock_guard<std::mutex> lock(ParamData::mutex());
    return ParamData::lastParameter ? ParamData::lastParameter->id : 0;
}

std::uint32_t ParamHandle::getParNumber() const {
    std::lock_guard<std::mutex> lock(ParamData::mutex());
    return ParamData::lastParameter ? ParamData::lastParameter->number : 0;
}

bool ParamHandle::isNull() const {
    return ParamHandleInstance == nullptr;
}
ParamHandle& ParamHandle::getNullHandle() {
    return paramNullHandle;
}

namespace {

// Every query reads one record under the model's mutex; an empty handle answers as a record of
// zeros would.
template <typename F> auto withRecord(const ParamHandle& h, F f) -> decltype(f(param::noParam)) {
    // The lock is held while f runs, so f must not call withRecord() or anything else that takes
    // this mutex.
    std::lock_guard<std::mutex> lock(ParamData::mutex());
    Parameter* r = h.record();
    // The fallback is the result type's own empty value: 0, false, an empty string, or a struct
    // with its default member values.
    if (r == nullptr)
        return decltype(f(param::noParam)){};
    return f(*r);
}

long scaledLimit(float limit, std::int32_t decimals) {
    // Scales a limit to a whole number of its smallest shown step and cuts towards zero: 7.5 with
    // 2 decimals gives 750, and -1.25 with 1 decimal gives -12.
    return static_cast<long>(std::trunc(static_cast<double>(limit) * std::pow(10.0, decimals)));
}

using paneltext::putText;
using paneltext::Text;
using paneltext::widen;

constexpr unsigned kTextUnits = 256;

Text panelText(int id) {
    unsigned short buf[kTextUnits] = {};
    // The lookup is offered one unit less than the buffer has, and the last unit is then set to
    // zero, so the Text constructor finds an end even for a text that fills the buffer.
    if (!lcp::Dictionary::getTextAuto(id, buf, kTextUnits - 1))
        return {};
    buf[kTextUnits - 1] = 0;
    return Text(buf);
}

// Takes the ParamData getter as a member pointer, so one helper serves the different texts that
// the model writes into a buffer.
Text fromBuffer(void (ParamData::*get)(unsigned short*, unsigned)) {
    unsigned short buf[kTextUnits] = {};
    (ParamData::getInstance().*get)(buf, kTextUnits);
    return Text(buf);
}

// Lowest and highest dates an editor may reach: 1900-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t kLowestDate = -2208988800LL;
constexpr std::int64_t kHighestDate = 253402300799LL;

void putDate(const ParamHandle& h, unsigned char* buf, unsigned size, std::int64_t value) {
    const auto type = ParamDB::getInstance().attrParameterDataType(h);
    // For other data types, or a buffer under 8 bytes, nothing is written and the caller's buffer
    // keeps its contents.
    if ((type != 2 && type != 3) || buf == nullptr || size < sizeof value)
        return;
    // Copied as bytes because buf need not be aligned for a 64-bit integer.
    std::memcpy(buf, &value, sizeof value);
}

} // namespace

ParamDB& ParamDB::getInstance() {
    static ParamDB instance;
    return instance;
}

ParamHandle& ParamDB::getHandle(int number, int) {
    // Overwrites the one shared handle, so a reference from an earlier call now shows the new
    // parameter. Copy the handle to keep it.
    _pHandle = ParamHandle(number);
    return _pHandle;
}

std::uint32_t ParamDB::attrParameterDataType(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.dataType; });
}

bool ParamDB::attrIsArray(const ParamHandle& h) const {
    return attrNumberOfArrayElements(h) > 0;
}

int ParamDB::attrNumberOfArrayElements(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) {
        // The count is also 0 until the model has a last looked-up parameter.
        return ParamData::lastParameter ? static_cast<int>(r.list.size()) : 0;
    });
}

bool ParamDB::attrIsEnumerated(const ParamHandle& h) const {
    // A handle without a record gives false, although a record with valueKind 0 gives true.
    return withRecord(h, [](Parameter& r) { return r.valueKind == 0 || r.valueKind == 3; });
}

bool ParamDB::attrIsChangeNeeded(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.changeNeeded != 0; });
}

bool ParamDB::isWriteable(const ParamHandle& h, int, int, ParameterError& error) const {
    error.code = 0;
    // Access 0 means writeable, yet a handle without a record is reported as not writeable,
    // because the fallback is false.
    return withRecord(h, [](Parameter& r) { return r.access == 0; });
}

long ParamDB::attrDefaultValueAsLong(const ParamHandle& h, int, int) const {
    return withRecord(h, [](Parameter& r) { return static_cast<long>(r.number); });
}

long ParamDB::attrMinAsLong(const ParamHandle& h, int, int) const {
    return withRecord(h, [](Parameter& r) { return scaledLimit(r.min, r.decimals); });
}

long ParamDB::attrMaxAsLong(const ParamHandle& h, int, int) const {
    return withRecord(h, [](Parameter& r) { return scaledLimit(r.max, r.decimals); });
}

long ParamDB::readAsLong(const ParamHandle& h, int, long* out, int, ParameterError& error) const {
    error.code = 0;
    Parameter* r = h.record();
    long value = 0;
    if (r != nullptr) {
        const auto id = static_cast<ParameterID>(r->id);
        // Only the kind is read under the lock; it is released before the model is asked for the
        // value.
        bool plain = withRecord(h, [](Parameter& p) { return p.valueKind == 1; });
        if (plain) {
            float f = 0.0f;
            ParamData::getInstance().paramDataGetValue(id, &f);
            // A value of kind 1 is read as float and loses its fraction towards zero: 7.9 gives 7
            // and -7.9 gives -7. Other kinds use the int overload.
            value = static_cast<long>(std::trunc(f));
        } else {
            int i = 0;
            ParamData::getInstance().paramDataGetValue(id, &i);
            value = i;
        }
    }
    // The value goes out both ways, so out may be null. Without a record it is 0.
    if (out != nullptr)
        *out = value;
    return value;
}

float ParamDB::readAsFloat(const ParamHandle& h, float* out) const {
    float f = 0.0f;
    if (Parameter* r = h.record())
        ParamData::getInstance().paramDataGetValue(static_cast<ParameterID>(r->id), &f);
    if (out != nullptr)
        *out = f;
    return f;
}

void ParamDB::writeAsLong(const ParamHandle& h, int, long value, int, int, ParameterError& error) {
    error.code = 0;
    // Stores the value without checking range or access. Setting valid also ends the waiting text
    // that attrValAsText() shows for a record that is not valid. The returned 0 only gives
    // withRecord() a result type.
    withRecord(h, [value](Parameter& r) {
        r.longValue = value;
        r.valid = 1;
        return 0;
    });
}

bool ParamDB::validateValueAsLong(const ParamHandle&, int, int, long, ParameterError& error) const {
    error.code = 0;
    return true;
}

int ParamDB::sizeOfSingleValue(const ParamHandle& h, ParameterError& error) const {
    error.code = 0;
    // Four bytes for data type 8 and for ids 148 to 150, otherwise two. Without a record the size
    // is 0.
    return withRecord(
        h, [](Parameter& r) { return (r.dataType == 8 || (r.id >= 148 && r.id <= 150)) ? 4 : 2; });
}

long ParamDB::attrChoiceListFirst(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.choices.empty() ? 0L : r.choices.front(); });
}

long ParamDB::attrChoiceListLast(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.choices.empty() ? 0L : r.choices.back(); });
}

// Positions are compared as 8-bit numbers, as the panel stores its choice values.
long ParamDB::attrChoiceListNext(const ParamHandle& h, long v) const {
    // Steps forward and wraps at the end: in {5, 7, 9}, 7 gives 9 and 9 gives 5. Because only the
    // low byte counts, 261 is taken as 5 and gives 7. A value not in the list comes back
    // unchanged.
    return withRecord(h, [v](Parameter& r) -> long {
        const auto& l = r.choices;
        const std::size_t n = l.size();
        if (n == 0)
            return v;
        auto same = [v](std::int32_t e) {
            return static_cast<std::uint8_t>(e) == static_cast<std::uint8_t>(v);
        };
        // The first entry is handled apart so that a list of one answers with its own entry.
        if (same(l[0]))
            return n > 1 ? l[1] : l[0];
        for (std::size_t i = 1; i < n; ++i)
            if (same(l[i]))
                return i + 1 == n ? l[0] : l[i + 1];
        return v;
    });
}

long ParamDB::attrChoiceListPrevious(const ParamHandle& h, long v) const {
    // The mirror of attrChoiceListNext(): in {5, 7, 9}, 5 wraps to 9. It searches from the end, so
    // if two entries share a low byte the later one is taken, where the forward step takes the
    // earlier.
    return withRecord(h, [v](Parameter& r) -> long {
        const auto& l = r.choices;
        const std::size_t n = l.size();
        if (n == 0)
            return v;
        auto same = [v](std::int32_t e) {
            return static_cast<std::uint8_t>(e) == static_cast<std::uint8_t>(v);
        };
        if (same(l[n - 1]))
            return n > 1 ? l[n - 2] : l[n - 1];
        // The test compares before it decrements, so the loop starts at n - 2 and ends after 0
        // without the unsigned index running below zero.
        for (std::size_t i = n - 1; i-- > 0;)
            if (same(l[i]))
                return i == 0 ? l[n - 1] : l[i - 1];
        return v;
    });
}

int ParamDB::attrDisplayResolution(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.decimals; });
}

std::uint32_t ParamDB::attrDisplayFormat(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.displayFormat; });
}

std::uint32_t ParamDB::attrDateFormat(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.dateFormat; });
}

std::uint32_t ParamDB::attrTimeFormat(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.timeFormat; });
}

bool ParamDB::attrLegalArrayIndex(const ParamHandle& h, int index, unsigned short* buf,
                                  unsigned n) const {
    // Stays -1 when there is no record or the index is outside the list; the method then returns
    // false and leaves buf untouched.
    int textId = -1;
    withRecord(h, [&](Parameter& r) {
        if (index >= 0 && static_cast<std::size_t>(index) < r.list.size())
            textId = r.list[static_cast<std::size_t>(index)];
        return 0;
    });
    if (textId < 0)
        return false;
    // The text is looked up after the lock is released; only the text id was taken from the
    // record.
    putText(buf, n, panelText(textId));
    return true;
}

void ParamDB::attrMinValue(const ParamHandle& h, unsigned char* buf, unsigned size, int) const {
    putDate(h, buf, size, kLowestDate);
}

void ParamDB::attrMaxValue(const ParamHandle& h, unsigned char* buf, unsigned size, int) const {
    putDate(h, buf, size, kHighestDate);
}

int ParamDB::attrDisplayUnit(const ParamHandle& h, int, unsigned short* buf, unsigned n) const {
    if (buf == nullptr || n == 0)
        return 0;
    const int unit = withRecord(h, [](Parameter& r) { return static_cast<int>(r.unit); });
    // The unit is appended to what buf already holds, so the caller must pass in a text, if only
    // an empty one. The search stops at the last unit, so a buffer without an ending zero is cut
    // there instead of being read past its end.
    std::size_t len = 0;
    while (len + 1 < n && buf[len] != 0)
        ++len;
    buf[len] = 0;
    // Joined in a separate string because putText() writes back into the same buffer. With n = 5,
    // "12" and "ppm" end up as "12pp".
    Text t(buf, len);
    t += Dimensions::text(unit);
    putText(buf, n, t);
    return 0;
}

// Named from the handle's own record: the model's last lookup may meanwhile be another
// thread's (paneld's link thread resolves ids while the panel thread draws).
void ParamDB::attrParameterName(const ParamHandle& h, unsigned short* buf, unsigned n) const {
    ParamData& model = ParamData::getInstance();
    int id = 0;
    int resultText = 0;
    {
        // Both values are taken under one lock so they belong together, and it is released before
        // the text calls below.
        std::lock_guard<std::mutex> lock(ParamData::mutex());
        id = h.record() != nullptr ? static_cast<int>(h.record()->id) : 0;
        resultText = model.calibrationResultText;
    }
    Text name;
    // These are the last steps of the three calibration lists in the menu tree. Their name depends
    // on the outcome, so it comes from the result text the model has set.
    if (id == 56 || id == 63 || id == 72) {
        name = panelText(resultText);
    } else {
        name = panelText(id);
        // These two turbidity calibration steps carry the measured value behind their name.
        if (id == 59 || id == 61)
            name += fromBuffer(&ParamData::getTurbCalibrationMeasuredValue);
    }
    putText(buf, n, name);
}

void ParamDB::attrValAsText(const ParamHandle& h, long v, unsigned short* buf, unsigned n,
                            ParameterError& error) {
    error.code = 0;
    struct Facts {
        int id = 0;
        std::uint32_t dataType = 0;
        // Defaults to 1 so that a handle without a record shows the text of v and not the waiting
        // text.
        std::uint32_t valid = 1;
        std::int32_t intValue = 0;
    };
    const Facts f = withRecord(h, [](Parameter& r) {
        return Facts{static_cast<int>(r.id), r.dataType, r.valid, r.intValue};
    });
    ParamData& model = ParamData::getInstance();
    const int vid = static_cast<int>(v);
    // Makes a waiting text grow by one dot per call and start over. With modulus 4 and the counter
    // at 0, successive calls add none, one, two and three dots, then none again.
    auto dots = [](Text& t, int modulus) {
        if (dotCounter == 0) {
            dotCounter = 1;
            return;
        }
        t.append(dotCounter, static_cast<unsigned short>('.'));
        dotCounter = static_cast<std::uint8_t>((dotCounter + 1) % modulus);
    };
    Text t;
    // The order of these cases matters: the value 142 wins over any parameter, and id 151 and data
    // type 24 are decided before valid is looked at. In most cases v is itself the id of the text
    // to show.
    if (v == 142) {
        unsigned short state[kTextUnits] = {};
        model.paramDataGetStateAsText(state, kTextUnits, f.intValue);
        t = state;
        // Cases without dots reset the counter, so the next waiting text starts with none.
        dotCounter = 0;
    } else if (f.id == 151) {
        // While the model is still changing parameter 151, text 83 with growing dots stands in for
        // the value.
        if (!model.modifyingParameter(151)) {
            dotCounter = 0;
            t = panelText(vid);
        } else {
            t = panelText(83);
            dots(t, 20);
        }
    } else if (f.dataType == 24) {
        t = panelText(vid);
        dots(t, 4);
    } else if (v == 98) {
        t = panelText(vid) + fromBuffer(&ParamData::getDiagnosticsText);
    } else if (f.valid != 0) {
        dotCounter = 0;
        t = panelText(vid);
    } else {
        // A record that is not valid yet shows text 183 with dots in place of its value.
        t = panelText(183);
        dots(t, 20);
    }
    putText(buf, n, t);
}

void ParamDB::attrDateAsText(const ParamHandle& h, char* buf, unsigned n) const {
    if (buf == nullptr || n == 0)
        return;
    const auto type = attrParameterDataType(h);
    if (type == 2 || type == 3) {
        ParamData::getInstance().paramDataGetTimeAsText(buf, n, 0, 0);
        return;
    }
    readAsFloat(h, nullptr);
    // Copied under the lock, so the string remains usable while snprintf reads it. The "%s" keeps
    // percent signs in the text from being read as a format.
    const std::string text = withRecord(h, [](Parameter& r) { return r.text; });
    std::snprintf(buf, n, "%s", text.c_str());
}

namespace {

// The value part of a read-out line.
std::string readOutValue(int id, float v, int type, bool enabled) {
    char text[64] = {};
    if (id == 127 || id == 128) {
        // A value above 9999 matches neither case and leaves the text empty; a negative one shows
        // "-:-".
        if (v >= 0 && v <= 9999)
            std::snprintf(text, sizeof text, "%2.1f", ZELShownFixed(v, 1));
        else if (v < 0)
            std::snprintf(text, sizeof text, "-:-");
    } else if (id >= 130 && id <= 137) {
        // Numbers the eight ids as two groups of four: 130 to 133 give 1 to 4, and 134 to 137 give
        // 1 to 4 again.
        const int k = (id - 130) % 4 + 1;
        char label[16] = {};
        if (type == -1)
            std::snprintf(label, sizeof label, "NA");
        else if (type == 0)
            std::snprintf(label, sizeof label, "TPA %d", k);
        else if (type == 1)
            std::snprintf(label, sizeof label, "TPB %d", k);
        else if (type == 2)
            std::snprintf(label, sizeof label, "N/A %d", k);
        // Disabled is tested first, so the type's label does not appear for a disabled point. For
        // an enabled one the upper bound is exclusive: exactly 9999 shows "-:-", while the other
        // two branches print it as a number.
        if (!enabled)
            std::snprintf(text, sizeof text, "%s %s", "N/A ", "-:-");
        else if (label[0] == 0)
            ; // an unknown sample-point type shows no value
        else if (v >= 0 && v < 9999)
            std::snprintf(text, sizeof text, "%s %3.0f", label, ZELShownFixed(v, 0));
        else
            std::snprintf(text, sizeof text, "%s %s", label, "-:-");
    } else {
        // Here a value above the range is held at "9999", so 12000 reads as "9999" and -3 as
        // "-:-". Smaller numbers are padded to four places.
        if (v >= 0 && v <= 9999)
            std::snprintf(text, sizeof text, "%4.0f", ZELShownFixed(v, 0));
        else if (v < 0)
            std::snprintf(text, sizeof text, "-:-");
        else
            std::snprintf(text, sizeof text, "9999");
    }
    return text;
}

} // namespace

void ParamDB::asText(const ParamHandle& h, int, int, unsigned short* buf, unsigned n,
                     ParameterError& error) const {
    error.code = 0;
    unsigned short line[kTextUnits] = {};
    // The line is built as name, tab, value, tab, unit, in a local buffer so that the caller's
    // size only matters at the end.
    attrParameterName(h, line, kTextUnits);
    Text t(line);
    t.push_back('\t');

    ParamData& model = ParamData::getInstance();
    const auto id = static_cast<ParameterID>(
        withRecord(h, [](Parameter& r) { return static_cast<int>(r.id); }));
    const float v = readAsFloat(h, nullptr);
    // Starting values for the case that the model sets neither: the ids 130 to 137 then read as
    // not available.
    int type = -1;
    bool enabled = false;
    model.paramDataGetType(id, &type);
    model.paramDataGetEnabled(id, &enabled);
    t += widen(readOutValue(id, v, type, enabled).c_str());
    t.push_back('\t');

    // The line so far must be in the buffer before the next call, because attrDisplayUnit()
    // appends to the text it finds there.
    putText(line, kTextUnits, t);
    attrDisplayUnit(h, 0, line, kTextUnits);
    putText(buf, n, Text(line));
}

// There is no size argument, so buf must be large enough for the parameter's type: 8 bytes for a
// date or time, 4 for the dotted form, and up to kValueBytes for text.
void ParamDB::readToBuffer(const ParamHandle& h, int, int, unsigned char* buf,
                           ParameterError& error) const {
    error.code = 0;
    if (buf == nullptr)
        return;
    struct Facts {
        std::uint32_t dataType = 0;
        std::uint32_t displayFormat = 0;
        std::string text;
    };
    // The text is copied out with the types, so the decoding below works without the lock.
    const Facts f = withRecord(h, [](Parameter& r) {
        return Facts{r.dataType, r.displayFormat, r.text};
    });
    if (f.dataType == 2 || f.dataType == 3) {
        std::int64_t seconds = 0;
        // For data types 2 and 3 the record's text holds the raw bytes of a 64-bit time, not
        // digits. An empty text stands for the current time.
        if (f.text.empty()) {
            seconds = static_cast<std::int64_t>(std::time(nullptr));
        } else if (f.text.size() < sizeof seconds) {
            // The caller must check the error code, because buf is not written in this case.
            error.code = 1; // too short to hold a time value
            return;
        } else {
            std::memcpy(&seconds, f.text.data(), sizeof seconds);
        }
        std::memcpy(buf, &seconds, sizeof seconds);
    } else if (f.dataType == 8 && f.displayFormat != 8) {
        std::size_t start = 0;
        // Splits a dotted text into up to four bytes. "1.2" sets buf[0] to 1 and buf[1] to 2; then
        // start is 4, past the length 3, and the loop ends with the other two bytes as they were.
        for (int field = 0; field < 4 && start <= f.text.size(); ++field) {
            std::size_t dot = f.text.find('.', start);
            if (dot == std::string::npos)
                dot = f.text.size();
            const std::string part = f.text.substr(start, dot - start);
            // Only the low byte of the number is kept, and a part without digits gives 0.
            buf[field] = static_cast<unsigned char>(std::strtol(part.c_str(), nullptr, 10));
            start = dot + 1;
        }
    } else {
        // Text longer than kValueBytes - 1 is cut so that the ending zero still fits.
        const std::size_t len = std::min<std::size_t>(f.text.size(), kValueBytes - 1);
        std::memcpy(buf, f.text.data(), len);
        buf[len] = 0;
    }
}
