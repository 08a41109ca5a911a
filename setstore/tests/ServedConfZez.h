#pragma once

// A configuration database started with init as controld starts it, for the tests of its
// start-up, requests and setups: the process's fake device below the sysroot, the settings,
// backup and factory directories below it, plain signallers as the three links, a timer pool
// ticked by hand for the save timers, the hooks of FakeConfHelper, and a record of every
// broadcast parameter signal.
//
// The settings directories come from environment variables that are read once per process, so
// they are exported on the first use, before any path is resolved; each test empties them.

#include "FakeConfHelper.h"

#include "basis/Connection.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/Signaller.h"
#include "basis/Thread.h"
#include "basis/Timer.h"
#include "setstore/ConfZez.h"
#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

// The fake device of this process, with ZEL_SETTINGS_DIR and ZEL_FACTORY_DIR below it. The
// backup directory keeps its default, which the sysroot moves below it too.
inline const sim::FakeDevice& servedDevice() {
    static const sim::FakeDevice& device = []() -> const sim::FakeDevice& {
        const sim::FakeDevice& d = sim::FakeDevice::process();
        setenv("ZEL_SETTINGS_DIR", d.path("/settings").c_str(), 1);
        setenv("ZEL_FACTORY_DIR", d.path("/factory").c_str(), 1);
        return d;
    }();
    return device;
}

// One broadcast parameter signal as a peer would receive it.
struct Broadcast {
    unsigned short signal;
    short id;
    Var value;
    std::string thread; // the thread that emitted it
};

// Records ZEZ_USER_PAR_USER, ZEZ_USER_PAR_CURRENT and ZEZ_USER_PAR_FACTORY of a database.
class BroadcastRecorder {
public:
    void listenTo(Signaller& db) {
        for (unsigned short signal : {Signal::ZEZ_USER_PAR_USER, Signal::ZEZ_USER_PAR_CURRENT,
                                      Signal::ZEZ_USER_PAR_FACTORY}) {
            db.bind(std::make_shared<DirectConnection>(
                signal, [this](Var value, unsigned short id) { note(id, value); }));
        }
    }

    std::vector<Broadcast> taken() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Broadcast> out;
        out.swap(mSeen);
        return out;
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen.size();
    }

private:
    void note(unsigned short signal, const Var& value) {
        ParameterValueRecord record;
        const bool ok =
            ParameterValueRecord::parse(value, record) == ParameterValueRecord::Status::Ok;
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back(
            Broadcast{signal, ok ? record.id : short(-1), record.value, Thread::currentName()});
    }

    std::mutex mMutex;
    std::vector<Broadcast> mSeen;
};

class ServedConfZezTest : public ::testing::Test {
protected:
    void SetUp() override {
        const sim::FakeDevice& d = servedDevice();
        d.populate();
        for (const char* dir : {"/settings", "/factory", "/mnt/sysdata/zelsettings"}) {
            const std::string full = d.path(dir);
            sim::removeTree(full);
            sim::makeDirs(full);
        }
        d.removeFile("/etc/systemd/network/eth0.network");
        db = std::make_unique<ConfZez>(&pool);
    }

    void TearDown() override {
        if (db && db->task->isStarted())
            db->task->quit();
        db.reset();
    }

    // init as controld calls it; `withPanel` false passes no panel link.
    void start(bool withPanel = true) {
        db->init(serviceTool, withPanel ? panel : nullptr, signalProcessor, &hooks);
        broadcasts.listenTo(*db);
    }

    // Returns once the configuration task has handled everything queued before.
    void flush() {
        db->task->invokeAsync([](Var, unsigned short) {},
                              Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }

    // One request from a link, handled when this returns.
    void request(Signaller& link, unsigned short signal, const Var& value = Var()) {
        link.__signal(signal, value);
        flush();
    }

    // Ticks the save timers' pool by `ms` (in 50 ms ticks) and lets the task run what fired.
    void advanceMs(int ms) {
        for (int i = 0; i < ms / static_cast<int>(TimerPool::TickMs); ++i)
            pool.handleWakeUp();
        flush();
    }

    static const sim::FakeDevice& device() { return servedDevice(); }
    static std::string settingsPath(const std::string& name) {
        return device().path("/settings/" + name);
    }
    static std::string backupPath(const std::string& name) {
        return device().path("/mnt/sysdata/zelsettings/" + name);
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    static void writeFile(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    static std::string readFile(const std::string& path) { return sim::readWholeFile(path); }
    // A settings file as a set reads it.
    static Var storedValue(const std::string& path, const std::string& key) {
        Dictionary file;
        file.load(path);
        return file.get(key);
    }

    // A ParameterValueRecord as the links carry it.
    static Var record(short id, const Var& value) {
        return ParameterValueRecord(id, value).toVar();
    }

    TimerPool pool; // never started: advanceMs ticks it
    FakeConfHelper hooks;
    std::shared_ptr<Signaller> serviceTool = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> panel = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> signalProcessor = std::make_shared<Signaller>();
    std::unique_ptr<ConfZez> db;
    BroadcastRecorder broadcasts;
};

// The same, started as controld starts it, with the start's hook calls and tool calls forgotten.
class StartedConfZezTest : public ServedConfZezTest {
protected:
    void SetUp() override {
        ServedConfZezTest::SetUp();
        start();
        hooks.clearCalls();
        device().clearToolCalls();
    }
};
