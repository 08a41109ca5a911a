#pragma once

// A fixture for widgets that show the alarm, warning and maintenance states: the states are
// set in the parameter model and taken by the alarm/warning stub's tick, as on the panel.

#include "ModelRecords.h"
#include "panelui/AlarmWarningStub.h"
#include "panelui/Graphics.h"
#include "panelui/LcpEventLog.h"
#include "panelui/ParamData.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace alarmstates {

using paneltest::rec;

class ModelStates : public ::testing::Test {
protected:
    static constexpr int kWarning = 162;
    static constexpr int kAlarm = 163;
    static constexpr int kMaintenance = 164;

    void SetUp() override {
        Graphics::restoreInitialState();
        reset();
    }
    void TearDown() override {
        reset();
        for (int number : added)
            LcpEventLog::removeActiveEvent(number);
    }
    static void reset() {
        for (int id : {kWarning, kAlarm, kMaintenance}) {
            rec(id).active = 0;
            rec(id).list.clear();
        }
        LcpEventLog::clear();
        LcpEventLog::initialize();
        AlarmWarningStub::getInstance().initialize();
    }
    // number 0 clears the state.
    static void set(int id, int number) {
        rec(id).active = number != 0 ? 1 : 0;
        rec(id).list.clear();
        if (number != 0)
            rec(id).list = {number};
        AlarmWarningStub::getInstance().tick();
    }
    // An active event with its short text, as the event log holds it.
    void activeEvent(int number, int type, const std::string& shortText) {
        added.push_back(number);
        LcpEvent e(number, type, 0);
        e.setShortText(shortText);
        LcpEventLog::removeActiveEvent(number);
        LcpEventLog::addActiveEvent(e);
    }

private:
    std::vector<int> added;
};

} // namespace alarmstates
