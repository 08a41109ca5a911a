// The status screen's read-out lines: the four setups and their stepping, the line values with
// their one-tick cache, the line texts by data type, the value history per line, and the setups
// changed from the panel application's thread while the panel steps them.

#include "ModelRecords.h"
#include "panelui/ParamData.h"
#include "panelui/ReadOut.h"
#include "panelui/ReadOutLog.h"
#include "panelui/ReadOutSetup.h"

#include "Utf16Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Requests = std::vector<std::pair<int, int>>;
using Ids = std::vector<int>;

using paneltest::rec;

class ReadOutLines : public ::testing::Test {
protected:
    void SetUp() override {
        model.requestHandler = [this](int code, int value) {
            sent.emplace_back(code, value);
            return 0;
        };
        model.init();
        model.init();
        savedMode = ParamData::mode;
        ParamData::mode = 1;
        setup->setReadOutSetup(0);
        model.initReadoutSetup();
        model.setReadOutActive(156); // the status read-outs of setup 0 are shown
        stub->clearCache();
        sent.clear();
    }
    void TearDown() override {
        ParamData::mode = savedMode;
        setup->setReadOutSetup(0);
        model.initReadoutSetup();
        stub->clearCache();
        model.requestHandler = [](int, int) { return 0; };
    }

    // The ParameterIDs stored in the seven line parameters.
    static Ids lineParameters() {
        Ids ids;
        for (int line = 0; line < ReadOut::kLineCount; ++line)
            ids.push_back(rec(ReadOut::kFirstLineParameter + line).intValue);
        return ids;
    }

    static void show(int line, int id) { rec(ReadOut::kFirstLineParameter + line).intValue = id; }

    std::string text(int line, unsigned max = 64) {
        unsigned short out[80];
        out[0] = 'x';
        out[1] = 0;
        stub->getReadOutString(line, out, max);
        return narrow(out);
    }

    ParamData& model = ParamData::getInstance();
    ReadOutSetup* setup = ReadOutSetup::getInstance();
    ReadOutStub* stub = ReadOutStub::getInstance();
    Requests sent;
    int savedMode = 0;
};

TEST_F(ReadOutLines, InitialisationCopiesTheCurrentSetupIntoTheLines) {
    EXPECT_EQ(lineParameters(), (Ids{124, 124, 124, 129, 126, 127, 128}));
    EXPECT_EQ(ReadOut::getInstance(), stub);
    EXPECT_EQ(stub->getReadOutId(0), 0); // 124 is no read-out
    EXPECT_EQ(stub->getReadOutId(3), 129);

    // Setup contents do not survive a new initialisation; the current setup does.
    setup->setReadOutSetup(2);
    setup->setCurrentSetupParameter(4, 138);
    model.initReadoutSetup();
    EXPECT_EQ(setup->getCurrentSetup(), 2);
    EXPECT_EQ(lineParameters(), (Ids{124, 124, 124, 134, 135, 136, 137}));
}

TEST_F(ReadOutLines, SteppingWrapsAndWritesTheMainLinesAndTheShownSet) {
    setup->setPreviousReadOutSetup();
    EXPECT_EQ(setup->getCurrentSetup(), 3);
    EXPECT_EQ(lineParameters(), (Ids{124, 124, 124, 138, 124, 124, 124}));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), std::make_pair(159, 1));
    sent.clear();

    setup->setNextReadOutSetup();
    EXPECT_EQ(setup->getCurrentSetup(), 0);
    EXPECT_EQ(lineParameters(), (Ids{124, 124, 124, 129, 126, 127, 128}));
    EXPECT_EQ(sent, (Requests{{159, 0}, {156, 1}}));
    sent.clear();

    setup->setNextReadOutSetup();
    EXPECT_EQ(lineParameters(), (Ids{124, 124, 124, 130, 131, 132, 133}));
    EXPECT_EQ(sent, (Requests{{156, 0}, {157, 1}}));

    // Lines 0-2 belong to the top strip: a setup change leaves them alone.
    show(0, 142);
    setup->setNextReadOutSetup();
    EXPECT_EQ(lineParameters(), (Ids{142, 124, 124, 134, 135, 136, 137}));
}

TEST_F(ReadOutLines, OnlySetupsZeroToThreeAreSelectedOrWritten) {
    for (int bad : {4, -1})
        setup->setReadOutSetup(bad);
    EXPECT_EQ(setup->getCurrentSetup(), 0);
    EXPECT_TRUE(sent.empty()); // selecting alone writes no line

    setup->setReadOutSetupParameter(4, 3, 138);
    setup->setReadOutSetupParameter(0, 7, 138);
    EXPECT_EQ(lineParameters(), (Ids{124, 124, 124, 129, 126, 127, 128}));

    // The PAH display switch: setup 0, line 3, shown at once.
    setup->setReadOutSetupParameter(0, 3, 125);
    EXPECT_EQ(setup->getCurrentSetupParameter(3), 125);
    EXPECT_EQ(lineParameters()[3], 125);
    // Another setup's contents are stored, the shown lines stay.
    setup->setReadOutSetupParameter(1, 4, 138);
    EXPECT_EQ(lineParameters()[4], 126);
    setup->setNextReadOutSetup();
    EXPECT_EQ(lineParameters()[4], 138);
    setup->resetSetup();
    EXPECT_EQ(setup->getCurrentSetupParameter(4), 131);
}

TEST_F(ReadOutLines, ValueIsReadOncePerTick) {
    show(5, 127);
    rec(127).floatValue = 7.31f;
    EXPECT_EQ(stub->getReadOutValue(5), 7);
    rec(127).floatValue = 8.9f;
    EXPECT_EQ(stub->getReadOutValue(5), 7); // same tick: the cached value
    show(6, 127);
    EXPECT_EQ(stub->getReadOutValue(6), 7); // the cache is per parameter, not per line
    stub->clearCache();
    EXPECT_EQ(stub->getReadOutValue(5), 8);
    EXPECT_EQ(stub->getReadOutId(5), 127); // reading leaves the line's parameter as it is

    ParamData::mode = 0; // standby: the read-outs have no value
    stub->clearCache();
    EXPECT_EQ(stub->getReadOutValue(5), -1);

    for (int none : {124, 0, 145, 173}) {
        show(5, none);
        EXPECT_EQ(stub->getReadOutValue(5), 0) << none;
        EXPECT_EQ(text(5), "") << none;
    }
}

TEST_F(ReadOutLines, LineTextsByDataType) {
    struct Case {
        int line;
        int id;
        float value;
        unsigned max;
        const char* shown;
    };
    rec(143).text = "Sensor Software Update";
    rec(142).intValue = 0x8302; // sensing, last value an average of sample point 3
    const Case cases[] = {
        {3, 127, 7.31f, 64, "pH\t7.3\t "},
        {3, 127, -1.0f, 64, "pH\t-:-\t "}, // measuring: "no value" stays missing
        {3, 127, -0.5f, 64, "pH\t0.0\t "}, // measuring: another negative value reads as 0
        {0, 127, 7.31f, 64, "pH\t7.3\t "}, // the top strip reads the same line
        {3, 127, 7.31f, 5, "pH\t7"},       // cut to the caller's buffer
        {3, 142, 0.0f, 64, "Sample Point 3 Average"},
        {3, 142, 0.0f, 7, "Sample"},
        {3, 143, 0.0f, 64, " \tSensor Software Update\t"},
        {3, 140, 0.0f, 64, ""}, // time of day: its bytes have no text on a read-out line
        {3, 124, 0.0f, 64, ""},
    };
    for (const Case& c : cases) {
        show(c.line, c.id);
        rec(c.id).floatValue = c.value;
        stub->clearCache();
        EXPECT_EQ(text(c.line, c.max), c.shown) << "line " << c.line << " id " << c.id;
    }
    ParamData::mode = 0; // standby: no value
    show(4, 127);
    rec(127).floatValue = 7.31f;
    EXPECT_EQ(text(4), "pH\t-:-\t ");
    show(4, 130); // a sample point's temperature while the point is disabled
    EXPECT_EQ(text(4), "\tN/A  -:-\t\xb0"
                       "C");
}

TEST_F(ReadOutLines, DateLineIsFramedByItsMarks) {
    Parameter& date = rec(139);
    const std::uint32_t savedType = date.dataType;
    const std::string savedText = date.text;
    date.dataType = 0;
    date.text = "16.12.2026";
    show(2, 139);
    EXPECT_EQ(text(2), "T;16.12.2026;");
    EXPECT_EQ(text(2, 5), "T;16");
    EXPECT_EQ(text(2, 1), "");
    date.dataType = savedType;
    date.text = savedText;
}

TEST_F(ReadOutLines, HistoryFollowsTheLinesParameters) {
    ReadOutLog::initialize();
    ReadOutLog::updateContents();
    EXPECT_EQ(ReadOutLog::getParamId(0), 0U);
    EXPECT_EQ(ReadOutLog::getParamId(3), 129U);
    EXPECT_EQ(ReadOutLog::getParamId(5), 127U);

    for (int i = 1; i <= 129; ++i) {
        rec(127).floatValue = static_cast<float>(i);
        stub->clearCache();
        ReadOutLog::update();
    }
    const ReadOutLog::Log& ph = ReadOutLog::getLog(5);
    EXPECT_EQ(ph.count, 128);
    EXPECT_EQ(ph.index, 1);
    EXPECT_EQ(ph.samples[0], 129U); // the 129th sample took the first one's place
    EXPECT_EQ(ph.samples[1], 2U);
    EXPECT_EQ(ph.samples[127], 128U);
    EXPECT_EQ(ReadOutLog::getLog(0).count, 0); // no parameter: no samples

    ParamData::mode = 0;
    stub->clearCache();
    ReadOutLog::update();
    EXPECT_EQ(ph.samples[1], 0xFFFFFFFFU); // no value (-1) is kept as it came

    show(5, 128);
    ReadOutLog::updateContents();
    EXPECT_EQ(ReadOutLog::getParamId(5), 128U);
    EXPECT_EQ(ph.count, 0);
    EXPECT_EQ(ph.index, 0);
    EXPECT_EQ(ReadOutLog::getLog(4).count, 128); // unchanged lines keep their history
    EXPECT_EQ(ReadOutLog::getLog(7).count, 0);
    ReadOutLog::initialize();
}

TEST_F(ReadOutLines, SetupsChangedFromTheApplicationWhileThePanelStepsThem) {
    std::atomic<int> requests{0};
    model.requestHandler = [&requests](int, int) {
        requests.fetch_add(1, std::memory_order_relaxed);
        return 0;
    };
    std::atomic<bool> stop{false};
    std::thread application([&] {
        for (int i = 0; i < 300 && !stop.load(); ++i) {
            setup->setReadOutSetupParameter(0, 3, i % 2 == 0 ? 125 : 129);
            if (i % 50 == 0)
                model.initReadoutSetup();
        }
    });
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0)
            setup->setPreviousReadOutSetup();
        else
            setup->setNextReadOutSetup();
        EXPECT_GE(setup->getCurrentSetupParameter(3), 125);
    }
    stop = true;
    application.join();
    const int line3 = setup->getCurrentSetupParameter(3);
    EXPECT_TRUE(line3 >= 125 && line3 <= 138) << line3;
    EXPECT_GT(requests.load(), 0);
}

} // namespace
