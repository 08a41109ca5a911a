#include "basis/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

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

} // namespace thread_test
