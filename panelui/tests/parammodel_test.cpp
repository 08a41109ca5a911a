// The parameter model: the two-step start and its requests, the table after initialisation,
// lookups by id and number (also out of range and before the start), the value-read rules, the
// valid-flag protocol, the active read-out set and the model's threading.

#include "ModelRecords.h"
#include "panelui/ParamData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace {

using paneltest::rec;
using Requests = std::vector<std::pair<int, int>>;

// The records as the library made them, taken when the program is loaded.
const std::vector<Parameter> constructedRecords = [] {
    std::vector<Parameter> out;
    for (const Parameter* p : param::allRecords())
        out.push_back(*p);
    return out;
}();

// A fresh model over records put back as constructed (values, flags and lists: the records
// are the library's, shared by every test of the process); requests are recorded.
class ParamModel : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<Parameter*>& records = param::allRecords();
        ASSERT_EQ(records.size(), constructedRecords.size());
        for (std::size_t i = 0; i < records.size(); ++i)
            *records[i] = constructedRecords[i];
        paneltest::resetModelState();
        model.requestHandler = [this](int code, int value) {
            sent.emplace_back(code, value);
            return 0;
        };
    }

    void start() {
        model.init();
        model.init();
        sent.clear();
    }

    ParamData model;
    Requests sent;
};

TEST_F(ParamModel, TwoStepStartSendsItsRequestsInOrder) {
    EXPECT_EQ(model.init(), 1);
    EXPECT_EQ(sent, (Requests{{166, 0}}));
    sent.clear();
    EXPECT_EQ(model.init(), 2);
    EXPECT_EQ(sent, (Requests{{160, 1}, {0, 0}, {0, 0}, {156, 1}}));
    sent.clear();
    EXPECT_EQ(model.init(), 2);
    EXPECT_TRUE(sent.empty());
}

TEST_F(ParamModel, TableHoldsEveryRecordInItsSlotAndNoParamElsewhere) {
    EXPECT_EQ(param::allRecords().size(), 87u);
    start();
    ASSERT_EQ(ParamData::paramVtor.size(), 240u);
    for (int id = 0; id < 240; ++id) {
        Parameter* p = param::recordById(static_cast<std::uint32_t>(id));
        Parameter* slot = ParamData::paramVtor[static_cast<size_t>(id)];
        if (p != nullptr)
            EXPECT_EQ(slot, p) << id;
        else
            EXPECT_EQ(slot->id, 124u) << id;
    }
    // Spot checks of the numbers: read-outs first, then the sample points, then raw PAH.
    const std::pair<int, int> numbers[] = {{125, 735}, {129, 739}, {130, 740}, {137, 747},
                                           {138, 748}, {162, 0},   {139, 221}, {37, 621}};
    for (auto [id, number] : numbers)
        EXPECT_EQ(rec(id).number, static_cast<std::uint32_t>(number)) << id;
}

TEST_F(ParamModel, InitialValuesAndChoiceLists) {
    start();
    EXPECT_EQ(rec(168).intValue, 109);
    EXPECT_EQ(rec(168).choices, (std::vector<int>{109, 110}));
    EXPECT_EQ(rec(31).intValue, 100);
    EXPECT_EQ(rec(31).choices.size(), 5u);
    EXPECT_EQ(rec(32).choices.size(), 3u);
    EXPECT_EQ(rec(151).choices, (std::vector<int>{82}));
    EXPECT_EQ(rec(56).intValue, 118);
    for (int id = 125; id <= 129; ++id)
        EXPECT_EQ(rec(id).valid, 0u) << id;
    for (int id = 130; id <= 137; ++id) {
        EXPECT_EQ(rec(id).valid, 1u) << id;
        EXPECT_EQ(rec(id).floatValue, 0.0f) << id;
    }
    EXPECT_EQ(rec(59).decimals, 1);
    EXPECT_FLOAT_EQ(rec(59).max, 1000.0f);
    EXPECT_EQ(rec(14).text.size(), 44u);
    EXPECT_EQ(rec(144).text, "Do not turn sensor off! ");
    EXPECT_EQ(rec(148).text, "0.0.0.0");
    // A second initialisation does not grow the lists.
    model.paramDataInit();
    EXPECT_EQ(rec(31).choices.size(), 5u);
}

// An open parameter screen asked the controller for its value on every tick (20 a second),
// which flooded the controller and every one of its clients: a value is asked for at most
// once a second.
TEST_F(ParamModel, ReadsAskForAValueAtMostOncePerInterval) {
    static std::uint64_t nowMs = 5000;
    auto* const realClock = ParamData::refreshClockMs;
    ParamData::refreshClockMs = [] { return nowMs; };
    start();
    float f = 0;
    for (int tick = 0; tick < 20; ++tick) {
        model.paramDataGetValue(ParameterID(152), &f);
        model.paramDataGetValue(ParameterID(153), &f);
        nowMs += 49;
    }
    EXPECT_EQ(sent, (Requests{{152, 0}, {153, 0}}));
    sent.clear();
    nowMs += 20; // a whole interval since the first reads
    model.paramDataGetValue(ParameterID(152), &f);
    model.paramDataGetValue(ParameterID(152), &f);
    EXPECT_EQ(sent, (Requests{{152, 0}}));
    ParamData::refreshClockMs = realClock;
}

TEST_F(ParamModel, LookupsAreRefusedBeforeTheStartAndOutOfRange) {
    EXPECT_EQ(model.get_PHandle(ParameterID(12)), nullptr);
    EXPECT_EQ(model.get_PHandle(110), nullptr);
    model.setParameterValid(ParameterID(29)); // no table yet: nothing happens
    float f = 7.0f;
    model.paramDataGetValue(ParameterID(125), &f);
    EXPECT_EQ(f, 7.0f);

    start();
    EXPECT_EQ(model.get_PHandle(ParameterID(12))->number, 110u);
    EXPECT_EQ(ParamData::lastParameter->id, 12u);
    EXPECT_EQ(model.get_PHandle(ParameterID(240))->id, 124u); // slot 0, not remembered
    EXPECT_EQ(ParamData::lastParameter->id, 12u);
    EXPECT_EQ(model.get_PHandle(ParameterID(-1)), nullptr);
    model.setParameterValid(ParameterID(1000));
    EXPECT_EQ(model.get_PHandle(621)->id, 37u);
    EXPECT_EQ(model.get_PHandle(999)->id, 37u); // no match keeps the last record
    EXPECT_EQ(model.get_PHandle(0)->id, 124u);
}

TEST_F(ParamModel, ValueReadRules) {
    start();
    rec(125).floatValue = -5.0f;
    float f = 0;
    ParamData::mode = 0;
    model.paramDataGetValue(ParameterID(125), &f);
    EXPECT_EQ(f, -1.0f);
    ParamData::mode = 1;
    model.paramDataGetValue(ParameterID(125), &f);
    EXPECT_EQ(f, 0.0f);
    // A failed sensor's "no value" (-1) stays missing while measuring; other negative values
    // read as 0.
    rec(127).floatValue = -1.0f;
    rec(127).intValue = -1;
    model.paramDataGetValue(ParameterID(127), &f);
    EXPECT_EQ(f, -1.0f);
    int missing = 0;
    model.paramDataGetValue(ParameterID(127), &missing);
    EXPECT_EQ(missing, -1);
    rec(127).floatValue = -0.5f;
    model.paramDataGetValue(ParameterID(127), &f);
    EXPECT_EQ(f, 0.0f);
    rec(131).floatValue = -2.5f;
    model.paramDataGetValue(ParameterID(131), &f);
    EXPECT_EQ(f, -2.5f);
    model.paramDataGetValue(ParameterID(139), &f);
    EXPECT_EQ(f, -3.0f);
    EXPECT_TRUE(sent.empty());

    rec(152).floatValue = 4.5f;
    model.paramDataGetValue(ParameterID(152), &f);
    EXPECT_EQ(f, 4.5f);
    EXPECT_EQ(sent, (Requests{{152, 0}}));
    sent.clear();
    model.setBusy(true);
    model.paramDataGetValue(ParameterID(152), &f);
    EXPECT_EQ(f, -2.0f);
    EXPECT_TRUE(sent.empty());
    model.setBusy(false);

    rec(168).intValue = 110;
    int i = 0;
    model.paramDataGetValue(ParameterID(168), &i);
    EXPECT_EQ(i, 110);
    std::string s;
    model.paramDataGetValue(ParameterID(148), s);
    EXPECT_EQ(s, "0.0.0.0");
}

TEST_F(ParamModel, ValidFlagProtocol) {
    EXPECT_TRUE(model.modifyingParameter(151)); // not ready
    model.init();
    EXPECT_TRUE(model.modifyingParameter(151));
    start();
    EXPECT_FALSE(model.modifyingParameter(29));
    model.paramDataSetValue(ParameterID(29));
    model.paramDataSetValue(ParameterID(29));
    EXPECT_EQ(sent, (Requests{{29, 1}}));
    EXPECT_TRUE(model.modifyingParameter(29));
    model.setParameterValid(ParameterID(29));
    EXPECT_FALSE(model.modifyingParameter(29));
    sent.clear();
    model.paramDataSetValue(ParameterID(31), 97);
    EXPECT_EQ(sent, (Requests{{31, 97}}));
}

TEST_F(ParamModel, ActiveReadOutSetAndConnectionStatus) {
    start();
    model.setReadOutActive(157);
    EXPECT_EQ(sent, (Requests{{156, 0}, {157, 1}}));
    sent.clear();
    model.setReadOutActive(157);
    EXPECT_TRUE(sent.empty());

    model.setConnectionStatus(1);
    model.getConnectionStatus();
    EXPECT_EQ(sent, (Requests{{239, 1}, {239, 1}}));
}

TEST_F(ParamModel, ReadOutLinesAndEventFlags) {
    start();
    model.paramDataSetReadOutParamID(ParameterID(127), 2);
    EXPECT_EQ(model.paramDataGetReadOutParamID(175), 127);
    model.paramDataSetReadOutParamID(ParameterID(0), 6);
    EXPECT_EQ(rec(179).intValue, 124);
    EXPECT_EQ(model.paramDataGetReadOutParamID(179), 0); // None is not a read-out
    EXPECT_EQ(model.paramDataGetReadOutParamID(172), 0);

    EXPECT_FALSE(model.getActive(ParameterID(163)));
    EXPECT_EQ(model.getAlarmWarnId(ParameterID(163)), 0);
    rec(163).list = {41, 43};
    rec(163).active = 1;
    EXPECT_TRUE(model.getActive(ParameterID(163)));
    EXPECT_FALSE(model.getActive(ParameterID(12)));
    EXPECT_EQ(model.getAlarmWarnId(ParameterID(163)), 41);
    EXPECT_EQ(model.getAlarmWarnId(ParameterID(164)), 0);
}

// A link thread delivers values while the panel thread reads and edits them.
TEST_F(ParamModel, ConcurrentWritersAndReaders) {
    start();
    model.requestHandler = [](int, int) { return 0; };
    std::atomic<bool> stop{false};
    std::thread link([&] {
        for (int n = 0; n < 2000; ++n) {
            model.setParameterValid(ParameterID(152));
            model.setBusy(n % 2 == 0);
            model.modifyingParameter(152);
        }
        stop = true;
    });
    float f = 0;
    std::string s;
    while (!stop) {
        model.paramDataGetValue(ParameterID(152), &f);
        model.paramDataGetValue(ParameterID(152), s);
        model.paramDataSetValue(ParameterID(152));
        model.get_PHandle(315);
    }
    link.join();
    model.setBusy(false);
    EXPECT_EQ(model.getState(), 2);
}

} // namespace
