/*
 * Runs a state machine whose transitions are triggered by signals. A signal reaches
 * State::callback(), which posts a copy of the transition to the machine's task unless the state
 * is inactive; doTransition() then switches states if the transition still starts from the active
 * one. States must be added before their signals count.
 */
#include "basis/StateMachine.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Var.h"

#include <algorithm>
#include <memory>

// ---- State ----

State::State() : mTransitionCount(0), mInactive(true), mMachine(nullptr) {}

State::~State() = default;

int State::addTransition(Signaller* sender, unsigned short signal, State* to) {
    if (sender == nullptr)
        return -1;
    int index;
    {
        // Stored before the connection is bound, so that a signal the sender emits at once
        // finds its transition.
        MutexLocker locker(mLock);
        // Stays valid as further transitions are appended; the first one gets 0.
        index = static_cast<int>(mTransitionCount);
        mTransitions.emplace_back(this, sender, signal, to);
        ++mTransitionCount;
    }
    return sender->bind(std::make_shared<DirectConnection>(
        signal, [this, index](Var, unsigned short) { callback(index); }));
}

void State::enter() {
    onEntry();
    __signal(Signal::STATE_ENTERED, Var(Var::CharType));
}

void State::exit() {
    onExit();
    __signal(Signal::STATE_EXITED, Var(Var::CharType));
}

void State::callback(int index) {
    if (mInactive)
        return;
    TransitionEvent* event = nullptr;
    StateMachine* machine = nullptr;
    {
        MutexLocker locker(mLock);
        if (index < 0 || static_cast<size_t>(index) >= mTransitions.size() || mMachine == nullptr)
            return;
        machine = mMachine;
        event = new TransitionEvent(mTransitions[static_cast<size_t>(index)]);
    }
    // Posted after mLock is released, so that posting never holds up or re-enters the state's
    // lock.
    machine->post(event, false);
}

void State::onEntry() {}

void State::onExit() {}

// ---- StateMachine ----

StateMachine::StateMachine() : mInitialState(nullptr), mActiveState(nullptr), mStarted(false) {}

StateMachine::~StateMachine() = default;

void StateMachine::addState(State* state) {
    if (state == nullptr)
        return;
    state->mInactive = true;
    {
        MutexLocker locker(state->mLock);
        state->mMachine = this;
    }
    MutexLocker locker(mStatesLock);
    mStates.push_back(state);
}

void StateMachine::setInitialState(State* state) {
    mInitialState = state;
}

void StateMachine::start() {
    Task::start();
    // Without an initial state the task runs, but mStarted stays false and setActiveState()
    // ignores every request.
    if (mInitialState == nullptr)
        return;
    mActiveState = mInitialState;
    mStarted = true;
    mInitialState->mInactive = false;
    mInitialState->enter();
}

State* StateMachine::activeState() const {
    return mActiveState.load();
}

bool StateMachine::hasState(State* s) {
    MutexLocker locker(mStatesLock);
    return std::find(mStates.begin(), mStates.end(), s) != mStates.end();
}

void StateMachine::setActiveState(State* s) {
    State* old = mActiveState.load();
    if (s == old || !mStarted || s == nullptr)
        return;
    if (!hasState(s))
        return;
    // Set before old->exit(): a transition from the old state posted during the switch is dropped
    // by doTransition(), unless that state is active again by then.
    mActiveState = s;
    s->mInactive = false;
    // Between here and the end both states' transitions are live.
    if (old != nullptr)
        old->exit();
    s->enter();
    if (old != nullptr)
        old->mInactive = true;
}

// If A-to-B and A-to-C are both queued, the first makes B active and the second is dropped, since
// A is no longer active.
void StateMachine::doTransition(const Transition& transition) {
    if (mActiveState.load() == transition.from)
        setActiveState(transition.to);
}
