#pragma once

#include "setstore/ConfZez.h"
#include "setstore/ConfZezHelper.h"

#include <cstdio>
#include <memory>

namespace ZEZ_KAR2204 {

// The configuration store of controld: the configuration database with the controller's own
// answers to its hooks. Two decisions are the controller's: which parameters a customer's
// setup carries (the fitted sample points and sensors and the water-sensor calibration stay
// with the instrument), and how settings files of older software are upgraded on loading.
//
// Threads: the upgrade runs inside ConfZez::init on the main thread; the setup filter on the
// thread that saves a setup (the controller's) and, for a restore, on the configuration task.
// The hooks keep no state.
class Configuration : public ConfZez, private ConfZezHelper {
public:
    Configuration();
    // The same with the save and pace timers on `pool`; a pool never started is ticked by hand.
    explicit Configuration(TimerPool* pool);
    ~Configuration() override;

    // The hook object to hand to ConfZez::init.
    ConfZezHelper* hooks() { return this; }

    // Writes the edit and the active set to their files on the configuration task, after
    // every request and timed save queued before and with every write still held back by the
    // pace taken, and returns once written; the timed saves are stopped first. Any thread but the
    // configuration task. Used at stop, so that a change made within the last second is not lost
    // and no save is cut by the exit.
    void saveNow();

    // The setup filter: false for the sample-point, sensor and calibration parameters.
    static bool isSetupSetting(short id);

    // The upgrade steps to versions 7, 8 and 13; true when the set changed.
    bool WhenConfigurationUpgrade(std::shared_ptr<ConfDb> set, FILE* log,
                                  const char* name) override;
    bool WhenSaveSetupSetting(short id) override { return isSetupSetting(id); }
    bool WhenRestoreSetupSetting(short id) override { return isSetupSetting(id); }

private:
    void WhenDbsLoaded(std::shared_ptr<ConfDb>, std::shared_ptr<ConfDb>,
                       std::shared_ptr<ConfDb>) override {}
    void WhenCopyFactoryActive(std::map<std::string, std::string>&) override {}
    void WhenStartActivation(const List<short>&) override {}
    void WhenLoadExternalParams(std::shared_ptr<ConfDb>,
                                std::map<std::string, std::string>&) override {}
    void WhenStartActivating() override {}
    void WhenActivating(short) override {}
    void WhenEndActivating() override {}
};

} // namespace ZEZ_KAR2204
