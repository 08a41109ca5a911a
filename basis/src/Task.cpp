#include "basis/Task.h"

#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/StateMachine.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <vector>

Task::Task()
    : mPingEnabled(true), mPingTimeout(10000), mRunning(false), mNotEmpty(mQueueMutex),
      mNotFull(mQueueMutex), mRing(new Event*[QueueCapacity]), mHead(0), mCount(0),
      mOverloaded(false), mOverflowed(false), mDropped(0), mLoopEnded(false), mFullWaiters(0),
      mQuitDone(false) {}

Task::~Task() {
    discardQueued();
}

bool Task::post(Event* event, bool block) {
    auto refuse = [event]() {
        if (event != nullptr && event->autoDelete)
            delete event;
        return false;
    };

    mQueueMutex.lock();
    if (mLoopEnded) {
        mQueueMutex.unlock();
        return refuse();
    }
    if (mCount > OverloadMark) {
        mOverloaded = true;
        if (!isStarted()) {
            mQueueMutex.unlock();
            return refuse();
        }
    } else {
        mOverloaded = false;
    }

    if (mCount >= QueueCapacity) {
        // Waiting on the task's own thread would never end: only that thread makes space.
        if (!block || Thread::getCurrent() == this) {
            mQueueMutex.unlock();
            if (!block) {
                mOverflowed = true;
                ++mDropped;
            }
            return refuse();
        }
        while (mCount >= QueueCapacity && !mLoopEnded) {
            ++mFullWaiters;
            mNotFull.wait(0);
            --mFullWaiters;
        }
        if (mLoopEnded) {
            mQueueMutex.unlock();
            return refuse();
        }
    }

    mRing[(mHead + mCount) % QueueCapacity] = event;
    ++mCount;
    mQueueMutex.unlock();
    // Woken after the unlock: a thread woken while the lock is still held would only block
    // again on the lock and need a second wake-up. The task's thread tests the count under
    // the lock before it waits, so the wake-up cannot be missed.
    mNotEmpty.signal();

    if (!block && mOverflowed.exchange(false))
        mDropped = 0;
    return true;
}

Event* Task::removeOldestLocked() {
    Event* event = mRing[mHead];
    mHead = (mHead + 1) % QueueCapacity;
    --mCount;
    mNotFull.signal();
    return event;
}

unsigned long Task::queuedEvents() const {
    MutexLocker locker(mQueueMutex);
    return mCount;
}

Event* Task::takeEvent() {
    MutexLocker locker(mQueueMutex);
    while (mCount == 0)
        mNotEmpty.wait(0);
    return removeOldestLocked();
}

Event* Task::takeNextEvent() {
    MutexLocker locker(mQueueMutex);
    if (mCount == 0)
        return nullptr;
    return removeOldestLocked();
}

void Task::run() {
    mRunning = true;
    while (mRunning) {
        Event* event = takeEvent();
        if (event != nullptr)
            handleEvents(event);
    }
}

template <class F> void Task::guarded(const char* what, unsigned short id, F&& handler) {
    try {
        handler();
        return;
    } catch (abi::__forced_unwind&) {
        throw; // thread cancellation must go on unwinding
    } catch (const std::exception& e) {
        logHandlerError(what, id, e.what());
    } catch (...) {
        logHandlerError(what, id, "unknown exception");
    }
}

void Task::logHandlerError(const char* what, unsigned short id, const char* error) {
    std::string task = name();
    if (task.empty())
        task = "unnamed task";
    std::string subject = what;
    if (id != 0)
        subject += " " + Signal::getName(id);
    ZELLogMsg(LogToStderr, "%s: %s threw: %s", task.c_str(), subject.c_str(), error);
}

void Task::handleEvents(Event* event) {
    if (event == nullptr)
        return;

    switch (event->type) {
    case Event::InvokeEventType:
        if (auto* invoke = dynamic_cast<InvokeEvent*>(event)) {
            {
                RequestOrigin::Scope origin(std::move(invoke->mOrigin));
                guarded("invoked function", 0,
                        [invoke]() { invoke->mFunction(Var(Var::Int32Type), 0); });
            }
            const bool autoDelete = invoke->autoDelete;
            invoke->signal(); // a waited-for event now belongs to its poster again
            if (autoDelete)
                delete invoke;
            return;
        }
        break;
    case Event::SignalEventType:
        if (auto* signal = dynamic_cast<SignalEvent*>(event)) {
            if (!mTracedSignals.empty() && std::find(mTracedSignals.begin(), mTracedSignals.end(),
                                                     signal->mSignal) != mTracedSignals.end())
                ZELLogMsg(LogToStderr, "%s: Signal IN= %s", name().c_str(),
                          Signal::getName(signal->mSignal).c_str());
            {
                // What the handler posts or emits works for the same asker.
                RequestOrigin::Scope origin(std::move(signal->mOrigin));
                guarded("handler of", signal->mSignal, [signal]() {
                    signal->mConnection->dispatch(std::move(signal->mValue), signal->mSignal);
                });
            }
            delete signal;
            return;
        }
        break;
    case Event::QuitEventType:
        if (dynamic_cast<QuitEvent*>(event) != nullptr) {
            endLoop();
            delete event;
            return;
        }
        break;
    case Event::TransitionEventType:
        if (auto* transition = dynamic_cast<TransitionEvent*>(event)) {
            if (auto* machine = dynamic_cast<StateMachine*>(this))
                guarded("transition on", transition->mTransition.signal, [machine, transition]() {
                    machine->doTransition(transition->mTransition);
                });
            delete transition;
            return;
        }
        break;
    }
    // An unknown type, or a type that does not match the event's class: not run.
    if (event->autoDelete)
        delete event;
}

void Task::endLoop() {
    mRunning = false;
    MutexLocker locker(mQueueMutex);
    mLoopEnded = true;
    // Posters waiting for space would wait forever: wake each of them (there is no broadcast)
    // so that they give up.
    for (unsigned i = 0; i < mFullWaiters; ++i)
        mNotFull.signal();
}

void Task::invokeAsync(const std::function<void(Var, unsigned short)>& function, int flags) {
    const bool waitDone = (flags & AsyncWaitDone) != 0;
    if (waitDone && Thread::getCurrent() == this) {
        // The caller is the task's own thread: the event would wait behind the caller forever.
        guarded("invoked function", 0, [&function]() { function(Var(Var::Int32Type), 0); });
        return;
    }
    auto* event = new InvokeEvent(function, !waitDone);
    const bool queued = post(event, (flags & AsyncBlockingPost) != 0);
    if (!waitDone)
        return;
    if (queued)
        event->waitDone();
    delete event;
}

void Task::quit() {
    if (Thread::getCurrent() == this) {
        // Joining itself is impossible: end the loop after the events queued so far (at once
        // when the queue is full) and leave the join to a later quit() from another thread.
        if (!post(new QuitEvent, true))
            endLoop();
        return;
    }
    MutexLocker locker(mQuitMutex);
    if (mQuitDone)
        return;
    mQuitDone = true;
    if (refuseStart()) {
        // Never started: it never will be, so nothing can run behind this quit unjoined.
        endLoop();
        discardQueued();
        return;
    }
    // Created, perhaps not yet registered: a post before its registration could be refused
    // as overload, and then nothing would end the loop.
    waitStarted();
    post(new QuitEvent, true); // refused only when the loop has already ended
    join();
    discardQueued();
}

void Task::discardQueued() {
    std::vector<Event*> left;
    {
        MutexLocker locker(mQueueMutex);
        while (mCount > 0)
            left.push_back(removeOldestLocked());
    }
    for (Event* event : left) {
        if (event == nullptr)
            continue;
        if (event->autoDelete)
            delete event;
        else if (auto* invoke = dynamic_cast<InvokeEvent*>(event))
            invoke->signal(); // its poster waits; it frees the event
    }
}

bool Task::restartCheck() {
    const char* value = std::getenv("ZEL_RESTART");
    if (value == nullptr)
        return false;
    return std::strtol(value, nullptr, 10) != 0;
}
