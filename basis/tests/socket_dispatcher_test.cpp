#include "basis/SocketDispatcher.h"

#include "basis/Event.h"
#include "socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace socket_dispatcher_test {

namespace {

using namespace sockettest;

using testwait::Gate;

struct Pipe {
    Pipe() {
        if (pipe(fds) != 0)
            std::abort();
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    // The dispatcher closes what it unregisters.
    int release(int i) {
        int const fd = fds[i];
        fds[i] = -1;
        return fd;
    }
    int fds[2];
};

bool isOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

double cpuMs(Thread& thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(static_cast<pthread_t>(thread.id()), &clock) != 0)
        return -1;
    timespec used;
    clock_gettime(clock, &used);
    return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
}

// Reads one byte of a readable pipe and counts the call.
std::function<int(int)> counting(std::atomic<int>& calls, std::atomic<int>* lastFd = nullptr) {
    return [&calls, lastFd](int fd) {
        char c;
        if (::read(fd, &c, 1) == 1) {
            if (lastFd)
                *lastFd = fd;
            ++calls;
        }
        return 0;
    };
}

TEST(SocketDispatcher, EventsAndCallbacksRunOnTheDispatcherThread) {
    auto dispatcher = std::make_shared<SocketDispatcher>();
    EXPECT_EQ(dispatcher->name(), "SocketDispatcher");

    std::atomic<bool> onThread{false};
    dispatcher->invokeAsync(
        [&](Var, unsigned short) { onThread = Thread::getCurrent() == dispatcher.get(); },
        Task::AsyncWaitDone);
    EXPECT_TRUE(onThread);

    Pipe p;
    std::atomic<int> calls{0};
    std::atomic<bool> callbackOnThread{false};
    ASSERT_TRUE(dispatcher->registerDispatch(
        p.fds[0],
        [&](int fd) {
            callbackOnThread = Thread::getCurrent() == dispatcher.get();
            char c;
            if (::read(fd, &c, 1) == 1)
                ++calls;
            return 0;
        },
        POLLIN));
    ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    EXPECT_TRUE(eventually([&] { return calls == 1; }));
    EXPECT_TRUE(callbackOnThread);

    // Registered from a callback of its own thread: in the table at once, polled next pass.
    Pipe q;
    std::atomic<int> qCalls{0};
    std::atomic<bool> inTable{false};
    int const qRead = q.release(0);
    dispatcher->invokeAsync(
        [&](Var, unsigned short) {
            dispatcher->registerDispatch(qRead, counting(qCalls), POLLIN);
            inTable = dispatcher->isRegistered(qRead);
        },
        Task::AsyncWaitDone);
    EXPECT_TRUE(inTable);
    ASSERT_EQ(::write(q.fds[1], "y", 1), 1);
    EXPECT_TRUE(eventually([&] { return qCalls == 1; }));

    // Unregistering closes the descriptor; one never registered is left alone.
    int const pRead = p.release(0);
    dispatcher->unregisterDispatch(pRead);
    EXPECT_FALSE(isOpenDescriptor(pRead));
    Pipe never;
    dispatcher->unregisterDispatch(never.fds[0]);
    EXPECT_TRUE(isOpenDescriptor(never.fds[0]));
}

TEST(SocketDispatcher, RefusesDescriptorsOutsideItsTable) {
    auto dispatcher = std::make_shared<SocketDispatcher>();
    struct Case {
        int fd;
        bool fits;
    } const cases[] = {{-1, false}, {0, true}, {99, true}, {100, false}, {1000, false}};
    for (auto const& c : cases) {
        EXPECT_EQ(dispatcher->canAccept(c.fd), c.fits) << c.fd;
        if (!c.fits) {
            EXPECT_FALSE(dispatcher->registerDispatch(
                c.fd, [](int) { return 0; }, POLLIN))
                << c.fd;
        }
    }
}

// Written for a real fault: descriptor 0 must be usable like any other, and empty entries
// must never be polled as descriptor 0.
TEST(SocketDispatcher, DescriptorZeroIsADescriptorLikeAnyOther) {
    int const savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    Pipe p;
    ASSERT_EQ(dup2(p.fds[0], 0), 0);
    {
        auto dispatcher = std::make_shared<SocketDispatcher>();
        std::atomic<int> calls{0};
        std::atomic<int> lastFd{-1};
        ASSERT_TRUE(dispatcher->registerDispatch(0, counting(calls, &lastFd), POLLIN));
        ASSERT_EQ(::write(p.fds[1], "z", 1), 1);
        EXPECT_TRUE(eventually([&] { return calls == 1; }));
        EXPECT_EQ(lastFd, 0);
        dispatcher->unregisterDispatch(0); // closes descriptor 0
    }
    ASSERT_EQ(dup2(savedStdin, 0), 0);
    ::close(savedStdin);
}

// Written for a real fault: with descriptor 0 closed (as under CI), entries that counted as
// empty by holding 0 made poll() report POLLNVAL at once, and the dispatcher spun at full load.
TEST(SocketDispatcher, IdleDispatcherWithDescriptorZeroClosedUsesNoProcessor) {
    int const savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    auto dispatcher = std::make_shared<SocketDispatcher>();
    Pipe p;
    int const high = fcntl(p.fds[0], F_DUPFD, 60); // leaves empty entries below it
    ASSERT_GE(high, 60);
    std::atomic<int> calls{0};
    ASSERT_TRUE(dispatcher->registerDispatch(high, counting(calls), POLLIN));
    ::close(0);

    syncWith(*dispatcher);
    double const before = cpuMs(*dispatcher);
    ASSERT_GE(before, 0);
    // A measurement window, not an ordering: an idle dispatcher sleeps in poll() throughout.
    ::poll(nullptr, 0, 300);
    double const used = cpuMs(*dispatcher) - before;
    EXPECT_LT(used, 30.0) << "the dispatcher thread ran " << used << " ms of 300 ms";
    EXPECT_EQ(calls, 0);

    ASSERT_EQ(::write(p.fds[1], "w", 1), 1);
    EXPECT_TRUE(eventually([&] { return calls == 1; }));
    dispatcher.reset();
    ASSERT_EQ(dup2(savedStdin, 0), 0);
    ::close(savedStdin);
}

TEST(SocketDispatcher, CallbackThatUnregistersAHigherDescriptorKeepsItFromBeingCalled) {
    auto dispatcher = std::make_shared<SocketDispatcher>();
    Pipe low;
    Pipe high;
    int const lowRead = low.release(0);
    int const highRead = fcntl(high.fds[0], F_DUPFD, lowRead + 1);
    ASSERT_GT(highRead, lowRead);
    // Both readable before they are polled, so that one pass sees both.
    ASSERT_EQ(::write(low.fds[1], "a", 1), 1);
    ASSERT_EQ(::write(high.fds[1], "b", 1), 1);

    std::atomic<bool> lowCalled{false};
    std::atomic<bool> highCalled{false};
    dispatcher->invokeAsync(
        [&](Var, unsigned short) {
            dispatcher->registerDispatch(
                lowRead,
                [&](int) {
                    dispatcher->unregisterDispatch(highRead);
                    dispatcher->unregisterDispatch(lowRead);
                    lowCalled = true;
                    return 0;
                },
                POLLIN);
            dispatcher->registerDispatch(
                highRead,
                [&](int) {
                    highCalled = true;
                    return 0;
                },
                POLLIN);
        },
        Task::AsyncWaitDone);
    EXPECT_TRUE(eventually([&] { return lowCalled.load(); }));
    syncWith(*dispatcher);
    EXPECT_FALSE(highCalled);
    EXPECT_FALSE(isOpenDescriptor(highRead));
}

// A subclass whose thread uses what the subclass's constructor built: the thread starts only
// when the subclass starts it, and the subclass quits it before its own parts go.
class LateStarted : public SocketDispatcher {
public:
    LateStarted() : SocketDispatcher(DeferStart{}) {
        label = "whole";
        start();
    }
    ~LateStarted() override { quit(); }
    virtual const std::string& name() const { return label; }

private:
    std::string label;
};

TEST(SocketDispatcher, ASubclassStartsTheThreadOnceItIsWhole) {
    auto dispatcher = std::make_shared<LateStarted>();
    std::string seen;
    bool onThread = false;
    dispatcher->invokeAsync(
        [&](Var, unsigned short) {
            seen = dispatcher->name();
            onThread = dispatcher->onDispatcherThread();
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
    EXPECT_EQ(seen, "whole");
    EXPECT_TRUE(onThread);
    dispatcher.reset(); // quits before its parts go
}

TEST(SocketDispatcher, QuitEndsTheLoopAndLaterPostsAreRefused) {
    auto dispatcher = std::make_shared<SocketDispatcher>();
    std::atomic<int> ran{0};
    dispatcher->invokeAsync([&](Var, unsigned short) { ++ran; }, Task::AsyncBlockingPost);
    dispatcher->quit();
    EXPECT_EQ(ran, 1); // queued before the quit event
    EXPECT_FALSE(
        dispatcher->post(new InvokeEvent([&](Var, unsigned short) { ++ran; }, true), false));
    dispatcher.reset(); // returns without hanging
    EXPECT_EQ(ran, 1);
}

// Fault: with 100 or more descriptors open, the wake-up pipe's read end did not fit the tables
// and the dispatcher was made all the same: it never ran an event, and an invocation that
// waited for one (or quit()) hung. It fails where it is made now, with nothing left open.
TEST(SocketDispatcher, MadeWith120DescriptorsOpenItFailsWhereItIsMade) {
    // 0 to 119 taken, then the lowest free number given back: the pipe would get it and the
    // next one.
    std::vector<int> held;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        held.push_back(fd);
        if (fd >= 120)
            break;
    }
    ASSERT_GE(held.back(), 120);
    const int lowestFree = held.back();
    ::close(lowestFree);
    held.pop_back();
    std::string what;
    try {
        std::unique_ptr<SocketDispatcher> made(new SocketDispatcher);
        // Such a dispatcher never wakes: waiting for it, or its destructor's quit(), would hang.
        ADD_FAILURE() << "made with its wake-up descriptor at " << lowestFree;
        (void)made.release();
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    EXPECT_NE(what.find("does not fit"), std::string::npos) << what;
    const int next = ::dup(0);
    EXPECT_EQ(next, lowestFree) << "the failed attempt left a descriptor open";
    if (next >= 0)
        ::close(next);
    for (int fd : held)
        ::close(fd);
    // With the descriptors back, a dispatcher runs as ever.
    auto dispatcher = std::make_shared<SocketDispatcher>();
    std::atomic<bool> ran{false};
    dispatcher->invokeAsync([&](Var, unsigned short) { ran = true; },
                            Task::AsyncBlockingPost | Task::AsyncWaitDone);
    EXPECT_TRUE(ran);
}

// Written for a real fault: a poster must never block on a full wake-up pipe.
TEST(SocketDispatcher, FullWakeupPipeNeverBlocksAPoster) {
    auto dispatcher = std::make_shared<SocketDispatcher>();
    Gate gate;
    dispatcher->invokeAsync([&](Var, unsigned short) { gate.pass(); }, Task::AsyncBlockingPost);
    ASSERT_TRUE(gate.waitArrived());

    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> posterDone{false};
    std::thread poster([&] {
        // More bytes than any pipe holds.
        for (int i = 0; i < 66000; ++i) {
            auto* event = new InvokeEvent([&](Var, unsigned short) { ++ran; }, true);
            if (dispatcher->post(event, false))
                ++accepted;
        }
        posterDone = true;
    });
    bool const finished = eventually([&] { return posterDone.load(); }, 30s);
    gate.open();
    poster.join();
    ASSERT_TRUE(finished) << "a poster blocked on the wake-up pipe";
    EXPECT_GT(accepted, 0);
    EXPECT_TRUE(eventually([&] { return ran == accepted; }));
}

} // namespace

namespace {

// Written for a real fault: a descriptor that reported only POLLHUP (a pipe whose writer has
// gone), only POLLERR, or POLLNVAL (closed behind the dispatcher's back) made poll() return at
// once for ever, and the dispatcher thread spun at full load.
TEST(SocketDispatcher, HangUpErrorAndClosedDescriptorsDoNotMakeItSpin) {
    auto dispatcher = std::make_shared<SocketDispatcher>();

    // A hang-up whose callback reads the end and unregisters itself.
    Pipe ended;
    int const endedFd = ended.release(0);
    std::atomic<int> endedCalls{0};
    std::atomic<int> endedRead{-2};
    ASSERT_TRUE(dispatcher->registerDispatch(
        endedFd,
        [&, d = dispatcher.get()](int fd) {
            char c;
            endedRead = static_cast<int>(::read(fd, &c, 1));
            ++endedCalls;
            d->unregisterDispatch(fd);
            return 0;
        },
        POLLIN));
    // A hang-up and an error whose callbacks ignore them: called once, then unregistered.
    Pipe ignored;
    int const ignoredFd = ignored.release(0);
    std::atomic<int> ignoredCalls{0};
    ASSERT_TRUE(dispatcher->registerDispatch(
        ignoredFd, [&](int) { return ++ignoredCalls, 0; }, POLLIN));
    Pipe broken;
    int const brokenFd = broken.release(1); // a write end whose reader has gone: POLLERR
    std::atomic<int> brokenCalls{0};
    ASSERT_TRUE(dispatcher->registerDispatch(
        brokenFd, [&](int) { return ++brokenCalls, 0; }, POLLIN));
    // A descriptor closed behind the dispatcher's back.
    Pipe stolen;
    int const stolenFd = stolen.release(0);
    std::atomic<int> stolenCalls{0};
    ASSERT_TRUE(dispatcher->registerDispatch(
        stolenFd, [&](int) { return ++stolenCalls, 0; }, POLLIN));

    ::close(ended.release(1));
    ::close(ignored.release(1));
    ::close(broken.release(0));
    ::close(stolenFd);

    syncWith(*dispatcher);
    double const before = cpuMs(*dispatcher);
    ASSERT_GE(before, 0);
    // A measurement window, not an ordering: once each descriptor has been dealt with, the
    // dispatcher sleeps in poll() throughout.
    ::poll(nullptr, 0, 1000);
    double const used = cpuMs(*dispatcher) - before;
    EXPECT_LT(used, 100.0) << "the dispatcher thread ran " << used << " ms of 1000 ms";

    EXPECT_EQ(endedCalls, 1);
    EXPECT_EQ(endedRead, 0); // it read the end of the stream
    EXPECT_EQ(ignoredCalls, 1);
    EXPECT_EQ(brokenCalls, 1);
    EXPECT_EQ(stolenCalls, 0);
    EXPECT_FALSE(isOpenDescriptor(ignoredFd)); // unregistered, so closed
    EXPECT_FALSE(isOpenDescriptor(brokenFd));

    // The dispatcher still serves a live descriptor.
    Pipe live;
    std::atomic<int> liveCalls{0};
    ASSERT_TRUE(dispatcher->registerDispatch(live.release(0), counting(liveCalls), POLLIN));
    ASSERT_EQ(::write(live.fds[1], "x", 1), 1);
    EXPECT_TRUE(eventually([&] { return liveCalls == 1; }));
}

} // namespace

} // namespace socket_dispatcher_test
