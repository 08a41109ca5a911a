#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Signaller.h"

#include "test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace signaller_test {

namespace {

using Clock = std::chrono::steady_clock;

using testwait::eventually;
using testwait::threadState;

std::shared_ptr<Connection> direct(unsigned short id, DirectConnection::Function f) {
    return std::make_shared<DirectConnection>(id, std::move(f));
}

struct Call {
    int receiver;
    unsigned short id;
    int value;
    bool operator==(const Call&) const = default;
};

} // namespace

TEST(Signaller, DeliversInBindOrderToMatchingConnectionsWithTheRealIdentifier) {
    Signaller sender;
    std::vector<Call> calls;
    auto recorder = [&calls](int receiver) {
        return [&calls, receiver](Var v, unsigned short id) {
            calls.push_back({receiver, id, v.toInt32Type()});
        };
    };
    // Identifiers deliberately out of order: delivery follows the handles, not the ids.
    EXPECT_EQ(0, sender.bind(direct(Signal::RETRY, recorder(0))));
    EXPECT_EQ(1, sender.bind(direct(Signal::ANY, recorder(1))));
    EXPECT_EQ(2, sender.bind(direct(Signal::CONNECTED, recorder(2))));
    EXPECT_EQ(3, sender.bind(direct(Signal::RETRY, recorder(3))));

    sender.__signal(Signal::RETRY, Var(7));
    sender.__signal(Signal::CONNECTED, Var(8));
    sender.__signal(Signal::TIMEOUT, Var(9));
    const std::vector<Call> expected = {
        {0, Signal::RETRY, 7},     {1, Signal::RETRY, 7},     {3, Signal::RETRY, 7},
        {1, Signal::CONNECTED, 8}, {2, Signal::CONNECTED, 8}, {1, Signal::TIMEOUT, 9},
    };
    EXPECT_EQ(expected, calls);

    // Handles are never reused; an unknown handle is ignored.
    calls.clear();
    sender.unbind(0);
    sender.unbind(0);
    sender.unbind(42);
    EXPECT_EQ(4, sender.bind(direct(Signal::RETRY, recorder(4))));
    sender.__signal(Signal::RETRY, Var(1));
    const std::vector<Call> afterUnbind = {
        {1, Signal::RETRY, 1}, {3, Signal::RETRY, 1}, {4, Signal::RETRY, 1}};
    EXPECT_EQ(afterUnbind, calls);

    calls.clear();
    sender.unbindAll();
    sender.__signal(Signal::RETRY, Var(1));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(5, sender.bind(direct(Signal::RETRY, recorder(5))));
}

TEST(Signaller, EachConnectionGetsAFreshCopyOfTheValue) {
    Signaller sender;
    std::vector<std::string> seen;
    std::vector<const void*> payloads;
    for (int i = 0; i < 2; ++i)
        sender.bind(direct(Signal::ANY, [&](Var v, unsigned short) {
            seen.push_back(v.toStringType());
            payloads.push_back(v.data);
            v = Var(std::string("changed by a receiver"));
        }));
    const Var original(std::string("value"));
    sender.__signal(Signal::TIMEOUT, original);
    EXPECT_EQ((std::vector<std::string>{"value", "value"}), seen);
    EXPECT_EQ("value", original.toStringType());
    ASSERT_EQ(2u, payloads.size());
    EXPECT_NE(original.data, payloads[0]);
}

TEST(Signaller, DirectHandlerMayEmitAgainOnTheSameSignaller) {
    Signaller sender;
    std::vector<std::string> order;
    sender.bind(direct(Signal::CONNECTED, [&](Var, unsigned short) {
        order.push_back("outer begin");
        sender.__signal(Signal::RETRY, Var(2));
        order.push_back("outer end");
    }));
    sender.bind(direct(Signal::RETRY, [&](Var v, unsigned short) {
        order.push_back("inner " + std::to_string(v.toInt32Type()));
    }));
    sender.__signal(Signal::CONNECTED, Var(1));
    EXPECT_EQ((std::vector<std::string>{"outer begin", "inner 2", "outer end"}), order);
}

// Fault: with a writer-preferring lock, a nested emission deadlocks as soon as another thread
// waits to bind on the same signaller.
TEST(Signaller, RecursiveEmissionProceedsWhileAnotherThreadBinds) {
    Signaller sender;
    std::atomic<bool> bound{false};
    std::atomic<int> inner{0};
    std::atomic<int> late{0};
    std::thread binder;

    sender.bind(direct(Signal::RETRY, [&](Var, unsigned short) { ++inner; }));
    sender.bind(direct(Signal::CONNECTED, [&](Var, unsigned short) {
        binder = std::thread([&] {
            sender.bind(direct(Signal::RETRY, [&](Var, unsigned short) { ++late; }));
            bound = true;
        });
        // The running emission does not hold the binder back.
        EXPECT_TRUE(eventually([&] { return bound.load(); }));
        sender.__signal(Signal::RETRY, Var(0));
    }));

    sender.__signal(Signal::CONNECTED, Var(0));
    binder.join();
    EXPECT_EQ(1, inner.load());
    EXPECT_EQ(1, late.load()); // bound before the nested emission began
}

// Fault: a handler that emits on a second signaller whose handler emits back on the first
// (a client's input forwarded to a peer while a failed write to that peer reports the link
// lost on the client) ran with the first signaller's lock held while taking the second's,
// and the other thread took them the other way round: a lock-order cycle that deadlocks as
// soon as a writer queues between them, and that ThreadSanitizer reports.
TEST(Signaller, TwoSignallersEmittingIntoEachOtherFromTwoThreadsHoldNoLockAcrossTheCall) {
    Signaller client;
    Signaller forward;
    std::atomic<int> forwarded{0};
    std::atomic<int> reported{0};
    client.bind(direct(Signal::CONNECTED,
                       [&](Var v, unsigned short) { forward.__signal(Signal::TIMEOUT, v); }));
    client.bind(direct(Signal::DISCONNECTED, [&](Var, unsigned short) { ++reported; }));
    forward.bind(direct(Signal::TIMEOUT, [&](Var, unsigned short) { ++forwarded; }));
    forward.bind(direct(Signal::RETRY,
                        [&](Var v, unsigned short) { client.__signal(Signal::DISCONNECTED, v); }));

    constexpr int Rounds = 2000;
    std::atomic<int> ready{0};
    auto startTogether = [&ready] {
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
    };
    std::thread input([&] {
        startTogether();
        for (int i = 0; i < Rounds; ++i)
            client.__signal(Signal::CONNECTED, Var(i));
    });
    std::thread output([&] {
        startTogether();
        for (int i = 0; i < Rounds; ++i) {
            forward.__signal(Signal::RETRY, Var(i));
            // Binding in between queues writers, as servers do when peers come and go.
            forward.unbind(forward.bind(direct(Signal::RETRY, [](Var, unsigned short) {})));
            client.unbind(client.bind(direct(Signal::CONNECTED, [](Var, unsigned short) {})));
        }
    });
    input.join();
    output.join();
    EXPECT_EQ(Rounds, forwarded.load());
    EXPECT_EQ(Rounds, reported.load());
}

// A handler may unbind its own connection and bind new ones on the signaller that runs it;
// the connection bound then is called from the next emission on.
TEST(Signaller, HandlerMayBindAndUnbindOnTheEmittingSignaller) {
    Signaller sender;
    auto token = std::make_shared<int>(0);
    std::vector<std::string> order;
    int self = -1;
    self = sender.bind(direct(Signal::TIMEOUT, [&, token](Var, unsigned short) {
        order.push_back("once");
        sender.unbind(self);
        sender.bind(direct(Signal::TIMEOUT, [&](Var, unsigned short) { order.push_back("new"); }));
    }));
    sender.bind(direct(Signal::TIMEOUT, [&](Var, unsigned short) { order.push_back("other"); }));
    std::weak_ptr<int> watched = token;
    token.reset();

    sender.__signal(Signal::TIMEOUT, Var(0));
    EXPECT_TRUE(watched.expired()); // released once the emission that ran it returned
    sender.__signal(Signal::TIMEOUT, Var(0));
    EXPECT_EQ((std::vector<std::string>{"once", "other", "other", "new"}), order);
}

// unbind() from another thread returns only once the running call of that connection has
// returned, and releases the connection before it returns.
TEST(Signaller, UnbindFromAnotherThreadWaitsForTheRunningCall) {
    Signaller sender;
    testwait::Gate gate;
    auto token = std::make_shared<int>(0);
    const int handle =
        sender.bind(direct(Signal::TIMEOUT, [&gate, token](Var, unsigned short) { gate.pass(); }));
    std::weak_ptr<int> watched = token;
    token.reset();

    std::thread emitter([&] { sender.__signal(Signal::TIMEOUT, Var(0)); });
    ASSERT_TRUE(gate.waitArrived());
    std::atomic<pid_t> unbinderTid{0};
    std::atomic<bool> unbound{false};
    std::thread unbinder([&] {
        unbinderTid = static_cast<pid_t>(syscall(SYS_gettid));
        sender.unbind(handle);
        unbound = true;
    });
    ASSERT_TRUE(eventually([&] { return unbinderTid != 0 && threadState(unbinderTid) == 'S'; }));
    EXPECT_FALSE(unbound.load());
    gate.open();
    unbinder.join();
    EXPECT_TRUE(unbound.load());
    EXPECT_TRUE(watched.expired());
    emitter.join();
}

TEST(Signaller, UnbindWaitsForARunningEmissionAndStopsLaterOnes) {
    Signaller sender;
    std::atomic<bool> unbound{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterUnbind{0};
    std::atomic<int> emissions{0};
    std::atomic<bool> stop{false};

    const int handle = sender.bind(direct(Signal::TIMEOUT, [&](Var, unsigned short) {
        ++calls;
        if (unbound)
            ++callsAfterUnbind;
    }));
    // A second connection keeps emissions busy after the first is gone.
    sender.bind(direct(Signal::TIMEOUT, [](Var, unsigned short) {}));

    std::thread emitter([&] {
        while (!stop) {
            sender.__signal(Signal::TIMEOUT, Var(0));
            ++emissions;
        }
    });
    ASSERT_TRUE(eventually([&] { return calls > 100; }));
    sender.unbind(handle);
    unbound = true;
    const int emittedAtUnbind = emissions;
    EXPECT_TRUE(eventually([&] { return emissions > emittedAtUnbind + 100; }));
    stop = true;
    emitter.join();
    EXPECT_EQ(0, callsAfterUnbind.load());
}

TEST(Signaller, AThrowingDirectHandlerReachesTheEmitterAndLeavesTheSignallerUsable) {
    Signaller sender;
    sender.bind(direct(Signal::TIMEOUT,
                       [](Var, unsigned short) { throw std::runtime_error("handler failed"); }));
    EXPECT_THROW(sender.__signal(Signal::TIMEOUT, Var(0)), std::runtime_error);
    // The throwing call was counted out: unbinding it does not wait for it.
    sender.unbind(0);
    EXPECT_EQ(1, sender.bind(direct(Signal::RETRY, [](Var, unsigned short) {})));

    Signaller empty;
    empty.bind(std::make_shared<DirectConnection>(Signal::TIMEOUT, DirectConnection::Function()));
    EXPECT_THROW(empty.__signal(Signal::TIMEOUT, Var(0)), std::bad_function_call);
}

TEST(Signaller, DestroyingItReleasesItsConnections) {
    auto token = std::make_shared<int>(0);
    {
        Signaller sender;
        sender.bind(direct(Signal::TIMEOUT, [token](Var, unsigned short) {}));
        EXPECT_EQ(2, token.use_count());
    }
    EXPECT_EQ(1, token.use_count());
}

// Fault: a second unbind of a binding that another thread was already retiring (unbindAll, or
// unbind of the same handle) found nothing and returned at once, while the handler still ran:
// the caller then freed what the handler was using.
struct SecondRemover {
    const char* name;
    bool firstIsUnbindAll;
    bool secondIsUnbindAll;
};

class SignallerSecondRemover : public ::testing::TestWithParam<SecondRemover> {};

TEST_P(SignallerSecondRemover, WaitsForTheRunningCallToo) {
    const SecondRemover how = GetParam();
    Signaller sender;
    testwait::Gate gate;
    auto used = std::make_unique<std::vector<int>>(1, 0);
    const int handle = sender.bind(direct(Signal::TIMEOUT, [&](Var, unsigned short) {
        gate.pass();
        (*used)[0] += 1; // freed by the second remover once its unbind has returned
    }));
    auto remove = [&](bool all) {
        if (all)
            sender.unbindAll();
        else
            sender.unbind(handle);
    };

    std::thread emitter([&] { sender.__signal(Signal::TIMEOUT, Var(0)); });
    ASSERT_TRUE(gate.waitArrived());
    std::atomic<pid_t> firstTid{0};
    std::thread first([&] {
        firstTid = static_cast<pid_t>(syscall(SYS_gettid));
        remove(how.firstIsUnbindAll);
    });
    ASSERT_TRUE(eventually([&] { return firstTid != 0 && threadState(firstTid) == 'S'; }));

    std::atomic<pid_t> secondTid{0};
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        secondTid = static_cast<pid_t>(syscall(SYS_gettid));
        remove(how.secondIsUnbindAll);
        secondDone = true;
        used.reset();
    });
    ASSERT_TRUE(eventually(
        [&] { return secondDone || (secondTid != 0 && threadState(secondTid) == 'S'); }));
    EXPECT_FALSE(secondDone.load()) << "returned while the handler was running";
    gate.open();
    emitter.join();
    first.join();
    second.join();
    EXPECT_TRUE(secondDone.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, SignallerSecondRemover,
                         ::testing::Values(SecondRemover{"UnbindAfterUnbindAll", true, false},
                                           SecondRemover{"UnbindTwice", false, false},
                                           SecondRemover{"UnbindAllAfterUnbind", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fault: two handlers on two threads that unbound each other waited for each other for ever.
// One of the two unbinds cannot wait for the other's call (that call waits for it); neither
// blocks, and both connections are gone afterwards.
TEST(Signaller, TwoHandlersUnbindingEachOtherFromTwoThreadsBothReturn) {
    // Left to leak if the handlers never return: the threads cannot be joined then.
    auto sender = std::make_shared<Signaller>();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto handles = std::make_shared<std::pair<int, int>>(-1, -1);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto handler = [sender, arrived, handles, calls](bool firstOne) {
        return [sender, arrived, handles, calls, firstOne](Var, unsigned short) {
            ++*calls;
            ++*arrived;
            // Both handlers run before either unbinds.
            while (arrived->load() < 2)
                std::this_thread::yield();
            sender->unbind(firstOne ? handles->second : handles->first);
        };
    };
    handles->first = sender->bind(direct(Signal::CONNECTED, handler(true)));
    handles->second = sender->bind(direct(Signal::RETRY, handler(false)));

    auto finished = std::make_shared<std::atomic<int>>(0);
    std::thread one([sender, finished] {
        sender->__signal(Signal::CONNECTED, Var(0));
        ++*finished;
    });
    std::thread two([sender, finished] {
        sender->__signal(Signal::RETRY, Var(0));
        ++*finished;
    });
    if (!eventually([&] { return finished->load() == 2; })) {
        one.detach();
        two.detach();
        FAIL() << "the two unbinds wait for each other";
    }
    one.join();
    two.join();
    sender->__signal(Signal::CONNECTED, Var(0));
    sender->__signal(Signal::RETRY, Var(0));
    EXPECT_EQ(2, calls->load());
}

// Fault: a handler that dropped the last reference to the signaller emitting it left the
// emission locking the freed signaller's mutex as the call returned (AddressSanitizer reports
// it); the emission goes on safely and calls none of the connections the destructor unbound.
TEST(Signaller, AHandlerMayDestroyTheSignallerThatRunsIt) {
    // Allocated apart from its count, so that the memory goes with the object.
    std::shared_ptr<Signaller> sender(new Signaller);
    std::weak_ptr<Signaller> watched = sender;
    int later = 0;
    sender->bind(direct(Signal::TIMEOUT, [&sender](Var, unsigned short) { sender.reset(); }));
    sender->bind(direct(Signal::TIMEOUT, [&later](Var, unsigned short) { ++later; }));
    Signaller* raw = sender.get();
    raw->__signal(Signal::TIMEOUT, Var(0));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(0, later);
}

} // namespace signaller_test
