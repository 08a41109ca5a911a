// The coil and register map read whole: each alarm, warning, state and value the controller
// can send is raised alone on a fresh modbusd, and every coil and every register of the map is
// read back, so that each lands where the map says and nowhere else.
//
// The other map tests look only at the items they mean to change: two rows of the coil table
// swapped (the thermal trips of two points, say) passed them all.

#include "modbus_test_util.h"

#include "basis/ParameterValueRecord.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace coil_register_map_test {

namespace {

using namespace mbtest;
using namespace Signal;
namespace MT = Signal::MeasuredType;

// What one item of the map reads, by name ("coil 13", "register 18", "text 1100").
using Map = std::map<std::string, std::string>;

std::string coil(int n) {
    return "coil " + std::to_string(n);
}
std::string reg(int n) {
    return "register " + std::to_string(n);
}
std::string text(int n) {
    return "text " + std::to_string(n);
}
std::string number(float f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
    return buf;
}
std::string entry(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%03x", v);
    return buf;
}

constexpr int Coils = 43;
constexpr int FloatAddresses[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 64};
constexpr int ListStarts[] = {27, 37, 47};
constexpr int TextStarts[] = {1000, 1050, 1100, 1150, 1200};

// The map of a modbusd that has been told nothing: mode 4 (neither operating nor standby),
// PAH range 1 ("0-500"), no extract; everything else 0 or empty.
Map initialMap() {
    Map m;
    for (int c = 0; c < Coils; ++c)
        m[coil(c)] = "0";
    for (int a : FloatAddresses)
        m[reg(a)] = "0";
    for (int start : ListStarts)
        for (int i = 0; i < 10; ++i)
            m[reg(start + i)] = entry(0);
    m[reg(60)] = "4";
    m[reg(62)] = "1";
    for (int t : TextStarts)
        m[text(t)] = "";
    m[reg(10006)] = "exception 7";
    m[reg(10008)] = "exception 7";
    return m;
}

// The lines of the items where `got` and `want` differ.
std::string differences(const Map& got, const Map& want) {
    std::string out;
    for (const auto& [item, value] : want) {
        const auto it = got.find(item);
        const std::string seen = it == got.end() ? "(not read)" : it->second;
        if (seen != value)
            out += "  " + item + ": reads " + seen + ", the map says " + value + "\n";
    }
    for (const auto& [item, value] : got)
        if (want.count(item) == 0)
            out += "  " + item + ": reads " + value + ", not in the map\n";
    return out;
}

// One stimulus: the signals the controller sends, and the items that then read otherwise than
// in the initial map.
struct Case {
    std::string what;
    std::vector<std::pair<unsigned short, Var>> signals;
    Map shows;
};

Var alarmWord(unsigned bit) {
    return Var(static_cast<int>(1u << bit));
}

Var parameter(short id, const Var& value) {
    return ParameterValueRecord(id, value).toVar();
}

std::vector<Case> cases() {
    std::vector<Case> all;
    auto add = [&all](std::string what, std::vector<std::pair<unsigned short, Var>> signals,
                      Map shows) {
        all.push_back({std::move(what), std::move(signals), shows});
    };

    add("nothing", {}, {});

    // The alarm word: each index alone. The map by meaning: four points each of low flow,
    // thermal trip, low pressure, pressure sensor, temperature sensor and TPB draining; the
    // sensor, time setup and leakage alarms; the database's own alarms (panel link, memory,
    // test) and the unused indexes show on no coil.
    struct Family {
        const char* name;
        unsigned firstIndex;
        int firstCoil;
    };
    const Family families[] = {
        {"low flow", 5, 8},          {"thermal trip", 17, 12},       {"low pressure", 9, 16},
        {"pressure sensor", 21, 29}, {"temperature sensor", 25, 33},
    };
    for (const Family& f : families)
        for (int p = 1; p <= 4; ++p)
            add(std::string(f.name) + " alarm at point " + std::to_string(p),
                {{ZEZ_USER_GET_ALARM_STATES_ACK, alarmWord(f.firstIndex + unsigned(p - 1))}},
                {{coil(f.firstCoil + p - 1), "1"}});
    for (int p = 1; p <= 2; ++p)
        add("TPB " + std::to_string(p) + " draining",
            {{ZEZ_USER_GET_ALARM_STATES_ACK, alarmWord(30 + unsigned(p - 1))}},
            {{coil(37 + p), "1"}});
    const struct {
        const char* name;
        unsigned index;
        int coil; // -1: none
    } singles[] = {
        {"time setup", 0, 25},        {"panel link", 1, -1},           {"unused index 2", 2, -1},
        {"unused index 3", 3, -1},    {"memory fragmentation", 4, -1}, {"pH sensor", 13, 26},
        {"turbidity sensor", 14, 27}, {"PAH sensor", 15, 28},          {"leakage", 16, 37},
        {"test alarm", 29, -1},
    };
    for (const auto& s : singles) {
        Map shows;
        if (s.coil >= 0)
            shows[coil(s.coil)] = "1";
        add(std::string(s.name) + " alarm", {{ZEZ_USER_GET_ALARM_STATES_ACK, alarmWord(s.index)}},
            shows);
    }
    // TPB 3 and 4 lie beyond the word: their own events, or the list of active alarms.
    add("TPB 3 draining set", {{ZEZ_EVENT, eventCodeVar(0x403000be)}},
        {{coil(40), "1"}, {coil(6), "1"}, {reg(27), entry(0x3be)}});
    add("TPB 4 draining set", {{ZEZ_EVENT, eventCodeVar(0x403000c0)}},
        {{coil(41), "1"}, {coil(6), "1"}, {reg(27), entry(0x3c0)}});
    add("TPB 3 draining in the active list",
        {{ZEZ_USER_CURRENT_ALARM_EVENTS, activeListVar({0x403000be})}}, {{coil(40), "1"}});
    add("TPB 4 draining in the active list",
        {{ZEZ_USER_CURRENT_ALARM_EVENTS, activeListVar({0x403000c0})}}, {{coil(41), "1"}});
    add("an event of an alarm within the word sets no coil of its own",
        {{ZEZ_EVENT, eventCodeVar(0x40300084)}}, {{coil(6), "1"}, {reg(27), entry(0x384)}});

    // The warning word: index 0 (the database's test warning) and bits above 4 show nowhere.
    for (int p = 1; p <= 4; ++p)
        add("high temperature warning at point " + std::to_string(p),
            {{ZEZ_USER_GET_WARNING_STATES_ACK, Var(1 << p)}}, {{coil(19 + p), "1"}});
    add("test warning", {{ZEZ_USER_GET_WARNING_STATES_ACK, Var(1)}}, {});
    add("warning bit 5", {{ZEZ_USER_GET_WARNING_STATES_ACK, Var(1 << 5)}}, {});

    // Events: the flags and the three lists.
    add("alarm set", {{ZEZ_EVENT, eventVar(EventMsg::AlarmSet, 0x84)}},
        {{coil(6), "1"}, {reg(27), entry(0x384)}});
    add("alarm cleared", {{ZEZ_EVENT, eventVar(EventMsg::AlarmCleared, 0x85)}},
        {{reg(27), entry(0x485)}});
    add("warning set", {{ZEZ_EVENT, eventVar(EventMsg::WarningSet, 0x12)}},
        {{coil(7), "1"}, {reg(37), entry(0x112)}});
    add("warning cleared", {{ZEZ_EVENT, eventVar(EventMsg::WarningCleared, 0x13)}},
        {{reg(37), entry(0x213)}});
    add("notification", {{ZEZ_EVENT, eventVar(EventMsg::Notification, 0x7)}},
        {{reg(47), entry(0x007)}});
    add("engineering event", {{ZEZ_EVENT, eventVar(EventMsg::Engineering, 0x9)}}, {});
    add("two alarm events, newest first",
        {{ZEZ_EVENT, eventVar(EventMsg::AlarmSet, 0x84)},
         {ZEZ_EVENT, eventVar(EventMsg::AlarmCleared, 0x85)}},
        {{reg(27), entry(0x485)}, {reg(28), entry(0x384)}});

    // The controller's mode.
    add("standby", {{ZEZ_USER_STATE_CHANGED, Var(0)}}, {{coil(1), "1"}, {reg(60), "0"}});
    for (int m : {1, 2})
        add("mode " + std::to_string(m), {{ZEZ_USER_STATE_CHANGED, Var(m)}},
            {{coil(0), "1"}, {reg(60), "2"}});
    for (int m : {3, 5, 6})
        add("mode " + std::to_string(m), {{ZEZ_USER_STATE_CHANGED, Var(m)}},
            {{coil(0), "1"}, {reg(60), std::to_string(m)}});
    add("mode 4", {{ZEZ_USER_STATE_CHANGED, Var(4)}}, {{coil(0), "1"}});
    add("mode 7 keeps the mode", {{ZEZ_USER_STATE_CHANGED, Var(7)}}, {{coil(0), "1"}});
    add("mode acknowledged", {{ZEZ_USER_STATE_ACK, Var(3)}}, {{coil(0), "1"}, {reg(60), "3"}});
    add("the change into standby clears the values and the points",
        {{SPE_ZEZ_CONCENTRATION_AVG, measured<Concentration>(MT::CONC_PAH, 3.0f)},
         {SPE_ZEZ_PRESSURE, measured<Pressure>(MT::PRESSURE_SP2, 7.0f)},
         {SPE_ZEZ_TEMPERATURE, measured<Temperature>(MT::TEMPERATURE_SP3, 8.0f)},
         {SPE_ZEZ_TPA_AVG_READY, Var(2)},
         {ZEZ_USER_STATE_CHANGED, Var(0)}},
        {{coil(1), "1"}, {reg(60), "0"}});

    // The point whose averages came last.
    for (int p = 1; p <= 4; ++p)
        add("averages of point " + std::to_string(p), {{SPE_ZEZ_TPA_AVG_READY, Var(p)}},
            {{coil(1 + p), "1"}});
    add("averages of point 0", {{SPE_ZEZ_TPA_AVG_READY, Var(0)}}, {});
    add("averages of point 5", {{SPE_ZEZ_TPA_AVG_READY, Var(5)}}, {});

    // The values, each with a value of its own.
    const std::pair<MT::Kind_t, int> concentrations[] = {{MT::CONC_PAH, 0},
                                                         {MT::CONC_TURBIDITY, 2},
                                                         {MT::CONC_PH, 4},
                                                         {MT::CONC_RAW_PAH, 8},
                                                         {MT::CONC_PAH_PHE, 64}};
    for (auto [kind, address] : concentrations)
        add("concentration for register " + std::to_string(address),
            {{SPE_ZEZ_CONCENTRATION_AVG, measured<Concentration>(kind, 1.5f + float(address))}},
            {{reg(address), number(1.5f + float(address))}});
    add("concentration without a value",
        {{SPE_ZEZ_CONCENTRATION_AVG,
          measured<Concentration>(MT::CONC_PH, std::numeric_limits<float>::quiet_NaN())}},
        {{reg(4), "-1"}});
    add("water temperature",
        {{SPE_ZEZ_TEMPERATURE_AVG, measured<Temperature>(MT::TEMPERATURE_HVR, 21.5f)}},
        {{reg(6), "21.5"}});
    add("live water temperature is not shown",
        {{SPE_ZEZ_TEMPERATURE, measured<Temperature>(MT::TEMPERATURE_HVR, 21.5f)}}, {});
    add("average of a point's temperature is not shown",
        {{SPE_ZEZ_TEMPERATURE_AVG, measured<Temperature>(MT::TEMPERATURE_SP1, 21.5f)}}, {});
    for (int p = 1; p <= 4; ++p) {
        add("pressure of point " + std::to_string(p),
            {{SPE_ZEZ_PRESSURE,
              measured<Pressure>(MT::Kind_t(MT::PRESSURE_SP1 + p - 1), 100.0f + float(p))}},
            {{reg(8 + 2 * p), number(100.0f + float(p))}});
        add("temperature of point " + std::to_string(p),
            {{SPE_ZEZ_TEMPERATURE,
              measured<Temperature>(MT::Kind_t(MT::TEMPERATURE_SP1 + p - 1), 10.0f + float(p))}},
            {{reg(16 + 2 * p), number(10.0f + float(p))}});
    }
    add("board temperature",
        {{SPE_ZEZ_TEMPERATURE, measured<Temperature>(MT::TEMPERATURE_BOARD, 41.25f)}},
        {{reg(26), "41.25"}});

    // Parameters.
    const std::pair<short, int> texts[] = {
        {1600, 1000}, {1610, 1050}, {1620, 1100}, {1630, 1150}, {1650, 1200}};
    for (auto [id, start] : texts)
        add("text parameter " + std::to_string(id),
            {{ZEZ_USER_PAR_CURRENT, parameter(id, Var("T" + std::to_string(id)))}},
            {{text(start), "T" + std::to_string(id)}});
    add("text parameter 1640 is not shown",
        {{ZEZ_USER_PAR_CURRENT, parameter(1640, Var(std::string("T1640")))}}, {});
    add("local control", {{ZEZ_USER_PAR_CURRENT, parameter(611, Var(true))}}, {{coil(42), "1"}});
    add("PAH range 0-50", {{ZEZ_USER_PAR_CURRENT, parameter(5000, Var(std::string("0-50")))}},
        {{reg(62), "0"}});
    add("PAH range 0-5000", {{ZEZ_USER_PAR_CURRENT, parameter(5000, Var(std::string("0-5000")))}},
        {{reg(62), "2"}});
    add("PAH range of another text",
        {{ZEZ_USER_PAR_CURRENT, parameter(5000, Var(std::string("0-5")))}}, {});
    return all;
}

class CoilRegisterMapTest : public ModBusTest {
protected:
    // A modbusd that has been told nothing yet.
    void restart() {
        TearDown();
        SetUp();
    }

    // Every coil and register of the map as one client reads it.
    Map readMap(RawClient& c) {
        Map m;
        const Bytes coils = c.transact(hex("00 01 00 00 00 06 11 01 00 00 00 2b"));
        if (coils.size() == 15) {
            for (int k = 0; k < Coils; ++k)
                m[coil(k)] = (coils[9 + k / 8] >> (k % 8)) & 1 ? "1" : "0";
        }
        for (int a : FloatAddresses) {
            const Bytes r = c.transact(readRequest(a, 2));
            m[reg(a)] = r.size() == 13 ? number(floatAt(r, 9)) : answerText(r);
        }
        for (int start : ListStarts) {
            const Bytes r = c.transact(readRequest(start, 10));
            for (int i = 0; i < 10; ++i)
                m[reg(start + i)] = r.size() == 29 ? entry(u16At(r, 9 + 2 * i)) : answerText(r);
        }
        for (int a : {60, 62}) {
            const Bytes r = c.transact(readRequest(a, 1));
            m[reg(a)] = r.size() == 11 ? std::to_string(u16At(r, 9)) : answerText(r);
        }
        for (int start : TextStarts) {
            const Bytes r = c.transact(readRequest(start, 50));
            if (r.size() != 109) {
                m[text(start)] = answerText(r);
                continue;
            }
            std::string s;
            std::size_t i = 9;
            for (; i < r.size() && r[i] != 0; ++i)
                s += static_cast<char>(r[i]);
            for (; i < r.size(); ++i)
                if (r[i] != 0) {
                    s += " (and bytes after its end)";
                    break;
                }
            m[text(start)] = s;
        }
        m[reg(10006)] = answerText(c.transact(readRequest(10006, 2)));
        m[reg(10008)] = answerText(c.transact(readRequest(10008, 1)));
        return m;
    }

private:
    static Bytes readRequest(int address, int quantity) {
        return {0x00,
                0x02,
                0x00,
                0x00,
                0x00,
                0x06,
                0x11,
                0x03,
                static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address),
                static_cast<std::uint8_t>(quantity >> 8),
                static_cast<std::uint8_t>(quantity)};
    }
    static unsigned u16At(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
    static float floatAt(const Bytes& b, std::size_t at) {
        const std::uint32_t bits = (std::uint32_t(u16At(b, at)) << 16) | u16At(b, at + 2);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // An exception reply as "exception N"; anything else as its bytes.
    static std::string answerText(const Bytes& r) {
        if (r.size() == 9 && (r[7] & 0x80) != 0)
            return "exception " + std::to_string(r[8]);
        return "reply " + toHexText(r);
    }
};

// Holds what the programs write to standard error for one scope: each fresh modbusd logs
// the reads of the extract's registers without an extract.
class QuietStderr {
public:
    QuietStderr() { testing::internal::CaptureStderr(); }
    ~QuietStderr() { testing::internal::GetCapturedStderr(); }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

TEST_F(CoilRegisterMapTest, EachStimulusAloneLandsWhereTheMapSaysAndNowhereElse) {
    const QuietStderr quiet;
    const std::vector<Case> all = cases();
    bool first = true;
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        if (!first)
            restart();
        first = false;
        ASSERT_FALSE(HasFatalFailure());
        ValueStore& s = mb->store();
        for (const auto& [id, value] : c.signals)
            ASSERT_TRUE(controller->send(id, value)) << getName(id);
        // The flow switch shows on no coil or register: once it is in the store, everything
        // sent before it on the same link has been handled.
        feed(SPE_ZEZ_FLOW_SWITCH, Var(true), [&] { return s.getFlowSwitch(); });
        RawClient client(port());
        ASSERT_TRUE(client.ok());
        Map want = initialMap();
        for (const auto& [item, value] : c.shows) {
            ASSERT_EQ(want.count(item), 1u) << item << " is not in the map";
            want[item] = value;
        }
        const std::string wrong = differences(readMap(client), want);
        EXPECT_TRUE(wrong.empty()) << c.what << ":\n" << wrong;
    }
}

} // namespace

} // namespace coil_register_map_test
