// The panel's parameter model: two-step start, lookups, value reads and the request channel.

#include "panelui/ParamData.h"

#include "panelui/CalibrationGasses.h"
#include "panelui/LcpEventLog.h"
#include "panelui/PanelTexts.h"
#include "panelui/ReadOutSetup.h"

#include <chrono>
#include <iterator>

// Keeps the panel's parameter records behind one mutex: starts them in two steps, finds them by id
// or number, answers value reads and sends changes out as requests. paramDataInit fills paramVtor
// so that a record's id is its index, and lookups, reads and writes then go through that table. A
// write clears the record's valid flag and sends a request; the flag comes back when the value is
// confirmed. The start state decides whether ordinary values can be read, and mode whether
// measured ones can.
int ParamData::activeParameter = 0;
bool ParamData::activeParameterStatus = false;
int ParamData::mode = 0;
Parameter* ParamData::lastParameter = nullptr;
ParameterDB ParamData::paramVtor;

namespace {
// What the signal processor publishes for a value it does not have.
constexpr float kNoValue = -1.0f;

std::uint64_t steadyMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
} // namespace

// getValue reads the time through this pointer, so another clock can be put in its place. The
// default is steady, because a wall clock set back would hold refreshes off until it caught up.
std::uint64_t (*ParamData::refreshClockMs)() = &steadyMs;

namespace {

// The help text of the event log menu: 44 characters, shown unchanged.
constexpr const char* kEventLogHelp = "For support, contact your service partner.  ";

using Guard = std::lock_guard<std::mutex>;

// The id must name an existing record, since the pointer is followed unchecked. The caller holds
// the model mutex.
Parameter& rec(std::uint32_t id) {
    return *param::recordById(id);
}

void setChoices(std::uint32_t id, std::initializer_list<int> choices, int start) {
    Parameter& p = rec(id);
    p.choices.assign(choices.begin(), choices.end());
    p.intValue = start;
}

void setStart(std::initializer_list<std::uint32_t> ids, int start) {
    for (std::uint32_t id : ids)
        rec(id).intValue = start;
}

void setReference(std::uint32_t id, std::uint32_t unit, int decimals, float max) {
    Parameter& p = rec(id);
    p.unit = unit;
    p.floatValue = 0.1f;
    p.decimals = decimals;
    p.min = 0.1f;
    p.max = max;
    p.changeNeeded = 0;
    p.valid = 1;
}

void setReadOut(std::uint32_t id, std::uint32_t unit) {
    Parameter& p = rec(id);
    p.unit = unit;
    p.floatValue = 0.0f;
    p.valid = 0;
    p.active = 1;
}

} // namespace

// Built on first use, so it exists even during static initialisation. It is not recursive: a
// method must release it before calling another one that locks.
std::mutex& ParamData::mutex() {
    static std::mutex m;
    return m;
}

ParamData& ParamData::getInstance() {
    static ParamData instance;
    return instance;
}

// Call this without the mutex held, so that a handler which calls back into the model does not
// deadlock.
int ParamData::request(int code, int value) {
    // Before the panel application installed its handler a request has nowhere to go.
    if (!requestHandler)
        return 0;
    return requestHandler(code, value);
}

int ParamData::getState() const {
    Guard g(mutex());
    return state;
}

// One call makes one step, so two calls are needed to reach state 2; from then on a call only
// reports the state.
int ParamData::init() {
    int s;
    {
        Guard g(mutex());
        s = state;
    }
    if (s == 0) {
        LcpEventLog::initialize();
        CalibrationGasses::initialize();
        paramDataInit();
        lcp::Dictionary::initiate();
        request(166, 0);
        Guard g(mutex());
        return state = 1;
    }
    if (s == 1) {
        request(160, 1);
        // This drops the active flag, so the next call sends request(156, 1) even if 156 was
        // already the active parameter.
        clearActiveParameter();
        setReadOutActive(156);
        Guard g(mutex());
        return state = 2;
    }
    return s;
}

void ParamData::paramDataInit() {
    ReadOutSetup::getInstance();
    Guard g(mutex());
    const int off = 79, on = 78;
    for (std::uint32_t id : {155u, 167u, 29u, 169u, 153u})
        setChoices(id, {off, on}, off);
    setChoices(168, {109, 110}, 109);
    setChoices(151, {82}, 82);
    // The order matters to setNextChoice: from 100 it goes to 97, 98, 99, 101 and back to 100.
    setChoices(31, {100, 97, 98, 99, 101}, 100);
    setChoices(32, {100, 102, 101}, 100);
    setChoices(33, {100, 103, 104, 101}, 100);
    setChoices(34, {100, 105, 106, 101}, 100);
    setChoices(44, {100, 107, 108, 101}, 100);
    setChoices(40, {100, 121, 122, 101}, 100);
    for (std::uint32_t id : {54u, 61u, 70u})
        setChoices(id, {87, 88}, 87);

    setStart({15}, 94);
    setStart({30}, 95);
    setStart({36}, 119);
    setStart({37, 38, 39}, 111);
    // finishCalibration restores the same 113, 91 and 92 on the calibration steps after a run, so
    // a change here belongs there too.
    setStart({46, 57, 64}, 113);
    setStart({47, 48, 50, 51, 53, 58, 65, 68}, 114);
    setStart({49, 52, 60, 67}, 91);
    setStart({55, 62, 71}, 92);
    setStart({56, 63, 72}, 118);

    rec(14).text = kEventLogHelp;
    rec(14).displayFormat = 6;
    rec(14).valid = 1;
    for (std::uint32_t id : {148u, 149u, 150u}) {
        rec(id).text = "0.0.0.0";
        rec(id).displayFormat = 6;
    }
    for (std::uint32_t id : {152u, 154u}) {
        rec(id).text.clear();
        rec(id).displayFormat = 8;
    }
    for (std::uint32_t id : {24u, 25u, 26u, 27u}) {
        rec(id).text.clear();
        rec(id).displayFormat = 6;
    }
    rec(143).text = "Sensor Software Update";
    rec(144).text = "Do not turn sensor off! ";
    setReference(59, 12, 1, 1000.0f);
    setReference(66, 11, 2, 500.0f);
    setReference(69, 11, 2, 500.0f);
    for (std::uint32_t id : {54u, 61u, 70u})
        rec(id).changeNeeded = 0;
    setReadOut(125, 11);
    setReadOut(129, 11);
    setReadOut(126, 12);
    setReadOut(127, 13);
    setReadOut(128, 2);
    for (std::uint32_t id = 130; id <= 133; ++id)
        rec(id).unit = 2;
    for (std::uint32_t id = 134; id <= 137; ++id)
        rec(id).unit = 10;
    rec(138).unit = 11;
    rec(138).active = 1;
    for (std::uint32_t id : {139u, 140u, 141u}) {
        rec(id).dateFormat = 0;
        rec(id).displayFormat = 1;
        rec(id).changeNeeded = 0;
    }
    // A record that already lists an event when this runs keeps its active flag.
    for (std::uint32_t id : {162u, 163u, 164u})
        if (rec(id).list.empty())
            rec(id).active = 0;

    paramVtor.clear();
    paramVtor.reserve(param::kTableSize);
    // Slots without a record point to noParam instead of null, because the searches below follow
    // each pointer unchecked.
    paramVtor.assign(param::kTableSize, &param::noParam);
    for (Parameter* p : param::allRecords())
        paramVtor[p->id] = p;
    paramVtor[param::noParam.id] = &param::noParam;
}

// Ignored until both start steps are done: setting state 2 during state 1 would make init skip its
// second step.
void ParamData::setBusy(bool busy) {
    Guard g(mutex());
    if (state > 1)
        state = busy ? 3 : 2;
}

// Null before the table is filled or for a negative id. An id past the end gives slot 0 and leaves
// lastParameter alone.
Parameter* ParamData::get_PHandle(ParameterID id) {
    Guard g(mutex());
    if (paramVtor.empty() || id < 0)
        return nullptr;
    if (static_cast<size_t>(id) >= paramVtor.size())
        return paramVtor[0];
    lastParameter = paramVtor[id];
    return lastParameter;
}

// Without a match this returns the record last found by either overload, or null if there was
// none.
Parameter* ParamData::get_PHandle(int number) {
    Guard g(mutex());
    for (Parameter* p : paramVtor)
        if (static_cast<int>(p->number) == number) {
            lastParameter = p;
            return p;
        }
    return lastParameter;
}

void ParamData::setParameterValid(ParameterID id) {
    Guard g(mutex());
    if (id >= 0 && static_cast<size_t>(id) < paramVtor.size())
        paramVtor[id]->valid = 1;
}

// True unless the record is valid and the state is 2, so an unknown id, the start, a busy state
// and an unconfirmed write all count as modifying.
bool ParamData::modifyingParameter(int id) {
    Guard g(mutex());
    for (Parameter* p : paramVtor)
        if (static_cast<int>(p->id) == id && p->valid && state == 2)
            return false;
    return true;
}

// Besides values, out can receive codes: -1 for no measurement, -2 while the model is not ready
// and -3 for ids that have no number to read. An unknown id leaves out untouched.
template <typename T> void ParamData::getValue(ParameterID id, T* out, bool intRead) {
    bool refresh = false;
    {
        Guard g(mutex());
        Parameter* found = nullptr;
        for (Parameter* p : paramVtor)
            if (static_cast<int>(p->id) == id) {
                found = p;
                break;
            }
        if (!found)
            return;
        const T value =
            intRead ? static_cast<T>(found->intValue) : static_cast<T>(found->floatValue);
        // In mode 1 a float of -0.4 reads as 0 and 7.2 as 7.2; in mode 0 both read as -1.
        if ((id >= 125 && id <= 129) || id == 138) {
            // -1 is the signal processor's "no value" (a failed sensor): it stays missing in
            // every mode instead of reading as 0.
            if (mode == 0 || mode == 3 || value == static_cast<T>(kNoValue))
                *out = -1;
            else
                *out = value < 0 ? 0 : value;
        } else if ((id == 59 && !intRead) || (id >= 130 && id <= 137)) {
            *out = value;
        } else if (id == 124 || (id >= 139 && id <= 144)) {
            *out = -3;
        } else if (state == 2) {
            *out = value;
            // An id with a slot sends at most one refresh per kRefreshIntervalMs. The next time is
            // set under the lock, so of two simultaneous readers only one sends. An id past the
            // array refreshes on each read.
            const std::uint64_t now = refreshClockMs();
            const auto slot = static_cast<std::size_t>(id);
            if (slot >= std::size(nextRefreshMs)) {
                refresh = true;
            } else if (now >= nextRefreshMs[slot]) {
                nextRefreshMs[slot] = now + kRefreshIntervalMs;
                refresh = true;
            }
        } else {
            *out = -2;
        }
    }
    if (refresh)
        request(id, 0);
}

void ParamData::paramDataGetValue(ParameterID id, float* out) {
    getValue(id, out, false);
}
void ParamData::paramDataGetValue(ParameterID id, int* out) {
    getValue(id, out, true);
}

void ParamData::paramDataGetValue(ParameterID id, std::string& out) {
    Guard g(mutex());
    for (Parameter* p : paramVtor)
        if (static_cast<int>(p->id) == id) {
            out = p->text;
            return;
        }
}

// The new value is not stored here: it travels in the request, and the record stays invalid until
// a feed confirms it. A write to a record that is still waiting is dropped.
void ParamData::setValue(ParameterID id, int value) {
    int sends = 0;
    {
        Guard g(mutex());
        for (Parameter* p : paramVtor)
            if (static_cast<int>(p->id) == id && p->valid) {
                p->valid = 0;
                ++sends;
            }
    }
    for (int i = 0; i < sends; ++i)
        request(id, value);
}

void ParamData::paramDataSetValue(ParameterID id) {
    setValue(id, 1);
}
void ParamData::paramDataSetValue(ParameterID id, int value) {
    setValue(id, value);
}

// activeParameter keeps its id and only the flag drops, so setReadOutActive sends again even for
// the same id.
void ParamData::clearActiveParameter() {
    int active;
    {
        Guard g(mutex());
        active = activeParameter;
    }
    request(active, 0);
    Guard g(mutex());
    activeParameterStatus = false;
}

// Switching from 156 to 125 sends request(156, 0) and then request(125, 1). Repeating the active
// id sends nothing while the flag is set.
void ParamData::setReadOutActive(int id) {
    bool differs;
    {
        Guard g(mutex());
        differs = id != activeParameter;
    }
    if (differs) {
        clearActiveParameter();
        Guard g(mutex());
        activeParameter = id;
    }
    bool send;
    {
        Guard g(mutex());
        send = !activeParameterStatus;
        if (send)
            activeParameterStatus = true;
    }
    if (send)
        request(id, 1);
}

void ParamData::setConnectionStatus(int status) {
    {
        Guard g(mutex());
        connectionStatus = status;
    }
    request(239, status);
}

// Returns nothing: it sends the stored status once more as request 239.
void ParamData::getConnectionStatus() {
    int status;
    {
        Guard g(mutex());
        status = connectionStatus;
    }
    request(239, status);
}

// The record of a line holds the id shown there in intValue. The 124 that marks an empty line
// falls outside the range and comes back as 0.
int ParamData::paramDataGetReadOutParamID(int lineParameter) {
    if (lineParameter < 173 || lineParameter > 179)
        return 0;
    Guard g(mutex());
    const int shown = rec(static_cast<std::uint32_t>(lineParameter)).intValue;
    return shown >= 125 && shown <= 144 ? shown : 0;
}

void ParamData::paramDataSetReadOutParamID(ParameterID id, int line) {
    Guard g(mutex());
    if (line >= 0 && line <= 6)
        rec(173u + static_cast<std::uint32_t>(line)).intValue = id == 0 ? 124 : id;
    else if (lastParameter)
        lastParameter->intValue = 0;
}

bool ParamData::getActive(ParameterID id) {
    if (id < 162 || id > 164)
        return false;
    Guard g(mutex());
    return rec(static_cast<std::uint32_t>(id)).active != 0;
}

// Event numbers are appended as they arrive, so the front one is the oldest still active; 0 means
// none.
int ParamData::getAlarmWarnId(ParameterID id) {
    if (id != 162 && id != 163)
        return 0;
    Guard g(mutex());
    const Parameter& p = rec(static_cast<std::uint32_t>(id));
    return p.list.empty() ? 0 : p.list.front();
}

int ParamData::getAlarmWarnCount(ParameterID id) {
    if (id != 162 && id != 163)
        return 0;
    Guard g(mutex());
    return static_cast<int>(rec(static_cast<std::uint32_t>(id)).list.size());
}

// intValue stays as it is; if the new list lacks it, setNextChoice will not move it.
void ParamData::initIOchoicelist(Parameter& record, const std::vector<int>& list) {
    Guard g(mutex());
    record.choices.assign(list.begin(), list.end());
}
