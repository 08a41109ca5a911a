#include "basis/Thread.h"

#include <cerrno>

// The registry lives for the whole process and is built before any other static object of
// the library, so constructors of other singletons may already start threads or ask for
// thread names. It is never destroyed: threads still running while the process exits may
// keep using it.
namespace {
// Holds its member without ever destroying it.
template <class T> union Immortal {
    T value;
    Immortal() : value() {}
    ~Immortal() {}
};
Immortal<std::map<unsigned long, Thread*>> threadsHolder __attribute__((init_priority(101)));
Immortal<Mutex> threadsMutexHolder __attribute__((init_priority(101)));
} // namespace

std::map<unsigned long, Thread*>& Thread::_threads = threadsHolder.value;
Mutex& Thread::_threadsMutex = threadsMutexHolder.value;

namespace {

// Stands for the thread that loaded the library in the registry. Created once, never deleted,
// never started.
class PrivMainThread : public Thread {
protected:
    void run() override {}
};

const char* const kMainThreadName = "MainThread";

} // namespace

// Runs after the registry exists and before every other static initialiser of the library.
namespace {
struct MainThreadRegistration {
    MainThreadRegistration() { Thread::init(); }
} mainThreadRegistration __attribute__((init_priority(102)));
} // namespace

Thread::Thread()
    : started(false), threadHandle(), joinable(false), startedCond(threadLock), threadId(0),
      lwpNumber(0) {}

Thread::~Thread() = default;

void Thread::start() {
    if (joinable)
        return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    const int rc = pthread_create(&threadHandle, &attr, &Thread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return;
    joinable = true;
    waitStarted();
}

void Thread::waitStarted() {
    MutexLocker locker(threadLock);
    // A short body may have run and unregistered already; a non-zero id tells that the thread
    // did register, so nobody waits for a start that has come and gone.
    while (!started && threadId == 0)
        startedCond.wait(0);
    // There is no broadcast: pass the wake-up on to any other waiter.
    startedCond.signal();
}

int Thread::join() {
    if (!joinable)
        return ESRCH;
    joinable = false;
    return pthread_join(threadHandle, nullptr);
}

bool Thread::isStarted() const {
    MutexLocker locker(threadLock);
    return started;
}

unsigned long Thread::id() const {
    MutexLocker locker(threadLock);
    return threadId;
}

int Thread::lwp() const {
    MutexLocker locker(threadLock);
    return lwpNumber;
}

void Thread::setName(const std::string& name) {
    MutexLocker locker(threadLock);
    threadName = name;
}

std::string Thread::name() const {
    MutexLocker locker(threadLock);
    return threadName;
}

pthread_t Thread::currentID() {
    return pthread_self();
}

Thread* Thread::getCurrent() {
    MutexLocker locker(_threadsMutex);
    auto it = _threads.find(static_cast<unsigned long>(pthread_self()));
    return it == _threads.end() ? nullptr : it->second;
}

std::string Thread::currentName() {
    Thread* self = getCurrent();
    return self ? self->name() : std::string(kMainThreadName);
}

std::vector<int> Thread::lwps() {
    MutexLocker locker(_threadsMutex);
    std::vector<int> out;
    out.reserve(_threads.size());
    for (const auto& entry : _threads)
        out.push_back(entry.second->lwp());
    return out;
}

int Thread::init() {
    Thread* mainThread = new PrivMainThread;
    mainThread->setName(kMainThreadName);
    mainThread->registerCurrent();
    return 0;
}

void* Thread::entry(void* self) {
    auto* thread = static_cast<Thread*>(self);
    thread->registerCurrent();
    thread->run();
    thread->unregisterCurrent();
    return nullptr;
}

void Thread::registerCurrent() {
    const auto self = static_cast<unsigned long>(pthread_self());
    {
        MutexLocker locker(_threadsMutex);
        _threads[self] = this;
    }
    // The id and the started flag change together: a starter that sees the id knows the thread
    // is running or has already finished, never that it is about to start.
    MutexLocker locker(threadLock);
    lwpNumber = 0;
    threadId = self;
    started = true;
    startedCond.signal();
}

void Thread::unregisterCurrent() {
    const auto self = static_cast<unsigned long>(pthread_self());
    // Leave the registry first: once started is false the owner may destroy the object.
    {
        MutexLocker locker(_threadsMutex);
        auto it = _threads.find(self);
        if (it != _threads.end() && it->second == this)
            _threads.erase(it);
    }
    MutexLocker locker(threadLock);
    started = false;
    startedCond.signal();
}
