#pragma once

#include "basis/Event.h"
#include "basis/Mutex.h"
#include "basis/Signaller.h"
#include "basis/Task.h"

#include <atomic>
#include <cstdint>
#include <vector>

class StateMachine;

// One state of a StateMachine. It announces itself with STATE_ENTERED and STATE_EXITED (each
// with a fresh CharType value, emitted on the state) and holds transitions: when a sender
// emits a signal while this state is active, the machine goes to the transition's target.
//
// Threads: a transition is detected by a DirectConnection in the sender's thread and carried
// out on the machine's thread. The states never unbind these connections: a sender must not
// emit after the state is destroyed, unless the caller unbinds with the handle addTransition
// returned.
class State : public Signaller {
public:
    // No transitions, inactive, no machine.
    State();
    ~State() override;

    // Adds a transition from this state and returns the handle of the connection bound on the
    // sender. The transition's index is its position: the third one added is number 2.
    int addTransition(Signaller* sender, unsigned short signal, State* to);

    // onEntry(), then STATE_ENTERED.
    void enter();
    // onExit(), then STATE_EXITED.
    void exit();

    // Sender's thread: transition number index fired. Ignored while the state is inactive;
    // otherwise posts a TransitionEvent to the machine without blocking (a full queue drops it).
    void callback(int index);

    // Hooks for subclasses; empty here. They run on the machine's thread, except onEntry() of
    // the initial state, which runs in the thread that calls StateMachine::start().
    virtual void onEntry();
    virtual void onExit();

private:
    friend class StateMachine;

    Mutex mLock; // guards mTransitions and mMachine
    std::vector<Transition> mTransitions;
    uint32_t mTransitionCount;
    std::atomic<bool> mInactive; // read in senders' threads
    StateMachine* mMachine;
};

// A Task that owns a set of states and changes between them one at a time on its own thread.
// Being a State as well, a machine can serve as a state of another machine.
//
// Build: create the states, addState() each, add transitions, setInitialState(), start().
// Stop like any task, with quit().
class StateMachine : public Task, public State {
public:
    // Not started, no states.
    StateMachine();
    ~StateMachine() override;

    // Marks the state inactive, makes this its machine and appends it to the state list.
    void addState(State* state);

    void setInitialState(State* state);

    // Starts the task's thread, makes the initial state active and calls its enter() in the
    // calling thread. The initial state must have been set (without one nothing is entered).
    void start();

    State* activeState() const;

    // Machine thread only. Does nothing when s is already active, the machine is not started
    // or s was never added. Otherwise makes s active, exit()s the old state, enter()s s, then
    // marks the old state inactive.
    void setActiveState(State* s);

    // Machine thread: setActiveState(to) when the transition's from-state is the active one.
    void doTransition(const Transition& transition);

private:
    bool hasState(State* s);

    State* mInitialState;
    std::atomic<State*> mActiveState;
    Mutex mStatesLock; // guards mStates
    std::vector<State*> mStates;
    std::atomic<bool> mStarted;
};
