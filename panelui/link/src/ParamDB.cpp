#include "panelui/ParamDB.h"

#include <cmath>

ParamHandle ParamHandle::paramNullHandle;
ParamHandle* ParamHandle::ParamHandleInstance = nullptr;
ParamHandle ParamDB::_pHandle{0, 0};

ParamHandle::ParamHandle() : m_model(&ParamData::getInstance()) {}
ParamHandle::ParamHandle(int, bool) : ParamHandle() {}
ParamHandle::ParamHandle(int, int) : ParamHandle() {}
ParamHandle::ParamHandle(ParameterID id)
    : m_record(ParamData::getInstance().get_PHandle(id)), m_model(&ParamData::getInstance()) {}
ParamHandle::ParamHandle(int number)
    : m_record(ParamData::getInstance().get_PHandle(number)), m_model(&ParamData::getInstance()) {}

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
    std::lock_guard<std::mutex> lock(ParamData::mutex());
    Parameter* r = h.record();
    if (r == nullptr)
        return decltype(f(param::noParam)){};
    return f(*r);
}

long scaledLimit(float limit, std::int32_t decimals) {
    return static_cast<long>(std::trunc(static_cast<double>(limit) * std::pow(10.0, decimals)));
}

} // namespace

ParamDB& ParamDB::getInstance() {
    static ParamDB instance;
    return instance;
}

ParamHandle& ParamDB::getHandle(int number, int) {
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
        return ParamData::lastParameter ? static_cast<int>(r.list.size()) : 0;
    });
}

bool ParamDB::attrIsEnumerated(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.valueKind == 0 || r.valueKind == 3; });
}

bool ParamDB::attrIsChangeNeeded(const ParamHandle& h) const {
    return withRecord(h, [](Parameter& r) { return r.changeNeeded != 0; });
}

bool ParamDB::isWriteable(const ParamHandle& h, int, int, ParameterError& error) const {
    error.code = 0;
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
        bool plain = withRecord(h, [](Parameter& p) { return p.valueKind == 1; });
        if (plain) {
            float f = 0.0f;
            ParamData::getInstance().paramDataGetValue(id, &f);
            value = static_cast<long>(std::trunc(f));
        } else {
            int i = 0;
            ParamData::getInstance().paramDataGetValue(id, &i);
            value = i;
        }
    }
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
    return withRecord(h, [v](Parameter& r) -> long {
        const auto& l = r.choices;
        const std::size_t n = l.size();
        if (n == 0)
            return v;
        auto same = [v](std::int32_t e) {
            return static_cast<std::uint8_t>(e) == static_cast<std::uint8_t>(v);
        };
        if (same(l[0]))
            return n > 1 ? l[1] : l[0];
        for (std::size_t i = 1; i < n; ++i)
            if (same(l[i]))
                return i + 1 == n ? l[0] : l[i + 1];
        return v;
    });
}

long ParamDB::attrChoiceListPrevious(const ParamHandle& h, long v) const {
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
