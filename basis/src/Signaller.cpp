#include "basis/Signaller.h"

#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"

#include <algorithm>
#include <utility>

// A connection as bound. `bound` and `calls` form the hand-shake between emitters and
// retireBound(): an emitter counts itself in before it reads `bound`, retireBound() clears `bound`
// before it reads the count (both sequentially consistent), so a call either is counted and waited
// for, or sees `bound` cleared and never touches the connection.
struct Signaller::BoundConnection {
    BoundConnection(int handle, std::shared_ptr<Connection> c)
        : handle(handle), signalId(c->signalId()), connection(std::move(c)) {}

    const int handle;
    const unsigned short signalId;
    // Read by a call that found `bound` set; reset by retireBound() once no such call runs.
    std::shared_ptr<Connection> connection;
    std::atomic<bool> bound{true};
    std::atomic<int> calls{0}; // emissions counted in on this binding right now
};

namespace {

// The bindings whose connection this thread is calling now, innermost last: an unbind from
// inside a handler does not wait for its own thread.
thread_local std::vector<const void*> tCalling;

} // namespace

Signaller::Signaller()
    : mLogName("unknown"), mBoundList(std::make_shared<const BoundList>()), mNextHandle(0) {}

Signaller::~Signaller() {
    unbindAll();
}

int Signaller::bind(std::shared_ptr<Connection> connection) {
    std::lock_guard<std::mutex> locked(mBoundMutex);
    const int handle = mNextHandle++;
    auto list = std::make_shared<BoundList>(*mBoundList);
    list->push_back(std::make_shared<BoundConnection>(handle, std::move(connection)));
    mBoundList = std::move(list);
    return handle;
}

void Signaller::unbind(int handle) {
    std::shared_ptr<BoundConnection> removed;
    {
        std::lock_guard<std::mutex> locked(mBoundMutex);
        auto it = std::find_if(mBoundList->begin(), mBoundList->end(),
                               [handle](const auto& b) { return b->handle == handle; });
        if (it == mBoundList->end())
            return;
        removed = *it;
        auto list = std::make_shared<BoundList>();
        list->reserve(mBoundList->size() - 1);
        for (const auto& b : *mBoundList)
            if (b != removed)
                list->push_back(b);
        mBoundList = std::move(list);
    }
    retireBound(*removed);
}

void Signaller::unbindAll() {
    std::shared_ptr<const BoundList> removed = std::make_shared<const BoundList>();
    {
        std::lock_guard<std::mutex> locked(mBoundMutex);
        removed.swap(mBoundList);
    }
    for (const auto& b : *removed)
        retireBound(*b);
}

void Signaller::retireBound(BoundConnection& binding) {
    binding.bound.store(false);
    const int own = static_cast<int>(std::count(tCalling.begin(), tCalling.end(), &binding));
    {
        std::unique_lock<std::mutex> locked(mBoundMutex);
        mBoundCallReturned.wait(locked, [&] { return binding.calls.load() == own; });
    }
    // Released here, outside the lock: its destructor may free a task or a function whose
    // captures use this signaller. A handler that unbinds itself leaves that to the emission
    // that runs it, which holds the binding until it returns.
    if (own == 0)
        binding.connection.reset();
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

    std::shared_ptr<const BoundList> list;
    {
        std::lock_guard<std::mutex> locked(mBoundMutex);
        list = mBoundList;
    }

    // Counts this thread out of a binding however its call ends, so that a handler that throws
    // leaves no unbind waiting.
    class Counted {
    public:
        Counted(Signaller& owner, BoundConnection& binding) : mOwner(owner), mBinding(binding) {
            mBinding.calls.fetch_add(1);
            tCalling.push_back(&mBinding);
        }
        ~Counted() {
            tCalling.pop_back();
            mBinding.calls.fetch_sub(1);
            if (!mBinding.bound.load()) {
                // An unbind waits for this call: wake it. Taking the lock orders the wake-up
                // after its check of the count.
                { std::lock_guard<std::mutex> locked(mOwner.mBoundMutex); }
                mOwner.mBoundCallReturned.notify_all();
            }
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;

    private:
        Signaller& mOwner;
        BoundConnection& mBinding;
    };

    for (const auto& entry : *list) {
        BoundConnection& binding = *entry;
        if (binding.signalId != id && binding.signalId != Signal::ANY)
            continue;
        Counted counted(*this, binding);
        if (binding.bound.load())
            binding.connection->signal(Var(value), id);
    }
}
