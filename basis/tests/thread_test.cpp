#include "basis/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace thread_test {

namespace {

// Records what the registry says about the thread while its body runs.
class ProbeThread : public Thread {
public:
    Thread* seenCurrent = nullptr;
    std::string seenName;
    unsigned long seenId = 0;
    bool seenStarted = false;

protected:
    void run() override {
        seenCurrent = Thread::getCurrent();
        seenName = Thread::currentName();
        seenId = static_cast<unsigned long>(Thread::currentID());
        seenStarted = isStarted();
    }
};

// Body that waits until the test lets it end, so the test can look at a running thread.
class GateThread : public Thread {
public:
    void release() {
        MutexLocker locker(gateLock);
        open = true;
        gate.signal();
    }

protected:
    void run() override {
        MutexLocker locker(gateLock);
        while (!open)
            gate.wait(0);
    }

private:
    Mutex gateLock;
    Cond gate{gateLock};
    bool open = false;
};

bool registered(unsigned long id) {
    MutexLocker locker(Thread::_threadsMutex);
    return Thread::_threads.count(id) != 0;
}

} // namespace

TEST(Thread, MainThreadIsRegisteredAtLoad) {
    Thread* main = Thread::getCurrent();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(Thread::currentName(), "MainThread");
    EXPECT_EQ(main->id(), static_cast<unsigned long>(pthread_self()));
    EXPECT_TRUE(main->isStarted());

    main->setName("controld");
    EXPECT_EQ(Thread::currentName(), "controld");
    main->setName("MainThread");
}

TEST(Thread, StartedThreadKnowsItselfWhileRunning) {
    struct Case {
        const char* name; // null: never named
        const char* expected;
    } cases[] = {{nullptr, ""}, {"Worker", "Worker"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ProbeThread t;
        if (c.name)
            t.setName(c.name);
        EXPECT_EQ(t.id(), 0u);
        t.start();
        EXPECT_NE(t.id(), 0u); // set by the time start() returns
        EXPECT_EQ(t.join(), 0);
        EXPECT_EQ(t.seenCurrent, &t);
        EXPECT_EQ(t.seenName, c.expected);
        EXPECT_EQ(t.seenId, t.id());
        EXPECT_TRUE(t.seenStarted);
        EXPECT_FALSE(t.isStarted());
        EXPECT_FALSE(registered(t.id()));
        EXPECT_EQ(t.name(), c.expected);
    }
}

TEST(Thread, RegistryHoldsRunningThreadsOnly) {
    const size_t before = Thread::lwps().size();
    GateThread a, b;
    a.start();
    b.start();
    EXPECT_TRUE(a.isStarted());
    EXPECT_TRUE(registered(a.id()));
    EXPECT_TRUE(registered(b.id()));
    const std::vector<int> lwps = Thread::lwps();
    EXPECT_EQ(lwps.size(), before + 2);
    EXPECT_TRUE(std::all_of(lwps.begin(), lwps.end(), [](int l) { return l == 0; }));

    a.release();
    b.release();
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    EXPECT_FALSE(registered(a.id()));
    EXPECT_EQ(Thread::lwps().size(), before);
}

// Written for a fault: a body that ends before start() looks at the started flag used to
// leave start() waiting for ever.
TEST(Thread, StartReturnsForBodiesThatEndAtOnce) {
    for (int i = 0; i < 200; ++i) {
        ProbeThread t;
        t.start();
        EXPECT_EQ(t.join(), 0);
    }
}

TEST(Thread, ForeignThreadsAreNotRegistered) {
    Thread* seen = reinterpret_cast<Thread*>(1);
    std::string name;
    std::thread foreign([&] {
        seen = Thread::getCurrent();
        name = Thread::currentName();
    });
    foreign.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(name, "MainThread");
}

TEST(Thread, JoinWithoutThread) {
    ProbeThread t;
    EXPECT_EQ(t.join(), ESRCH); // never started
    t.start();
    EXPECT_EQ(t.join(), 0);
    EXPECT_EQ(t.join(), ESRCH); // already joined
}

namespace {

// The operating system's name of one of this process's threads.
std::string osNameOf(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Body that records its kernel thread id and then waits like GateThread.
class NamedThread : public GateThread {
public:
    std::atomic<pid_t> tid{0};

protected:
    void run() override {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        GateThread::run();
    }
};

} // namespace

// Written for a real fault: every thread of a program carried the program's name, so top -H
// and a debugger could not tell the server thread from a log service.
TEST(Thread, AStartedThreadCarriesItsNameForTheOperatingSystem) {
    NamedThread t;
    t.setName("Alarms and Warnings");
    t.start();
    // The name is set before the body runs.
    while (t.tid.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ("Alarms and Warn", osNameOf(t.tid));
    t.setName("Event Log"); // renamed while it runs
    EXPECT_EQ("Event Log", osNameOf(t.tid));
    t.release();
    t.join();

    // The main thread keeps the program's name.
    const std::string program = osNameOf(static_cast<pid_t>(syscall(SYS_gettid)));
    Thread::getCurrent()->setName("ZEZ-KAR2204 Main");
    EXPECT_EQ(program, osNameOf(static_cast<pid_t>(syscall(SYS_gettid))));
    Thread::getCurrent()->setName("MainThread");
}

TEST(Thread, OsNameFitsFifteenBytes) {
    struct Case {
        const char* name;
        const char* os;
    } cases[] = {
        {"TimerPool", "TimerPool"},
        {"Measurement Log", "Measurement Log"},
        {"ZEZ_KAR2204 :: Controller", "Controller"},
        {"ZEZ :: LCP Proxy Dispatcher", "LCP Proxy Disp"},
        {"ZEZ :: SPE: Skeleton Dispatcher", "SPE: Skele Disp"},
        {"ZEZ :: SysRequestInterface", "SysRequestInter"},
        {"SstInterface Dispatcher", "SstInterfa Disp"},
        {"SST connection 12", "SST connecti 12"},
        {"Alarms and Warnings", "Alarms and Warn"},
        {"SocketDispatcher", "SocketDispatche"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.os, Thread::osName(c.name)) << c.name;
        EXPECT_LE(Thread::osName(c.name).size(), 15u);
    }
}

} // namespace thread_test
