#include "basis/Connection.h"
#include "basis/Event.h"
#include "basis/RequestOrigin.h"
#include "basis/Signal.h"
#include "basis/Signaller.h"
#include "basis/Task.h"

#include "test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace task_test {

namespace {

using Clock = std::chrono::steady_clock;
using Function = std::function<void(Var, unsigned short)>;

using testwait::eventually;

using testwait::Gate;

// A task that exposes its queue state and quits itself when destroyed.
class Worker : public Task {
public:
    explicit Worker(const char* name = "worker") { setName(name); }
    ~Worker() override { quit(); }
    using Task::droppedEvents;
    using Task::hasOverflowed;
    using Task::isOverloaded;
    using Task::queuedEvents;
};

std::shared_ptr<Worker> startedWorker(const char* name = "worker") {
    auto worker = std::make_shared<Worker>(name);
    worker->start();
    return worker;
}

// An invocation that only holds a token, so that the test can see when the event is freed.
Function holding(const std::shared_ptr<int>& token) {
    return [token](Var, unsigned short) {};
}

// Runs f on the task and waits for it; waits for room when the queue is full.
void runOn(Task& task, Function f) {
    task.invokeAsync(f, Task::AsyncWaitDone | Task::AsyncBlockingPost);
}

using testwait::threadState;

} // namespace

TEST(Task, QueuedHandlersRunOnTheTaskThreadInArrivalOrder) {
    auto worker = startedWorker();
    Signaller sender;
    std::vector<std::pair<unsigned short, int>> seen; // touched only on the worker thread
    std::atomic<bool> onWorker{true};
    auto record = [&](Var v, unsigned short id) {
        if (Thread::getCurrent() != worker.get())
            onWorker = false;
        seen.emplace_back(id, v.toInt32Type());
    };
    sender.bind(std::make_shared<QueuedConnection>(Signal::ANY, worker, record));
    sender.bind(std::make_shared<QueuedConnection>(Signal::RETRY, worker, record));
    for (int i = 0; i < 3; ++i)
        sender.__signal(i == 1 ? Signal::RETRY : Signal::CONNECTED, Var(i));
    worker->quit();
    const std::vector<std::pair<unsigned short, int>> expected = {
        {Signal::CONNECTED, 0}, {Signal::RETRY, 1}, {Signal::RETRY, 1}, {Signal::CONNECTED, 2}};
    EXPECT_EQ(expected, seen);
    EXPECT_TRUE(onWorker);
}

// Fault: a post whose wake-up can be lost leaves an event in the queue of a sleeping task. In
// lockstep every post finds the task asleep (or about to sleep), so each of them must wake it.
TEST(Task, EveryPostWakesTheSleepingTaskInLockstepFromSeveralThreads) {
    auto worker = startedWorker();
    Signaller sender;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> handled(4, 0); // per poster; guarded by mutex
    sender.bind(
        std::make_shared<QueuedConnection>(Signal::TIMEOUT, worker, [&](Var v, unsigned short) {
            std::lock_guard<std::mutex> lock(mutex);
            ++handled[v.toInt32Type()];
            changed.notify_all();
        }));
    constexpr int Rounds = 2000;
    std::atomic<int> stalled{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&, p] {
            for (int i = 1; i <= Rounds; ++i) {
                sender.__signal(Signal::TIMEOUT, Var(p));
                std::unique_lock<std::mutex> lock(mutex);
                if (!changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return handled[p] >= i; })) {
                    ++stalled;
                    return;
                }
            }
        });
    for (auto& t : posters)
        t.join();
    worker->quit();
    EXPECT_EQ(0, stalled.load());
    EXPECT_EQ(std::vector<int>(4, Rounds), handled);
}

TEST(Task, EachQueuedReceiverGetsItsOwnCopyOfTheValue) {
    auto first = startedWorker("first");
    auto second = startedWorker("second");
    Gate gate;
    runOn(*first, [](Var, unsigned short) {});
    first->invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    ASSERT_TRUE(gate.waitArrived(1));

    Signaller sender;
    std::string firstSaw, secondSaw;
    const void* firstPayload = nullptr;
    const void* secondPayload = nullptr;
    sender.bind(
        std::make_shared<QueuedConnection>(Signal::TIMEOUT, first, [&](Var v, unsigned short) {
            firstSaw = v.toStringType();
            firstPayload = v.data;
            v = Var(std::string("overwritten"));
        }));
    sender.bind(
        std::make_shared<QueuedConnection>(Signal::TIMEOUT, second, [&](Var v, unsigned short) {
            secondSaw = v.toStringType();
            secondPayload = v.data;
        }));
    {
        Var value(std::string("reading"));
        sender.__signal(Signal::TIMEOUT, value);
        value = Var(std::string("emitter changed its own value"));
    }
    second->quit(); // its receiver ran while the first copy still waits in the first queue
    gate.open();
    first->quit();
    EXPECT_EQ("reading", firstSaw);
    EXPECT_EQ("reading", secondSaw);
    EXPECT_NE(firstPayload, secondPayload);
}

// Fault: a queued event that pointed at its connection or receiver without owning it would use
// freed memory once the receiver's owners are gone.
TEST(Task, ReceiverDestroyedWithEventsQueuedStaysAliveUntilTheyHaveRun) {
    struct Receiver {
        Receiver(std::atomic<int>* h, std::atomic<bool>* d, std::atomic<bool>* u)
            : handled(h), destroyed(d), usedAfterDestruction(u) {}
        Receiver(const Receiver&) = delete;
        std::atomic<int>* handled;
        std::atomic<bool>* destroyed;
        std::atomic<bool>* usedAfterDestruction;
        bool alive = true;
        void onSignal() {
            if (!alive)
                *usedAfterDestruction = true;
            ++*handled;
        }
        ~Receiver() {
            alive = false;
            *destroyed = true;
        }
    };
    std::atomic<int> handled{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> usedAfterDestruction{false};

    auto worker = startedWorker();
    Gate gate;
    worker->invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    ASSERT_TRUE(gate.waitArrived(1));
    {
        auto receiver = std::make_shared<Receiver>(&handled, &destroyed, &usedAfterDestruction);
        auto sender = std::make_unique<Signaller>();
        const int handle = sender->bind(std::make_shared<QueuedConnection>(
            Signal::TIMEOUT, worker, [receiver](Var, unsigned short) { receiver->onSignal(); }));
        for (int i = 0; i < 3; ++i)
            sender->__signal(Signal::TIMEOUT, Var(i));
        sender->unbind(handle);
        sender.reset();
    } // the last outside owner of the receiver is gone
    EXPECT_FALSE(destroyed.load());
    gate.open();
    worker->quit();
    EXPECT_EQ(3, handled.load()); // delivered although unbound before handling
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(usedAfterDestruction.load());
}

TEST(Task, UnbindInsideItsOwnQueuedHandler) {
    auto worker = startedWorker();
    Signaller sender;
    int handle = -1;
    int calls = 0;
    handle = sender.bind(
        std::make_shared<QueuedConnection>(Signal::TIMEOUT, worker, [&](Var, unsigned short) {
            ++calls;
            sender.unbind(handle); // takes the write lock: allowed on a task thread
        }));
    sender.__signal(Signal::TIMEOUT, Var(0));
    runOn(*worker, [](Var, unsigned short) {});
    sender.__signal(Signal::TIMEOUT, Var(1));
    worker->quit();
    EXPECT_EQ(1, calls);
}

TEST(Task, NeverStartedTaskHoldsAtMost1501Events) {
    auto token = std::make_shared<int>(0);
    {
        Worker idle;
        for (unsigned long i = 0; i < 1501; ++i)
            ASSERT_TRUE(idle.post(new InvokeEvent(holding(token), true), false)) << i;
        EXPECT_FALSE(idle.isOverloaded()); // the last post found 1500 queued
        EXPECT_FALSE(idle.post(new InvokeEvent(holding(token), true), false));
        EXPECT_TRUE(idle.isOverloaded());
        EXPECT_FALSE(idle.post(new InvokeEvent(holding(token), true), true));
        EXPECT_EQ(1501u, idle.queuedEvents());
        EXPECT_EQ(1502, token.use_count());  // the refused ones are freed at once
        EXPECT_EQ(0u, idle.droppedEvents()); // and not counted
        idle.quit();                         // never started: nothing to join
    }
    EXPECT_EQ(1, token.use_count()); // queued events are freed with the task, never run
}

TEST(Task, RunningTaskQueueLimits) {
    auto worker = startedWorker();
    Gate gate;
    worker->invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    ASSERT_TRUE(gate.waitArrived(1)); // the loop is held and the queue is empty

    std::atomic<int> ran{0};
    const Function count = [&ran](Var, unsigned short) { ++ran; };
    for (unsigned long i = 0; i < Task::OverloadMark + 1; ++i)
        ASSERT_TRUE(worker->post(new InvokeEvent(count, true), false));
    EXPECT_FALSE(worker->isOverloaded()); // no post has yet found more than 1500 queued
    for (unsigned long i = Task::OverloadMark + 1; i < Task::QueueCapacity; ++i)
        ASSERT_TRUE(worker->post(new InvokeEvent(count, true), false)) << i;
    EXPECT_TRUE(worker->isOverloaded());
    EXPECT_EQ(Task::QueueCapacity, worker->queuedEvents());

    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(worker->post(new InvokeEvent(holding(token), true), false));
    EXPECT_FALSE(worker->post(new InvokeEvent(holding(token), true), false));
    EXPECT_EQ(1, token.use_count());
    EXPECT_TRUE(worker->hasOverflowed());
    EXPECT_EQ(2u, worker->droppedEvents());

    // A blocking post waits for space and gets in once the task takes an event.
    std::atomic<bool> blockingDone{false};
    bool blockingQueued = false;
    std::thread poster([&] {
        blockingQueued = worker->post(new InvokeEvent(count, true), true);
        blockingDone = true;
    });
    EXPECT_FALSE(blockingDone.load());
    gate.open();
    poster.join();
    EXPECT_TRUE(blockingQueued);

    runOn(*worker, [](Var, unsigned short) {});
    EXPECT_EQ(static_cast<int>(Task::QueueCapacity) + 1, ran.load());
    EXPECT_TRUE(worker->post(new InvokeEvent(count, true), false));
    EXPECT_FALSE(worker->hasOverflowed());
    EXPECT_EQ(0u, worker->droppedEvents());
    EXPECT_FALSE(worker->isOverloaded());
}

TEST(Task, InvokeAsyncFlags) {
    auto worker = startedWorker();
    std::atomic<bool> onWorker{false};
    Var received(std::string("unset"));
    unsigned short receivedId = 99;
    runOn(*worker, [&](Var v, unsigned short id) {
        onWorker = Thread::getCurrent() == worker.get();
        received = v;
        receivedId = id;
    });
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(Var::Int32Type, received.type);
    EXPECT_EQ(0, received.toInt32Type());
    EXPECT_EQ(0, receivedId);

    // Without AsyncWaitDone the call returns while the task is still busy.
    Gate gate;
    std::atomic<bool> later{false};
    worker->invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    worker->invokeAsync([&later](Var, unsigned short) { later = true; }, Task::AsyncBlockingPost);
    ASSERT_TRUE(gate.waitArrived(1));
    EXPECT_FALSE(later.load());
    gate.open();
    worker->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    EXPECT_TRUE(later.load());
}

// Fault: waiting for one's own queue can never end.
TEST(Task, BlockingCallsOnTheTasksOwnThreadDoNotHang) {
    auto worker = startedWorker();
    std::atomic<bool> innerRan{false};
    std::atomic<bool> fullPostRefused{false};
    std::atomic<bool> done{false};
    worker->invokeAsync(
        [&](Var, unsigned short) {
            worker->invokeAsync([&innerRan](Var, unsigned short) { innerRan = true; },
                                Task::AsyncBlockingPost | Task::AsyncWaitDone);
            const bool ranInPlace = innerRan;
            for (unsigned long i = 0; i < Task::QueueCapacity; ++i)
                worker->post(new InvokeEvent([](Var, unsigned short) {}, true), false);
            fullPostRefused =
                !worker->post(new InvokeEvent([](Var, unsigned short) {}, true), true);
            done = ranInPlace;
        },
        0);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(fullPostRefused.load());
}

TEST(Task, QuitRunsEverythingQueuedBeforeItThenRefusesAndFreesTheRest) {
    auto worker = startedWorker();
    Gate gate;
    std::vector<int> order;
    worker->invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    ASSERT_TRUE(gate.waitArrived(1));
    for (int i = 0; i < 5; ++i)
        worker->invokeAsync([&order, i](Var, unsigned short) { order.push_back(i); }, 0);

    std::thread quitter([&] { worker->quit(); });
    ASSERT_TRUE(eventually([&] { return worker->queuedEvents() == 6; })); // the QuitEvent is in
    auto behind = std::make_shared<int>(0);
    EXPECT_TRUE(worker->post(new InvokeEvent(holding(behind), true), false));
    gate.open();
    quitter.join();

    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    EXPECT_FALSE(worker->isStarted());
    EXPECT_EQ(1, behind.use_count()); // queued behind the QuitEvent: freed, never run
    EXPECT_FALSE(worker->post(new InvokeEvent(holding(behind), true), false));
    EXPECT_EQ(1, behind.use_count());

    // Waiting for a task that has ended returns at once, without running the function.
    bool ran = false;
    worker->invokeAsync([&ran](Var, unsigned short) { ran = true; }, Task::AsyncWaitDone);
    EXPECT_FALSE(ran);
    worker->quit(); // a second quit does nothing
}

// Fault: a poster waiting for space in a task whose loop ends would wait forever.
TEST(Task, APosterWaitingForSpaceGivesUpWhenTheLoopEnds) {
    auto worker = startedWorker();
    Gate gate;
    worker->invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    ASSERT_TRUE(gate.waitArrived(1));
    ASSERT_TRUE(worker->post(new QuitEvent, false));
    auto filler = std::make_shared<int>(0);
    for (unsigned long i = 1; i < Task::QueueCapacity; ++i)
        ASSERT_TRUE(worker->post(new InvokeEvent(holding(filler), true), false));

    // The QuitEvent frees one slot, so at most one of two waiting posters gets in; the other
    // must give up when the loop ends instead of waiting for space that never comes.
    std::atomic<int> queued{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    auto post = [&](int n) {
        tids[n] = static_cast<pid_t>(syscall(SYS_gettid));
        if (worker->post(new InvokeEvent(holding(filler), true), true))
            ++queued;
    };
    std::thread first(post, 0), second(post, 1);
    // Let both get to their wait before the loop moves on.
    eventually(
        [&] {
            return tids[0] && tids[1] && threadState(tids[0]) == 'S' && threadState(tids[1]) == 'S';
        },
        std::chrono::seconds(2));
    gate.open();
    first.join();
    second.join();
    EXPECT_LE(queued.load(), 1);
    worker->quit();
    EXPECT_EQ(1, filler.use_count());
}

TEST(Task, QuitFromItsOwnThreadEndsTheLoopAndALaterQuitJoins) {
    auto worker = startedWorker();
    worker->invokeAsync([&worker](Var, unsigned short) { worker->quit(); }, 0);
    ASSERT_TRUE(eventually([&] { return !worker->isStarted(); }));
    worker->quit();
}

// Written for deferred answers that went to everybody: a function run through invokeAsync
// ran without the request origin of its caller.
TEST(Task, AnInvokedFunctionRunsUnderItsCallersOrigin) {
    auto worker = startedWorker();
    auto origin = std::make_shared<RequestOrigin>();
    std::vector<RequestOrigin*> seen;
    const Function record = [&seen](Var, unsigned short) {
        seen.push_back(RequestOrigin::current().get());
    };
    {
        RequestOrigin::Scope scope(origin);
        worker->invokeAsync(record, Task::AsyncBlockingPost);
        worker->invokeAsync(record, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    runOn(*worker, record); // none
    EXPECT_EQ((std::vector<RequestOrigin*>{origin.get(), origin.get(), nullptr}), seen);
    EXPECT_EQ(1, origin.use_count()); // the events are gone and took it along
    worker->quit();
}

// Written for a writer thread that could outlive its object: quit() returned at once for a
// task whose thread had not registered yet, so a start() right behind it ran a loop that
// nothing would end or join.
TEST(Task, AQuitBeforeTheStartIsRemembered) {
    auto token = std::make_shared<int>(0);
    Worker worker;
    ASSERT_TRUE(worker.post(new InvokeEvent(holding(token), true), false));
    worker.quit();
    EXPECT_EQ(1, token.use_count()); // what was queued is freed, never run
    worker.start();
    ASSERT_FALSE(worker.isStarted()); // else the join below would wait for ever
    EXPECT_EQ(0u, worker.id());
    EXPECT_EQ(ESRCH, worker.join());
    EXPECT_FALSE(worker.post(new InvokeEvent(holding(token), true), false));
    bool ran = false;
    worker.invokeAsync([&ran](Var, unsigned short) { ran = true; }, Task::AsyncWaitDone);
    EXPECT_FALSE(ran);
    EXPECT_EQ(1, token.use_count());
}

// The same race with both sides on threads of their own, started at once: whichever comes
// first, no thread is left running or unjoined.
TEST(Task, AStartRacingAQuitLeavesNoThreadBehind) {
    for (int round = 0; round < 300; ++round) {
        Worker worker;
        std::atomic<int> ready{0};
        auto atOnce = [&ready] {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread starter([&] {
            atOnce();
            worker.start();
        });
        std::thread quitter([&] {
            atOnce();
            worker.quit();
        });
        starter.join();
        quitter.join();
        ASSERT_FALSE(worker.isStarted()) << "round " << round;
        ASSERT_EQ(ESRCH, worker.join()) << "round " << round;
    }
}

TEST(Task, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
    auto worker = startedWorker("ThrowingWorker");
    Signaller sender;
    std::atomic<int> handled{0};
    sender.bind(
        std::make_shared<QueuedConnection>(Signal::TIMEOUT, worker, [](Var, unsigned short) {
            throw std::runtime_error("bad payload");
        }));
    sender.bind(
        std::make_shared<QueuedConnection>(Signal::RETRY, worker, [](Var v, unsigned short) {
            (void)v.toByteBufType(); // an Int32 value has no converter to ByteBufType
        }));
    sender.bind(std::make_shared<QueuedConnection>(Signal::CONNECTED, worker,
                                                   [&handled](Var, unsigned short) { ++handled; }));

    testing::internal::CaptureStderr();
    sender.__signal(Signal::TIMEOUT, Var(0));
    sender.__signal(Signal::RETRY, Var(0));
    sender.__signal(Signal::CONNECTED, Var(0));
    worker->invokeAsync([](Var, unsigned short) { throw 42; }, 0);
    worker->invokeAsync([](Var, unsigned short) { throw std::logic_error("waited"); },
                        Task::AsyncWaitDone); // returns although the function threw
    sender.__signal(Signal::CONNECTED, Var(0));
    worker->quit();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(2, handled.load());
    EXPECT_NE(std::string::npos,
              log.find("ThrowingWorker: handler of TIMEOUT threw: bad payload\n"))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("ThrowingWorker: handler of RETRY threw: Var: No converter from "))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("ThrowingWorker: invoked function threw: unknown exception\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("ThrowingWorker: invoked function threw: waited\n"))
        << log;
}

TEST(Task, RestartCheckReadsZelRestart) {
    struct Case {
        const char* value; // null: unset
        bool restarted;
    } cases[] = {
        {nullptr, false}, {"0", false}, {"abc", false}, {"", false}, {"2", true}, {"-1", true},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("ZEL_RESTART", c.value, 1);
        else
            unsetenv("ZEL_RESTART");
        EXPECT_EQ(c.restarted, Task::restartCheck()) << (c.value ? c.value : "(unset)");
    }
    unsetenv("ZEL_RESTART");
}

namespace {

// A task with a loop of its own, woken through a semaphore, as a poll-loop task does it.
class OwnLoopTask : public Task {
public:
    OwnLoopTask() { sem_init(&mWake, 0, 0); }
    ~OwnLoopTask() override {
        quit();
        sem_destroy(&mWake);
    }
    bool post(Event* event, bool block) override {
        const bool queued = Task::post(event, block);
        if (queued)
            sem_post(&mWake);
        return queued;
    }
    std::atomic<int> emptyTakes{0};

protected:
    void run() override {
        mRunning = true;
        while (mRunning) {
            while (sem_wait(&mWake) != 0) {
            }
            Event* event = takeNextEvent();
            if (event == nullptr)
                ++emptyTakes;
            handleEvents(event);
        }
    }

private:
    sem_t mWake;
};

} // namespace

TEST(Task, OwnLoopTakesEventsWithoutBlocking) {
    OwnLoopTask task;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        task.invokeAsync([&order, i](Var, unsigned short) { order.push_back(i); }, 0);
    task.start();
    task.invokeAsync([&order](Var, unsigned short) { order.push_back(3); }, Task::AsyncWaitDone);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), order);
    task.quit();
    EXPECT_FALSE(task.isStarted());
    EXPECT_EQ(0, task.emptyTakes.load());
}

TEST(Task, EventDumps) {
    auto connection = std::make_shared<QueuedConnection>(Signal::TIMEOUT, nullptr, Function());
    struct Case {
        std::unique_ptr<Event> event;
        const char* text;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<SignalEvent>(connection, Var(5), Signal::TIMEOUT),
                     "SignalEvent data: { SignalName: TIMEOUT Value: 5  }"});
    cases.push_back({std::make_unique<InvokeEvent>(Function(), true), "InvokeEvent"});
    cases.push_back({std::make_unique<QuitEvent>(), "Event"});
    cases.push_back({std::make_unique<TransitionEvent>(Transition(nullptr, nullptr, 0, nullptr)),
                     "TransitionEvent"});
    for (const Case& c : cases) {
        std::ostringstream os;
        c.event->dump(os);
        EXPECT_EQ(c.text, os.str());
    }
    EXPECT_EQ(Event::SignalEventType, cases[0].event->type);
    EXPECT_EQ(Event::TransitionEventType, cases[3].event->type);
}

} // namespace task_test
