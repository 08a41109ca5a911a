/*
 * Most of the work here is recycling event memory. SignalEvent, InvokeEvent and TransitionEvent
 * each own a free list and a mutex; operator new pops an idle block through takeBlock or falls
 * back to the heap, and operator delete pushes it back through giveBlock. Blocks on a list are not
 * returned to the heap, so a pool stays as large as its busiest moment. InvokeEvent adds a
 * handshake in which one thread blocks in waitDone() until another calls signal().
 */
#include "basis/Event.h"

#include "basis/Connection.h"
#include "basis/Signal.h"

#include <new>
#include <ostream>
#include <utility>

namespace {

// A block on a class free list: the link overlays the start of the freed object.
struct FreeBlock {
    // Valid only while the block is on a list. A pooled class must be at least as large as this
    // pointer.
    FreeBlock* next;
};

// The allocation mutexes are never destroyed: threads that still run while the process exits
// (the timer pool's) may post events after static destruction has begun.
Mutex& immortalMutex() {
    return *new Mutex;
}

// Takes the first block of a free list, or a new one from the heap.
void* takeBlock(void*& freeList, unsigned long& allocs, unsigned long* freeCount, Mutex& mutex,
                std::size_t size) {
    {
        MutexLocker locker(mutex);
        if (freeList != nullptr) {
            auto* block = static_cast<FreeBlock*>(freeList);
            freeList = block->next;
            if (freeCount != nullptr)
                --*freeCount;
            return block;
        }
        // Counts blocks taken from the heap, not events: after two events are alive together and
        // deleted, a third leaves it at 2 and lowers freeCount from 2 to 1.
        ++allocs;
    }
    // The locker's scope has ended, so a slow heap allocation does not hold up other threads using
    // the pool.
    return ::operator new(size);
}

// The block freed last is reused first. The object's destructor has already run, which is why the
// link may overwrite its first bytes.
void giveBlock(void*& freeList, unsigned long* freeCount, Mutex& mutex, void* block) {
    if (block == nullptr)
        return;
    MutexLocker locker(mutex);
    auto* free = static_cast<FreeBlock*>(block);
    free->next = static_cast<FreeBlock*>(freeList);
    freeList = free;
    if (freeCount != nullptr)
        ++*freeCount;
}

} // namespace

// ---- Event ----

Event::Event(Types_t type, bool autoDelete) : type(type), autoDelete(autoDelete) {}

Event::~Event() = default;

void Event::dump(std::ostream& os) const {
    os << "Event";
}

// ---- SignalEvent ----

void* SignalEvent::mFreeList = nullptr;
unsigned long SignalEvent::mFree = 0;
unsigned long SignalEvent::mAllocs = 0;
Mutex& SignalEvent::mMemMutex = immortalMutex();

// RequestOrigin::current() is evaluated here, so mOrigin belongs to the moment the event is built,
// not to when it is handled.
SignalEvent::SignalEvent(std::shared_ptr<QueuedConnection> connection, Var value, unsigned short id)
    : Event(SignalEventType, true), mConnection(std::move(connection)), mValue(std::move(value)),
      mSignal(id), mOrigin(RequestOrigin::current()) {}

SignalEvent::~SignalEvent() = default;

void SignalEvent::dump(std::ostream& os) const {
    os << "SignalEvent "
       << "data: { "
       << "SignalName: " << Signal::getName(mSignal) << " "
       << "Value: " << mValue.toStringType() << " "
       << " }";
}

void* SignalEvent::operator new(std::size_t size) {
    // A subclass of another size cannot use the blocks of this class.
    if (size != sizeof(SignalEvent))
        return ::operator new(size);
    return takeBlock(mFreeList, mAllocs, &mFree, mMemMutex, size);
}

void SignalEvent::operator delete(void* block, std::size_t size) {
    // Must stay the same test as in operator new: a smaller heap block put on the list would later
    // be handed out as a full SignalEvent.
    if (size != sizeof(SignalEvent)) {
        ::operator delete(block);
        return;
    }
    giveBlock(mFreeList, &mFree, mMemMutex, block);
}

// ---- InvokeEvent ----

void* InvokeEvent::mFreeList = nullptr;
unsigned long InvokeEvent::mAllocs = 0;
Mutex& InvokeEvent::mMemMutex = immortalMutex();

InvokeEvent::InvokeEvent(const Function& function, bool autoDelete)
    : Event(InvokeEventType, autoDelete), mFunction(function), mOrigin(RequestOrigin::current()),
      mDone(false), mCond(mMutex) {}

InvokeEvent::~InvokeEvent() = default;

void InvokeEvent::dump(std::ostream& os) const {
    os << "InvokeEvent";
}

// mDone changes under mMutex, so a waiter cannot see it false and then miss the wake-up.
void InvokeEvent::signal() {
    MutexLocker locker(mMutex);
    mDone = true;
    mCond.signal();
}

// The loop absorbs spurious wake-ups. Nothing here sets mDone back, so a call after signal()
// returns at once. The event must stay alive until this returns.
void InvokeEvent::waitDone() {
    MutexLocker locker(mMutex);
    while (!mDone)
        mCond.wait(0);
}

void* InvokeEvent::operator new(std::size_t size) {
    if (size != sizeof(InvokeEvent))
        return ::operator new(size);
    return takeBlock(mFreeList, mAllocs, nullptr, mMemMutex, size);
}

void InvokeEvent::operator delete(void* block, std::size_t size) {
    if (size != sizeof(InvokeEvent)) {
        ::operator delete(block);
        return;
    }
    giveBlock(mFreeList, nullptr, mMemMutex, block);
}

// ---- QuitEvent ----

QuitEvent::QuitEvent() : Event(QuitEventType, true) {}

QuitEvent::~QuitEvent() = default;

// ---- Transition, TransitionEvent ----

Transition::Transition(State* from, Signaller* sender, unsigned short signal, State* to)
    : from(from), sender(sender), signal(signal), to(to) {}

void* TransitionEvent::mFreeList = nullptr;
unsigned long TransitionEvent::mAllocs = 0;
Mutex& TransitionEvent::mMemMutex = immortalMutex();

TransitionEvent::TransitionEvent(const Transition& transition)
    : Event(TransitionEventType, true), mTransition(transition) {}

TransitionEvent::~TransitionEvent() = default;

void TransitionEvent::dump(std::ostream& os) const {
    os << "TransitionEvent";
}

void* TransitionEvent::operator new(std::size_t size) {
    if (size != sizeof(TransitionEvent))
        return ::operator new(size);
    return takeBlock(mFreeList, mAllocs, nullptr, mMemMutex, size);
}

void TransitionEvent::operator delete(void* block, std::size_t size) {
    if (size != sizeof(TransitionEvent)) {
        ::operator delete(block);
        return;
    }
    giveBlock(mFreeList, nullptr, mMemMutex, block);
}
