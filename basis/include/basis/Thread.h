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
    // stays not started. A second call on a started object does nothing.
    void start();

    // Waits until the thread has registered itself.
    void waitStarted();

    // pthread_join on the thread; returns its result (ESRCH when there is no thread to
    // join: never started, or already joined).
    int join();

    // True from the moment the thread has registered itself until it unregisters.
    bool isStarted() const;

    // The pthread id recorded at registration (0 before).
    unsigned long id() const;

    // Always 0.
    int lwp() const;

    // Only the name in the registry changes; the operating system's thread name stays.
    void setName(const std::string& name);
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
    void registerCurrent();
    void unregisterCurrent();

    pthread_t threadHandle;
    bool joinable; // a pthread was created and not yet joined
    mutable Mutex threadLock;
    Cond startedCond;
    std::string threadName; // guarded by threadLock
    unsigned long threadId;
    int lwpNumber;
};
