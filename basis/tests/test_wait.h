#pragma once

// Waiting helpers of the thread, task and socket tests: a condition polled up to a deadline, a
// gate that holds a handler until the test opens it, and the scheduler state of a thread.
// Nothing here orders events by sleeping: each wait ends as soon as its condition holds.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace testwait {

// Polls pred until it holds; false once limit has passed. Between polls it yields the
// processor, or sleeps for pause when one is given.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        else
            std::this_thread::yield();
    }
    return true;
}

// Holds every thread that calls pass() until open(), and tells the test how many arrived.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mArrived;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
    }
    // True once n threads have called pass(); false after 10 s.
    bool waitArrived(int n = 1) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mArrived >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mArrived = 0;
    bool mOpen = false;
};

// The scheduler state of one of our own threads ('S' while it sleeps, for example on a lock),
// '?' when it cannot be read.
inline char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

} // namespace testwait
