#pragma once

#include "basis/Mutex.h"

#include <map>
#include <pthread.h>
#include <string>
#include <vector>

// A POSIX thread with a name, entered in a process-wide registry keyed by its pthread id
// while its run() executes, so that any code can ask for the name of the thread it runs on.
//
// The thread that loads libbasis is registered at load time as "MainThread"; programs rename
// it with Thread::getCurrent()->setName(...).
//
// Lifecycle: created (not started) -> running (registered, started) -> ended (unregistered).
// The object must outlive its thread: the destructor neither stops nor joins it.
class Thread {
public:
    Thread();
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates a joinable pthread that runs run(), then waits until the new thread has
    // registered itself. When the thread cannot be created, returns at once and the object
    // stays not started. A second call on a started object does nothing, and so does a call
    // after refuseStart().
    void start();

    // Any thread: makes every later start() do nothing and returns true, or returns false
    // when a thread has already been created (it may not have registered yet; join() waits
    // for its end).
    bool refuseStart();

    // Waits until the thread has registered itself.
    void waitStarted();

    // pthread_join on the thread; returns its result (ESRCH when there is no thread to
    // join: never started, or already joined). Any thread; one of two racing calls joins.
    int join();

    // True from the moment the thread has registered itself until it unregisters.
    bool isStarted() const;

    // The pthread id recorded at registration (0 before).
    unsigned long id() const;

    // Always 0.
    int lwp() const;

    // The name in the registry. A thread started through start() also carries it as its
    // operating-system name (what top -H, ps -L and a debugger show), in the form osName()
    // gives, from its start or from this call on. The main thread keeps the program's name
    // there, which tools use to find the process.
    void setName(const std::string& name);

    // A thread name in the 15 bytes the operating system keeps: without a qualifier that ends
    // in "::"; when still longer, its last word cut to 4 letters (a number stays whole) and
    // the words before it to what is left. "ZEZ :: LCP Proxy Dispatcher" is "LCP Proxy Disp",
    // "SST connection 12" is "SST connecti 12".
    static std::string osName(const std::string& name);
    std::string name() const;

    static pthread_t currentID();

    // The registered Thread of the calling thread, or null for a thread that was not created
    // through Thread (and is not the loading thread).
    static Thread* getCurrent();

    // The name of getCurrent(), or "MainThread" for an unregistered caller.
    static std::string currentName();

    // lwp() of every registered thread, in the order of their pthread ids.
    static std::vector<int> lwps();

    // Registers the calling thread as the main thread named "MainThread". Run once by the
    // library's static initialisation; returns 0.
    static int init();

    // Runs hook once, as the process begins to exit (exit(), or main() returning), on the
    // thread that exits, before every static object is destroyed and before every atexit
    // handler: when that thread is the main thread or one started through start(). An exit
    // from another thread runs it from an atexit handler registered by this call, after the
    // static objects made after this call are gone. Hooks run in the order they were given;
    // at most 8.
    static void beforeExit(void (*hook)());

    // The registry. Both live for the whole process (they are never destroyed, so threads
    // that still run while the process exits may use them).
    static std::map<unsigned long, Thread*>& _threads;
    static Mutex& _threadsMutex;

protected:
    // The body of the thread.
    virtual void run() = 0;

    // Guarded by threadLock; startedCond is signalled whenever it changes.
    bool started;

private:
    static void* entry(void* self);
    void registerCurrent(bool osName);
    void unregisterCurrent();

    mutable Mutex threadLock;
    pthread_t threadHandle; // threadLock
    bool joinable;          // threadLock: a pthread was created and not yet joined
    bool startRefused;      // threadLock: refuseStart() was called
    Cond startedCond;
    std::string threadName; // guarded by threadLock
    unsigned long threadId;
    int lwpNumber;
    bool ownOsName; // started through start(): setName() names the OS thread; threadLock
};
