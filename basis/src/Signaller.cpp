#include "basis/Signaller.h"

#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"

#include <algorithm>
#include <cstdint>
#include <utility>

// A connection as bound. `bound` and `calls` form the hand-shake between emitters and the
// unbinds: an emitter counts itself in before it reads `bound`, an unbind clears `bound` before
// it reads the count (both sequentially consistent), so a call either is counted and waited
// for, or sees `bound` cleared and never touches the connection.
struct Signaller::BoundConnection {
    BoundConnection(int handle, std::shared_ptr<Connection> c)
        : handle(handle), signalId(c->signalId()), connection(std::move(c)) {}

    const int handle;
    const unsigned short signalId;
    // Read by a call that found `bound` set; reset by the unbind that took the binding out, once
    // no such call runs.
    std::shared_ptr<Connection> connection;
    std::atomic<bool> bound{true};
    std::atomic<int> calls{0}; // emissions counted in on this binding right now
};

struct Signaller::State {
    using BoundList = std::vector<std::shared_ptr<BoundConnection>>;

    std::mutex mutex;
    // Woken when a call of an unbound connection returns; waited on with `mutex`.
    std::condition_variable callReturned;
    // Copy on write: an emission keeps the list it started with; bind and unbind replace it.
    std::shared_ptr<const BoundList> bound = std::make_shared<const BoundList>(); // `mutex`
    // Unbound bindings whose calls may still run: an unbind of one of them waits for those
    // calls too, whoever took it out. A binding leaves once its last call has returned.
    BoundList retiring; // `mutex`
    int nextHandle = 0; // `mutex`
};

namespace {

// The bindings whose connection this thread is calling now, innermost last: an unbind from
// inside a handler does not wait for its own thread.
thread_local std::vector<const void*> tCalling;

// A thread inside a handler that waits in an unbind for other threads' calls of a binding. The
// waiters of the process are known here, so that an unbind that would wait for a call which is
// itself waiting for this thread (two handlers unbinding each other) sees it and does not wait
// for that call: the two waits would never end.
struct CallWaiter {
    uint64_t id;
    const void* target;                      // the binding waited for
    const std::vector<const void*>* calling; // the waiter's tCalling, unchanged while it waits
    std::vector<uint64_t> notWaitedFor;      // waiters whose calls of target it does not wait for
};

std::mutex gWaitersMutex;
std::vector<CallWaiter*> gWaiters; // guarded by gWaitersMutex
uint64_t gNextWaiterId = 1;        // guarded by gWaitersMutex

bool inside(const CallWaiter& w, const void* binding) {
    return std::find(w.calling->begin(), w.calling->end(), binding) != w.calling->end();
}

// With gWaitersMutex held, for a thread inside the calls `calling` that is about to wait for
// the calls of `target`: the waiters that wait, directly or through other waiters, for one of
// this thread's calls and that run calls of `target` themselves. Fills self.notWaitedFor with
// them and returns how many calls of `target` they run.
int callsWaitingForUs(CallWaiter& self) {
    // Blocked: waiters that cannot go on while this thread stays in its calls.
    std::vector<CallWaiter*> blocked;
    auto isBlocked = [&](const CallWaiter* w) {
        return std::find(blocked.begin(), blocked.end(), w) != blocked.end();
    };
    bool grown = true;
    while (grown) {
        grown = false;
        for (CallWaiter* w : gWaiters) {
            if (isBlocked(w))
                continue;
            bool waitsForBlocked =
                std::find(self.calling->begin(), self.calling->end(), w->target) !=
                self.calling->end();
            for (const CallWaiter* b : blocked) {
                if (waitsForBlocked)
                    break;
                waitsForBlocked = inside(*b, w->target) &&
                                  std::find(w->notWaitedFor.begin(), w->notWaitedFor.end(),
                                            b->id) == w->notWaitedFor.end();
            }
            if (waitsForBlocked) {
                blocked.push_back(w);
                grown = true;
            }
        }
    }
    int calls = 0;
    for (const CallWaiter* w : blocked) {
        const auto n = std::count(w->calling->begin(), w->calling->end(), self.target);
        if (n > 0) {
            self.notWaitedFor.push_back(w->id);
            calls += static_cast<int>(n);
        }
    }
    return calls;
}

} // namespace

Signaller::Signaller() : mLogName("unknown"), mState(std::make_shared<State>()) {}

Signaller::~Signaller() {
    unbindAll();
}

int Signaller::bind(std::shared_ptr<Connection> connection) {
    State& state = *mState;
    std::lock_guard<std::mutex> locked(state.mutex);
    const int handle = state.nextHandle++;
    auto list = std::make_shared<State::BoundList>(*state.bound);
    list->push_back(std::make_shared<BoundConnection>(handle, std::move(connection)));
    state.bound = std::move(list);
    return handle;
}

void Signaller::unbind(int handle) {
    const std::shared_ptr<State> keep = mState;
    State& state = *keep;
    std::shared_ptr<BoundConnection> binding;
    bool ours = false;
    {
        std::lock_guard<std::mutex> locked(state.mutex);
        auto byHandle = [handle](const auto& b) { return b->handle == handle; };
        auto it = std::find_if(state.bound->begin(), state.bound->end(), byHandle);
        if (it != state.bound->end()) {
            binding = *it;
            auto list = std::make_shared<State::BoundList>();
            list->reserve(state.bound->size() - 1);
            for (const auto& b : *state.bound)
                if (b != binding)
                    list->push_back(b);
            state.bound = std::move(list);
            binding->bound.store(false);
            state.retiring.push_back(binding);
            ours = true;
        } else {
            // Taken out by another thread whose unbind may still wait: wait as well.
            auto retiring = std::find_if(state.retiring.begin(), state.retiring.end(), byHandle);
            if (retiring == state.retiring.end())
                return;
            binding = *retiring;
        }
    }
    const bool callsLeft = awaitCalls(state, *binding);
    if (ours)
        finishRetire(state, binding, callsLeft);
}

void Signaller::unbindAll() {
    const std::shared_ptr<State> keep = mState;
    State& state = *keep;
    std::shared_ptr<const State::BoundList> ours = std::make_shared<const State::BoundList>();
    State::BoundList others;
    {
        std::lock_guard<std::mutex> locked(state.mutex);
        ours.swap(state.bound);
        others = state.retiring; // taken out by other threads, maybe still running
        for (const auto& b : *ours) {
            b->bound.store(false);
            state.retiring.push_back(b);
        }
    }
    for (const auto& b : others)
        awaitCalls(state, *b);
    for (const auto& b : *ours)
        finishRetire(state, b, awaitCalls(state, *b));
}

bool Signaller::awaitCalls(State& state, BoundConnection& binding) {
    int left = static_cast<int>(std::count(tCalling.begin(), tCalling.end(), &binding));
    // Outside every handler no other thread can be waiting for this one.
    CallWaiter self{0, &binding, &tCalling, {}};
    const bool inHandler = !tCalling.empty();
    if (inHandler) {
        std::lock_guard<std::mutex> locked(gWaitersMutex);
        self.id = gNextWaiterId++;
        left += callsWaitingForUs(self);
        gWaiters.push_back(&self);
    }
    {
        std::unique_lock<std::mutex> locked(state.mutex);
        // The calls left are this thread's own and those of threads that wait for it, which
        // cannot end before this one goes on.
        state.callReturned.wait(locked, [&] { return binding.calls.load() <= left; });
    }
    if (inHandler) {
        std::lock_guard<std::mutex> locked(gWaitersMutex);
        gWaiters.erase(std::find(gWaiters.begin(), gWaiters.end(), &self));
    }
    return left > 0;
}

void Signaller::finishRetire(State& state, const std::shared_ptr<BoundConnection>& binding,
                             bool callsLeft) {
    std::shared_ptr<BoundConnection> forgotten;
    {
        std::lock_guard<std::mutex> locked(state.mutex);
        // A call still running forgets it when it returns (see __signal).
        if (binding->calls.load() == 0) {
            auto it = std::find(state.retiring.begin(), state.retiring.end(), binding);
            if (it != state.retiring.end()) {
                forgotten = std::move(*it);
                state.retiring.erase(it);
            }
        }
    }
    // Released here, outside the lock: its destructor may free a task or a function whose
    // captures use this signaller. A call that still runs (a handler that unbinds itself)
    // leaves that to the emission that runs it, which holds the binding until it returns.
    if (!callsLeft)
        binding->connection.reset();
}

void Signaller::LogName(const std::string& name) {
    mLogName = name;
}

int Signaller::propCount() const {
    return 0;
}

void Signaller::__signal(unsigned short id, const Var& value) {
    if (!mTracedSignals.empty() &&
        std::find(mTracedSignals.begin(), mTracedSignals.end(), id) != mTracedSignals.end())
        ZELLogMsg(LogToStderr, "%s: Signal OUT= %s", mLogName.c_str(), Signal::getName(id).c_str());

    // Held to the end: a handler may destroy this signaller, and the calls after it still
    // count themselves in and out on the bindings.
    const std::shared_ptr<State> keep = mState;
    State& state = *keep;
    std::shared_ptr<const State::BoundList> list;
    {
        std::lock_guard<std::mutex> locked(state.mutex);
        list = state.bound;
    }

    // Counts this thread out of a binding however its call ends, so that a handler that throws
    // leaves no unbind waiting.
    class Counted {
    public:
        Counted(State& state, BoundConnection& binding) : mState(state), mBinding(binding) {
            mBinding.calls.fetch_add(1);
            tCalling.push_back(&mBinding);
        }
        ~Counted() {
            tCalling.pop_back();
            mBinding.calls.fetch_sub(1);
            if (!mBinding.bound.load()) {
                // An unbind may wait for this call: wake it. Taking the lock orders the
                // wake-up after its check of the count. The last call of a binding taken out
                // forgets it (the emission's list still holds it, so nothing is freed here).
                {
                    std::lock_guard<std::mutex> locked(mState.mutex);
                    if (mBinding.calls.load() == 0) {
                        auto it = std::find_if(mState.retiring.begin(), mState.retiring.end(),
                                               [this](const auto& b) { return b.get() == &mBinding; });
                        if (it != mState.retiring.end())
                            mState.retiring.erase(it);
                    }
                }
                mState.callReturned.notify_all();
            }
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

    private:
        State& mState;
        BoundConnection& mBinding;
    };

    for (const auto& entry : *list) {
        BoundConnection& binding = *entry;
        if (binding.signalId != id && binding.signalId != Signal::ANY)
            continue;
        Counted counted(state, binding);
        if (binding.bound.load())
            binding.connection->signal(Var(value), id);
    }
}
