#include "basis/Thread.h"

#include "basis/Log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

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

void setOsName(pthread_t thread, const std::string& name) {
    if (!name.empty())
        pthread_setname_np(thread, Thread::osName(name).c_str());
}

// beforeExit(): the hooks and whether they have run. Plain atomics, so they work before and
// after every static constructor and destructor.
constexpr int kMaxExitHooks = 8;
std::array<std::atomic<void (*)()>, kMaxExitHooks> gExitHooks{};
std::atomic<int> gExitHookCount{0};
std::atomic<bool> gExitHooksRun{false};

void runExitHooks() {
    if (gExitHooksRun.exchange(true))
        return;
    const int n = std::min(gExitHookCount.load(), kMaxExitHooks);
    for (int i = 0; i < n; ++i)
        if (void (*hook)() = gExitHooks[i].load())
            hook();
}

// One in the main thread and in every thread started through Thread. The C library destroys
// the thread-local objects of the thread that calls exit() before it runs any atexit handler or
// destroys any static object; a thread whose body returned marks its own as ending first.
struct ExitSentinel {
    bool threadEnds = false;
    ~ExitSentinel() {
        if (!threadEnds)
            runExitHooks();
    }
};
thread_local ExitSentinel tExitSentinel;

} // namespace

// Runs after the registry exists and before every other static initialiser of the library.
namespace {
struct MainThreadRegistration {
    MainThreadRegistration() { Thread::init(); }
} mainThreadRegistration __attribute__((init_priority(102)));
} // namespace

Thread::Thread()
    : started(false), threadHandle(), joinable(false), startRefused(false), startedCond(threadLock),
      threadId(0), lwpNumber(0), ownOsName(false) {}

Thread::~Thread() = default;

void Thread::start() {
    {
        // Held across the creation, so that refuseStart() sees either a thread that exists
        // (and can be joined) or one that never will. The new thread takes the lock only to
        // register, after this block.
        MutexLocker locker(threadLock);
        if (joinable || startRefused)
            return;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        const int rc = pthread_create(&threadHandle, &attr, &Thread::entry, this);
        pthread_attr_destroy(&attr);
        if (rc != 0)
            return;
        joinable = true;
    }
    waitStarted();
}

bool Thread::refuseStart() {
    MutexLocker locker(threadLock);
    if (joinable)
        return false;
    startRefused = true;
    return true;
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
    pthread_t handle;
    {
        MutexLocker locker(threadLock);
        if (!joinable)
            return ESRCH;
        joinable = false;
        handle = threadHandle;
    }
    return pthread_join(handle, nullptr);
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
    // While started is set the thread has not unregistered, so it still exists.
    if (started && ownOsName)
        setOsName(static_cast<pthread_t>(threadId), threadName);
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
    mainThread->registerCurrent(false);
    tExitSentinel.threadEnds = false; // made now, in the loading thread
    return 0;
}

void* Thread::entry(void* self) {
    auto* thread = static_cast<Thread*>(self);
    tExitSentinel.threadEnds = false;
    thread->registerCurrent(true);
    thread->run();
    tExitSentinel.threadEnds = true;
    thread->unregisterCurrent();
    return nullptr;
}

std::string Thread::osName(const std::string& name) {
    constexpr std::size_t Max = 15;
    std::string s = name;
    const auto qualifier = s.rfind("::");
    if (qualifier != std::string::npos) {
        const auto rest = s.find_first_not_of(" :", qualifier);
        if (rest != std::string::npos)
            s = s.substr(rest);
    }
    if (s.size() <= Max)
        return s;
    const auto space = s.rfind(' ');
    if (space == std::string::npos || space == 0)
        return s.substr(0, Max);
    std::string head = s.substr(0, space);
    std::string tail = s.substr(space + 1);
    const bool number =
        !tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos;
    if (!number)
        tail = tail.substr(0, 4);
    if (tail.size() + 2 > Max)
        return s.substr(0, Max);
    head = head.substr(0, Max - 1 - tail.size());
    head.erase(head.find_last_not_of(' ') + 1);
    return head + " " + tail;
}

void Thread::beforeExit(void (*hook)()) {
    const int slot = gExitHookCount.fetch_add(1);
    if (slot >= kMaxExitHooks) {
        ZELLogMsg(LogToStderr, "Thread: more than %d exit hooks", kMaxExitHooks);
        return;
    }
    gExitHooks[slot].store(hook);
    std::atexit(runExitHooks);
}

void Thread::registerCurrent(bool osName) {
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
    if (osName)
        setOsName(pthread_self(), threadName);
    ownOsName = osName;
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
