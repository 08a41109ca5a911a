// The panel's request codes on their own (no socket): code and value in, the signals the link
// forwards to the controller and the dialogue moves out; the calibration messages and answers.

#include "PaneldTestUtil.h"

#include "basis/NetworkData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

using namespace pdtest;
using namespace Signal;

namespace {

using Strings = std::vector<std::string>;

// A signal as "NAME(value)" (an empty value reads 0); calibration records as
// "NAME(step:value)".
std::string sentText(const Sent& s) {
    // The id decides how the payload is read: a calibration message is a packed byte record, the
    // two edit signals carry a parameter record, and every other signal is shown by its plain
    // string conversion.
    std::string value;
    if (s.id == USER_ZEZ_TEMP_CALIBRATION_MESSAGE) {
        ByteBuf buf = s.value.toByteBufType();
        ByteStream stream(&buf);
        // The step comes first as four raw bytes in host order and the value follows as serialized
        // NetworkData, so the two reads must keep this order. The record lambda in
        // CalibrationAnswersFromController writes the same layout.
        std::int32_t step = 0;
        stream.read(reinterpret_cast<char*>(&step), sizeof step);
        NetworkData wire(0, 0, nullptr);
        stream >> wire;
        const Var v(wire);
        value = std::to_string(step) + ":";
        // The value read as its step's type; a step without a value shows nothing.
        char b[48] = "";
        // A conversion that throws does so while the snprintf argument is still being evaluated,
        // so nothing has been written to b and the text ends after the colon, as in "8:".
        try {
            // The word "double" sets steps 8 and 9 apart from the float steps. Both print with %g,
            // so without it a value of 7 would look the same whichever type was read.
            if (step == 8 || step == 9)
                std::snprintf(b, sizeof b, "double %g", v.toDoubleType());
            else if (step == 10 || step == 16 || step == 22)
                std::snprintf(b, sizeof b, "%s", v.toBoolType() ? "True" : "False");
            else if (step == 15 || step == 18 || step == 19)
                std::snprintf(b, sizeof b, "%g", v.toFloatType());
        } catch (const std::exception&) {
        }
        // Steps outside the three groups leave b empty, so step 5 gives "5:" whatever value
        // travels with it.
        value += b;
    } else if (s.id == USER_ZEZ_DB_SET_EDIT || s.id == USER_ZEZ_DB_SET_EDIT_AND_ACTIVE) {
        // Edit records read as id=value, for example "5300=1.25", so an expected string checks
        // both the parameter and what is written to it.
        value = recordText(s.value);
    } else {
        value = s.value.toStringType();
    }
    return Signal::getName(s.id) + "(" + value + ")";
}

// Drives the link directly through lcpLibRequest and compares two recordings: the signals in sent
// and the calls made on the fake model. Tests that don't call ready() run with the link as
// startLink() leaves it.
class RequestDispatch : public LinkTest {
protected:
    void SetUp() override {
        startLink();
        // The sysroot folder can outlive the test that made it, so the stick is removed here.
        // Tests start without one and create it themselves when they need it; removing a missing
        // path is not an error.
        std::filesystem::remove_all(sim::SysRoot::get()("/media/usbhd-sda1"));
    }

    // Brings the link to LinkReady with request 166 followed by a state update of 0, then drops
    // what that recorded. A failed ASSERT returns only from this helper, not from the test that
    // called it.
    void ready() {
        link->lcpLibRequest(166, 0);
        link->updateState(Var(0));
        ASSERT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
        clear();
    }
    // The tests compare complete lists, so anything left over from an earlier request would show
    // up as an extra entry in the next comparison.
    void clear() {
        model->clear();
        sent.clear();
    }
    // Keeps the order of sending, so the comparisons check sequence as well as content.
    Strings signals() {
        Strings out;
        for (const Sent& s : sent.all())
            out.push_back(sentText(s));
        return out;
    }

};

TEST_F(RequestDispatch, CodesInReadyState) {
    // One request with the full list of signals and model calls it must cause. Two empty lists
    // mean that the request has to pass without any effect.
    struct Case {
        int code, value;
        Strings signals;
        Strings calls;
    };
    const Case cases[] = {
        // Outside the range, and codes that do not act.
        {14, 1, {}, {}},
        {300, 1, {}, {}},
        {100, 1, {}, {}},
        {15, 93, {"USER_ZEZ_RESET_ALARMS(0)"}, {}},
        {15, 1, {}, {"setParameterValid(15)"}},
        {24, 0, {"USER_ZEZ_DB_GET_ACTIVE(1600)"}, {}},
        {27, 0, {"USER_ZEZ_DB_GET_ACTIVE(1650)"}, {}},
        {24, 1, {}, {}},
        {30, 95, {}, {"setParameterValid(30)", "showAccessRefused()"}}, // locked
        {30, 1, {}, {"setParameterValid(30)"}},
        {36, 119, {"USER_ZEZ_START_VERIFICATION_MODE(0)"}, {}},
        {36, 120, {"USER_ZEZ_STOP_MEASURING(0)"}, {}},
        {36, 0, {}, {"setParameterValid(36)"}},
        {142, 2, {"USER_ZEZ_START_MEASURING(0)"}, {}},
        {142, 0, {"USER_ZEZ_STOP_MEASURING(0)"}, {}},
        {148,
         0,
         {"USER_ZEZ_DB_GET_ACTIVE(110)", "USER_ZEZ_DB_GET_ACTIVE(170)",
          "USER_ZEZ_DB_GET_ACTIVE(136)", "USER_ZEZ_DB_GET_ACTIVE(137)",
          "USER_ZEZ_DB_GET_ACTIVE(138)"},
         {}},
        {151, 1, {"USER_ZEZ_REBOOT(0)"}, {}},
        {151, 0, {}, {}},
        {155, 0, {"USER_ZEZ_DB_GET_ACTIVE(1700)"}, {}},
        {156, 0, {"LCP_ZEZ_SUBSCRIBE_CONC(False)", "LCP_ZEZ_SUBSCRIBE_TEMP(False)"}, {}},
        {156, 1, {"LCP_ZEZ_SUBSCRIBE_TEMP(True)", "LCP_ZEZ_SUBSCRIBE_CONC(True)"}, {}},
        {158, 3, {"LCP_ZEZ_SUBSCRIBE_PRESS(True)"}, {}},
        {160, 1, {"USER_ZEZ_GET_WARNING_STATES(0)", "USER_ZEZ_GET_ALARM_STATES(0)"}, {}},
        {167, 0, {"USER_ZEZ_DB_GET_ACTIVE(610)"}, {}},
        {169, 0, {"USER_ZEZ_DB_GET_ACTIVE(5020)"}, {}},
        {239, 1, {"LCP_ZEZ_CONNECTION_STATUS(1)"}, {}},
        // Without a stick every USB dialogue steps on, then shows the storage-media message.
        {31,
         97,
         {},
         {"setNextChoice(31)", "setParameterValid(31)", "setLastChoice(31)",
          "setParameterValid(31)"}},
        {33, 99, {}, {}},
        {31, 99, {}, {"setFirstChoice(31)", "setParameterValid(31)"}},
        {40, 101, {}, {"setNextChoice(40)", "setParameterValid(40)"}},
        {32, 102, {}, {"setLastChoice(32)", "setParameterValid(32)"}},
        {32, 100, {}, {"setNextChoice(32)", "setParameterValid(32)"}},
        {32, 1, {}, {}},
    };
    // Code 148 sends its five reads only on a ready link, so the table can't run from the state
    // SetUp leaves.
    ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
        clear();
        // The return value is 0 for every row, including codes out of range and values that do
        // nothing, so it can't be used to tell whether a request acted.
        EXPECT_EQ(link->lcpLibRequest(c.code, c.value), 0);
        EXPECT_EQ(signals(), c.signals);
        EXPECT_EQ(model->calls(), c.calls);
        // The rows share one link, so each must leave it ready for the next. A request that starts
        // an edit, such as 167 with 78, moves it to LinkEditSent and therefore has no place in
        // this table.
        EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    }
}

TEST_F(RequestDispatch, LanNeedsReadyLinkSetsDoNot) {
    link->lcpLibRequest(166, 0); // link state 1
    clear();
    // On a ready link the same request sends five USER_ZEZ_DB_GET_ACTIVE signals; here it must
    // send none.
    link->lcpLibRequest(148, 0);
    EXPECT_TRUE(signals().empty());

    link->lcpLibRequest(167, 78);
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent);
    // Only the first call is checked: the panel has to be set busy before anything else happens to
    // the model.
    EXPECT_EQ(model->calls().front(), "setBusy(true)");
    EXPECT_EQ(signals(), Strings{"USER_ZEZ_DB_SET_EDIT(610=True)"});
}

// A reset refused on a locked panel showed the user nothing and left no trace: the panel is
// asked to show the refusal, and the refusal, the request and the answer are logged.
TEST_F(RequestDispatch, PasswordResetOnlyWhenUnlocked) {
    testing::internal::CaptureStderr();
    // levelA has not been raised yet, so the request meets a locked panel.
    link->lcpLibRequest(30, 95);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(signals().empty());
    EXPECT_EQ(model->calls(), (Strings{"setParameterValid(30)", "showAccessRefused()"}));
    EXPECT_NE(err.find("password refused"), std::string::npos) << err;

    clear();
    model->levelA = 100;
    testing::internal::CaptureStderr();
    link->lcpLibRequest(30, 95);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(signals(), Strings{"USER_ZEZ_RESET_PASSWORD(0)"});
    EXPECT_TRUE(model->calls().empty()); // pending until the answer
    EXPECT_NE(err.find("sent to the controller"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    // Stands in for the controller's answer by calling the handler directly. Only this call, not
    // the request before it, may produce passwordReset().
    link->onPasswordReset(Var(Var::CharType));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(model->calls(), Strings{"passwordReset()"});
    EXPECT_NE(err.find("has carried out the reset"), std::string::npos) << err;
}

// Written for a fault: after one reset the leaf kept "Password has been reset" and OK on it
// did nothing until paneld restarted. OK on the done text brings the prompt back, and the next
// OK resets again.
TEST_F(RequestDispatch, PasswordResetCanBeAskedForAgain) {
    model->levelA = 100;
    // The capture only keeps the log lines out of the test output; the text is fetched at the end
    // and dropped.
    testing::internal::CaptureStderr();
    // The second round passes only if value 96 really returned the dialogue to a state from which
    // 95 sends the reset again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        clear();
        link->lcpLibRequest(30, 95);
        EXPECT_EQ(signals(), Strings{"USER_ZEZ_RESET_PASSWORD(0)"});
        link->onPasswordReset(Var(Var::CharType));
        clear();
        link->lcpLibRequest(30, 96); // OK on "Password has been reset"
        EXPECT_TRUE(signals().empty());
        EXPECT_EQ(model->calls(), Strings{"passwordSet()"}); // the prompt, valid
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(RequestDispatch, UsbDialoguesWithStick) {
    sim::SysRoot::get().makeDir("/media/usbhd-sda1");
    link->lcpLibRequest(31, 97);
    // With the stick present the dialogue takes one step and the signal goes out. Without it the
    // same request adds setLastChoice(31) and a second setParameterValid(31), and sends nothing.
    EXPECT_EQ(signals(), Strings{"LCP_ZEZ_CREATE_DIAGNOSTICS(0)"});
    EXPECT_EQ(model->calls(), (Strings{"setNextChoice(31)", "setParameterValid(31)"}));

    // A restore needs the setup file, as a regular file.
    clear();
    // A folder carrying the setup file's name exists as a path but is not a regular file, so the
    // restore must be refused just as if it were missing.
    sim::SysRoot::get().makeDir("/media/usbhd-sda1/Customized.txt");
    link->lcpLibRequest(34, 105);
    EXPECT_TRUE(signals().empty());
    EXPECT_EQ(model->calls().back(), "setParameterValid(34)");
    // A refused request makes its first step and then the closing one, so index 2 is where
    // setLastChoice stands, after the first setParameterValid.
    EXPECT_EQ(model->calls().at(2), "setLastChoice(34)");
    // The folder has to go before a file of the same name can be written in its place.
    std::filesystem::remove(sim::SysRoot::get()("/media/usbhd-sda1/Customized.txt"));
    sim::SysRoot::get().writeFile("/media/usbhd-sda1/Customized.txt", "x");
    clear();
    link->lcpLibRequest(34, 105);
    EXPECT_EQ(signals(), Strings{"LCP_ZEZ_RESTORESETUP(0)"});
}

TEST_F(RequestDispatch, DatesAndMeasurementLog) {
    model->setDate(139, 1700000000);
    model->setDate(141, 1700000500);
    link->lcpLibRequest(139, 1);
    EXPECT_EQ(signals(), Strings{"USER_ZEZ_SET_DATETIME(1700000000)"});
    EXPECT_EQ(model->calls(), Strings{"takeDateSeconds(139)"});

    // A start date of 0 goes out as the current time; with no stick both dates still go.
    clear();
    // The clock is read on both sides of the request, so the substituted time must lie between the
    // two readings, however slowly the test runs.
    const auto before = std::time(nullptr);
    link->lcpLibRequest(44, 107);
    const auto after = std::time(nullptr);
    const auto all = sent.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, LCP_ZEZ_START_MEASUREMENTINFO_DATE);
    EXPECT_GE(all[0].value.toInt32Type(), before);
    EXPECT_LE(all[0].value.toInt32Type(), after);
    EXPECT_EQ(sentText(all[1]), "LCP_ZEZ_END_MEASUREMENTINFO_DATE(1700000500)");

    sim::SysRoot::get().makeDir("/media/usbhd-sda1");
    clear();
    link->lcpLibRequest(44, 107);
    // Only the ids are compared, since the start date is again the current time. The save signal
    // must come after both dates.
    EXPECT_EQ(sent.ids(), (std::vector<unsigned short>{LCP_ZEZ_START_MEASUREMENTINFO_DATE,
                                                       LCP_ZEZ_END_MEASUREMENTINFO_DATE,
                                                       LCP_ZEZ_SAVEMEASUREMENTLOG}));
}

TEST_F(RequestDispatch, CalibrationRequests) {
    // Code 59 with value 1 sends this number as the step 15 record, hence "15:4.5" below.
    model->setFloat(59, 4.5f);
    struct Case {
        int code, value;
        Strings signals;
    };
    const Case cases[] = {
        {48, 114, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(8:double 7)"}},
        {48, 1, {}},
        {37, 112, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(5:)"}},
        {39, 112, {}},
        {38, 111, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(12:)"}},
        {59, 1, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(15:4.5)"}},
        {59, 0, {}},
        {61,
         87,
         {"USER_ZEZ_DB_SET_EDIT_AND_ACTIVE(5300=1.25)",
          "USER_ZEZ_TEMP_CALIBRATION_MESSAGE(16:True)"}},
        {61, 88, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(16:False)"}},
        {70,
         87,
         {"USER_ZEZ_DB_SET_EDIT_AND_ACTIVE(5320=2.5)", "USER_ZEZ_DB_SET_EDIT_AND_ACTIVE(5330=-0.5)",
          "USER_ZEZ_TEMP_CALIBRATION_MESSAGE(22:True)"}},
        {54, 89, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(10:)"}},
        {65, 114, {}},
        {147, 0, {"USER_ZEZ_TEMP_CALIBRATION_MESSAGE(25:)"}},
    };
    // The link is not brought to ready first, so these requests must go out without it. Model
    // calls are not compared in this loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
        clear();
        link->lcpLibRequest(c.code, c.value);
        EXPECT_EQ(signals(), c.signals);
    }
    // The confirm with another choice leaves the step pending; OK ends cancelability first.
    clear();
    link->lcpLibRequest(54, 89);
    EXPECT_TRUE(model->calls().empty());
    // The table covers the signal sent for value 89; here the point is that the model stays
    // untouched until 87 arrives.
    link->lcpLibRequest(54, 87);
    EXPECT_EQ(model->calls(),
              (Strings{"paramDataSetCalibrationCancelable(false)", "setParameterValid(54)"}));
}

TEST_F(RequestDispatch, RequestsReachTheController) {
    FakeController controller;
    LcpAppIfConfig config;
    config.model = model;
    config.retries = 100;
    auto linked = std::make_shared<LcpAppIf>(config);
    linked->init();
    ASSERT_TRUE(controller.waitPeer());

    model->setDate(139, 1234567);
    linked->lcpLibRequest(142, 1);
    linked->lcpLibRequest(139, 1);
    linked->lcpLibRequest(48, 114);
    linked->lcpLibRequest(151, 1);
    // The reboot is requested last, so its arrival is the cue to compare. The earlier three must
    // already be there, in the order they were requested.
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_REBOOT, 1));
    Strings got;
    // What the link sends on its own when it connects is not looked at.
    for (const Sent& s : controller.received.all())
        if (s.id == USER_ZEZ_START_MEASURING || s.id == USER_ZEZ_SET_DATETIME ||
            s.id == USER_ZEZ_TEMP_CALIBRATION_MESSAGE || s.id == USER_ZEZ_REBOOT)
            got.push_back(sentText(s));
    EXPECT_EQ(got,
              (Strings{"USER_ZEZ_START_MEASURING(0)", "USER_ZEZ_SET_DATETIME(1234567)",
                       "USER_ZEZ_TEMP_CALIBRATION_MESSAGE(8:double 7)", "USER_ZEZ_REBOOT(0)"}));
    linked->shutdown();
}

TEST_F(RequestDispatch, CalibrationAnswersFromController) {
    // The answers arrive as the signal processor builds them, through the controller link.
    FakeController controller;
    LcpAppIfConfig config;
    config.model = model;
    config.retries = 100;
    auto linked = std::make_shared<LcpAppIf>(config);
    linked->init();
    ASSERT_TRUE(controller.waitPeer());

    // Builds an answer in the layout sentText reads: the raw step, then the value in its network
    // form. The stream is flushed before buf is wrapped in the Var, so the record is complete.
    auto record = [](int step, const Var& value) {
        ByteBuf buf(250);
        ByteStream stream(&buf);
        const std::int32_t raw = step;
        stream.write(reinterpret_cast<const char*>(&raw), sizeof raw);
        stream << value.toNetType();
        stream.flush();
        return Var(buf);
    };
    struct Case {
        int step;
        Var value;
        std::string call; // empty: none
    };
    // For steps 16 and 22 the bool picks the exit text: true gives 115 and false gives 116. Steps
    // 11 and 24 lead to a fixed one without any value.
    const Case cases[] = {
        {5, Var(Var::CharType), "phCalibrationStarted()"},
        {11, Var(Var::CharType), "phCalibrationExit(116)"},
        {13, Var(0.75f), "setTurbCalibrationMeasuredValue(0.75)"},
        {16, Var(false), "turbCalibrationExit(116)"},
        {16, Var(true), "turbCalibrationExit(115)"},
        {24, Var(Var::CharType), "turbCalibrationExit(117)"},
        {14, Var(Var::CharType), ""},
        {19, Var(3.0f), "pahReferenceReceived()"},
        {21, Var(-0.25f), "pahOffsetReceived(-0.25)"},
        {22, Var(true), "pahCalibrationExit(115)"},
    };
    // Drops the calls made while connecting, so that only the answers below count.
    model->clear();
    Strings expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(controller.send(ZEZ_USER_TEMP_CALIBRATION_RESPONSE, record(c.step, c.value)));
        if (!c.call.empty())
            expected.push_back(c.call);
    }
    // Leaves out model calls unrelated to calibration. The missing first letter lets the search
    // match "Calibration" and "calibration" alike, and names starting with "pah" are taken as
    // well, since pahOffsetReceived contains neither.
    auto calibrationCalls = [&] {
        Strings got;
        for (const std::string& c : model->calls())
            if (c.find("alibration") != std::string::npos || c.find("pah") == 0)
                got.push_back(c);
        return got;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The answers are handled asynchronously, so the test polls until nine calls are in, one for
    // each row except step 14. A call wrongly caused by step 14 would sit among them and break the
    // comparison; on a timeout the comparison shows what did arrive.
    while (calibrationCalls().size() < expected.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(calibrationCalls(), expected);
    linked->shutdown();
}

} // namespace
