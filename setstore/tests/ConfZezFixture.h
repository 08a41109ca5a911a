#pragma once

// Shared by the configuration database tests: hooks that record their calls, a ConfZez whose
// hook object is set without init, and a fixture that gives every test the process's fake
// device (fresh files, empty tool log) and settings files below the sysroot.

#include "setstore/ConfZez.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

class RecordingHooks : public ConfZezHelper {
public:
    explicit RecordingHooks(const sim::FakeDevice& device) : device(device) {}

    // One entry per hook call; the activation hooks also note how many tool calls the fake
    // device had seen, so a test can tell what ran before and after them.
    std::vector<std::string> calls;
    std::vector<size_t> toolCallsSeen;
    std::shared_ptr<ConfDb> loadedSet;
    std::map<std::string, std::string> loadedEnv;

    void WhenDbsLoaded(std::shared_ptr<ConfDb>, std::shared_ptr<ConfDb>,
                       std::shared_ptr<ConfDb>) override {
        note("DbsLoaded");
    }
    bool WhenConfigurationUpgrade(std::shared_ptr<ConfDb>, FILE*, const char*) override {
        note("ConfigurationUpgrade");
        return false;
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
    void WhenLoadExternalParams(std::shared_ptr<ConfDb> set,
                                std::map<std::string, std::string>& env) override {
        note("LoadExternalParams");
        loadedSet = set;
        loadedEnv = env;
    }
    bool WhenSaveSetupSetting(short) override { return true; }
    bool WhenRestoreSetupSetting(short) override { return true; }
    void WhenStartActivating() override { note("StartActivating"); }
    void WhenActivating(short id) override { note("Activating(" + std::to_string(id) + ")"); }
    void WhenEndActivating() override { note("EndActivating"); }

private:
    void note(std::string call) {
        calls.push_back(std::move(call));
        toolCallsSeen.push_back(device.toolCalls().size());
    }
    const sim::FakeDevice& device;
};

// A ConfZez with its hook object in place, as init leaves it.
class HookedConfZez : public ConfZez {
public:
    explicit HookedConfZez(ConfZezHelper* hooks) { mHooks = hooks; }
};

class ConfZezTest : public ::testing::Test {
protected:
    void SetUp() override {
        device().populate();
        snprintf(ConfZez::USER_TXT, ConfZez::PathSize, "%s",
                 device().path("/settings/user.txt").c_str());
        snprintf(ConfZez::CURRENT_TXT, ConfZez::PathSize, "%s",
                 device().path("/settings/current.txt").c_str());
        device().writeFile("/settings/.keep", "");
        device().removeFile("/settings/user.txt");
        device().removeFile("/settings/current.txt");
        device().removeFile("/etc/systemd/network/eth0.network");
    }

    static const sim::FakeDevice& device() { return sim::FakeDevice::process(); }

    // The argument lists of the recorded calls, oldest first.
    static std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> out;
        for (const sim::ToolCall& call : device().toolCalls())
            out.push_back(call.argv);
        return out;
    }

    static std::string unitFile() { return device().readFile("/etc/systemd/network/eth0.network"); }

    RecordingHooks hooks{device()};
    HookedConfZez db{&hooks};
};
