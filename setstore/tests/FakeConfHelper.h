#pragma once

// A stand-in for controld's configuration hooks, as far as the configuration database relies
// on them: the setup filter, an upgrade of older settings files and hooks that do nothing but
// are recorded, so a test can see when they ran.
//
// What it imitates: the setup filter refuses the sample-point enables and pressure types, the
// water-sensor calibration values, the sensor enables and the sample-point types (5200, 5201,
// 5210, 5211, 5220, 5221, 5230, 5231, 5300, 5310, 5320, 5330, 5340, 5350, 5360 to 5364) and
// lets every other id through. The upgrade takes a set below version 13 to 13 the way the
// product's last step does: the four sample-point types become 0 and the version 13, with one
// line per change through ConfZez::PrintMsg. What it leaves out: the upgrade steps to 7 and 8
// (serial number and timing values) and their boot-environment write.
//
// Threads: the hooks run on the configuration task, on init's thread and on the thread of a
// setup; the record is guarded by its own mutex.

#include "setstore/ConfDb.h"
#include "setstore/ConfZez.h"
#include "setstore/ConfZezHelper.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeConfHelper : public ConfZezHelper {
public:
    // What the upgrade answers after it changed a set (a host may change values and still
    // report no change).
    bool reportsUpgrade = true;

    // The recorded hook calls, oldest first ("DbsLoaded", "Upgrade(<path>)",
    // "StartActivation(110,130)", ...). The setup filter is not recorded.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }
    // The recorded calls whose text begins with `prefix`.
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& call : calls()) {
            if (call.compare(0, prefix.size(), prefix) == 0)
                out.push_back(call);
        }
        return out;
    }

    // The product's filter of saved setups.
    static bool travelsInSetup(short id) {
        static const short kept[] = {5200, 5201, 5210, 5211, 5220, 5221, 5230, 5231, 5300, 5310,
                                     5320, 5330, 5340, 5350, 5360, 5361, 5362, 5363, 5364};
        return std::find(std::begin(kept), std::end(kept), id) == std::end(kept);
    }

    void WhenDbsLoaded(std::shared_ptr<ConfDb>, std::shared_ptr<ConfDb>,
                       std::shared_ptr<ConfDb>) override {
        note("DbsLoaded");
    }

    bool WhenConfigurationUpgrade(std::shared_ptr<ConfDb> set, FILE* log,
                                  const char* name) override {
        note(std::string("Upgrade(") + name + ")");
        if (set->getVersion() >= 13)
            return false;
        ConfZez::PrintMsg(log, "Needs to upgrade DB %s to version 13\n", name);
        for (short id : {ConfDb::InfoSamplePoint1Type, ConfDb::InfoSamplePoint2Type,
                         ConfDb::InfoSamplePoint3Type, ConfDb::InfoSamplePoint4Type}) {
            ConfZez::PrintMsg(log, "Changing ConfDb::%s to 0 (TPA)", set->getName(id).c_str());
            set->setValue(id, Var(0));
        }
        set->set(Dictionary::VersionKey, Var(13));
        return reportsUpgrade;
    }

    void WhenCopyFactoryActive(std::map<std::string, std::string>&) override {
        note("CopyFactoryActive");
    }

    void WhenStartActivation(const List<short>& ids) override {
        std::string text = "StartActivation(";
        for (size_t i = 0; i < ids.size(); ++i)
            text += (i > 0 ? "," : "") + std::to_string(ids[i]);
        note(text + ")");
    }

    void WhenLoadExternalParams(std::shared_ptr<ConfDb>,
                                std::map<std::string, std::string>&) override {
        note("LoadExternalParams");
    }

    bool WhenSaveSetupSetting(short id) override { return travelsInSetup(id); }
    bool WhenRestoreSetupSetting(short id) override { return travelsInSetup(id); }

    void WhenStartActivating() override { note("StartActivating"); }
    void WhenActivating(short id) override { note("Activating(" + std::to_string(id) + ")"); }
    void WhenEndActivating() override { note("EndActivating"); }

private:
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};
