#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Signaller.h"
#include "basis/StateMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace statemachine_test {

namespace {

// The journal of a machine run: hooks and signals of every state, in the order they happened.
class Journal {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

class NamedState : public State {
public:
    NamedState(const std::string& name, Journal& journal) : mName(name), mJournal(journal) {
        bind(std::make_shared<DirectConnection>(Signal::ANY, [this](Var v, unsigned short id) {
            EXPECT_EQ(Var::CharType, v.type);
            mJournal.add(mName + (id == Signal::STATE_ENTERED ? " entered" : " exited"));
        }));
    }
    void onEntry() override { mJournal.add(mName + " onEntry"); }
    void onExit() override { mJournal.add(mName + " onExit"); }

private:
    std::string mName;
    Journal& mJournal;
};

class Machine : public StateMachine {
public:
    ~Machine() override { quit(); }
};

// A, B and C added to the machine, D not; A is initial.
struct Fixture {
    Journal journal;
    Signaller sender;
    NamedState a{"A", journal}, b{"B", journal}, c{"C", journal}, d{"D", journal};
    Machine machine;
    Fixture() {
        machine.addState(&a);
        machine.addState(&b);
        machine.addState(&c);
        machine.setInitialState(&a);
    }
};

} // namespace

TEST(StateMachine, StartEntersOnlyTheInitialState) {
    Fixture f;
    f.machine.start();
    f.machine.quit();
    EXPECT_EQ((std::vector<std::string>{"A onEntry", "A entered"}), f.journal.lines());
    EXPECT_EQ(&f.a, f.machine.activeState());
}

TEST(StateMachine, TransitionsFollowTheActiveStateOnly) {
    Fixture f;
    f.a.addTransition(&f.sender, Signal::RETRY, &f.b);
    f.a.addTransition(&f.sender, Signal::CONNECTED, &f.c); // fired right after RETRY below
    f.b.addTransition(&f.sender, Signal::DISCONNECTED, &f.c);
    f.machine.start();

    f.sender.__signal(Signal::DISCONNECTED, Var(0)); // B's transition while A is active
    f.sender.__signal(Signal::RETRY, Var(0));        // A -> B
    f.sender.__signal(Signal::CONNECTED, Var(0));    // A's, but A is left by then
    f.machine.quit();

    const std::vector<std::string> expected = {"A onEntry", "A entered", "A onExit",
                                               "A exited",  "B onEntry", "B entered"};
    EXPECT_EQ(expected, f.journal.lines());
    EXPECT_EQ(&f.b, f.machine.activeState());
}

TEST(StateMachine, TransitionsToTheActiveStateOrToAnUnknownStateChangeNothing) {
    Fixture f;
    f.a.addTransition(&f.sender, Signal::RETRY, &f.a);
    f.a.addTransition(&f.sender, Signal::CONNECTED, &f.d);
    f.machine.start();
    f.sender.__signal(Signal::RETRY, Var(0));
    f.sender.__signal(Signal::CONNECTED, Var(0));
    f.machine.quit();
    EXPECT_EQ((std::vector<std::string>{"A onEntry", "A entered"}), f.journal.lines());
    EXPECT_EQ(&f.a, f.machine.activeState());
}

TEST(StateMachine, TransitionIndexIsItsPosition) {
    Fixture f;
    EXPECT_EQ(0, f.a.addTransition(&f.sender, Signal::RETRY, &f.b));
    EXPECT_EQ(1, f.a.addTransition(&f.sender, Signal::RETRY, &f.b));
    EXPECT_EQ(2, f.a.addTransition(&f.sender, Signal::CONNECTED, &f.c));
    f.machine.start();
    f.a.callback(2); // as if the third transition's signal had been emitted
    f.a.callback(7); // no such transition
    f.machine.quit();
    EXPECT_EQ(&f.c, f.machine.activeState());
}

TEST(StateMachine, SetActiveStateBeforeStartDoesNothing) {
    Fixture f;
    f.machine.setActiveState(&f.b);
    EXPECT_EQ(nullptr, f.machine.activeState());
    EXPECT_TRUE(f.journal.lines().empty());
}

} // namespace statemachine_test
