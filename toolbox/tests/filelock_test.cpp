// The named file lock between threads and between processes.

#include "simcommon/SysRoot.h"
#include "toolbox/FileLock.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string testFile(const char* name) {
    return sim::SysRoot::get().writeFile(std::string("/locks/") + name, "content");
}

// Waits until thread tid sits in the given system call (read from /proc/self/task/<tid>/
// syscall). False when the deadline passes or the kernel does not tell.
bool waitUntilBlockedIn(pid_t tid, long syscallNumber, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        if (!in.is_open())
            return false;
        std::string first; // the call's number, or "running"
        in >> first;
        if (first == std::to_string(syscallNumber))
            return true;
        std::this_thread::yield();
    }
    return false;
}

// Runs ZELLockFile(path) on a new thread; ready() once it returned. The thread stays alive
// until the object goes, so its id is not reused by a later thread while it holds the path.
class Locker {
public:
    explicit Locker(std::string p) : path(std::move(p)) {
        thread = std::thread([this] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            started.set_value();
            ZELLockFile(path.c_str());
            locked.set_value();
            finish.get_future().wait();
        });
        started.get_future().wait();
        done = locked.get_future();
    }
    ~Locker() {
        finish.set_value();
        thread.join();
    }
    bool ready(std::chrono::milliseconds wait = 0ms) {
        return done.wait_for(wait) == std::future_status::ready;
    }
    pid_t threadId() const { return tid; }

private:
    std::string path;
    std::promise<void> started;
    std::promise<void> locked;
    std::promise<void> finish;
    std::future<void> done;
    std::atomic<pid_t> tid{0};
    std::thread thread;
};

TEST(FileLock, SecondLockInTheSameThreadReturnsAndOneUnlockFrees) {
    const std::string path = testFile("same-thread");
    ZELLockFile(path.c_str());
    ZELLockFile(path.c_str());
    ZELUnlockFile(path.c_str());
    Locker other(path);
    EXPECT_TRUE(other.ready(5s));
    ZELUnlockFile(path.c_str());
    ZELUnlockFile("never-locked"); // does nothing
}

TEST(FileLock, BareNameWaitsForTheFullPathWhileOtherPathsStayFree) {
    const std::string path = testFile("a.txt");
    ZELLockFile(path.c_str());
    Locker waiter("a.txt"); // names the same entry by its base name
    // The waiter blocks (on the lock list's condition, a futex) and does not return.
    waitUntilBlockedIn(waiter.threadId(), SYS_futex, 5s);
    EXPECT_FALSE(waiter.ready());

    // Meanwhile a third thread locks and unlocks another path.
    const std::string other = testFile("b.txt");
    auto third = std::async(std::launch::async, [&] {
        ZELLockFile(other.c_str());
        ZELUnlockFile(other.c_str());
    });
    EXPECT_EQ(third.wait_for(5s), std::future_status::ready);

    ZELUnlockFile(path.c_str());
    ASSERT_TRUE(waiter.ready(5s));
    // The waiter holds it now; any thread may release it.
    Locker next(path);
    waitUntilBlockedIn(next.threadId(), SYS_futex, 5s);
    EXPECT_FALSE(next.ready());
    ZELUnlockFile("a.txt");
    EXPECT_TRUE(next.ready(5s));
    ZELUnlockFile(path.c_str());
}

TEST(FileLock, MissingFileIsLockedInProcess) {
    const std::string path = sim::SysRoot::get()("/locks/not-there");
    ZELLockFile(path.c_str());
    Locker waiter(path);
    waitUntilBlockedIn(waiter.threadId(), SYS_futex, 5s);
    EXPECT_FALSE(waiter.ready());
    ZELUnlockFile(path.c_str());
    EXPECT_TRUE(waiter.ready(5s));
    ZELUnlockFile(path.c_str());
}

// Written for one real fault: the wait for another process's record lock ran under the lock
// list's mutex, so no other path of the process could be locked or unlocked meanwhile.
TEST(FileLock, ExcludesAnotherProcessWithoutBlockingOtherPaths) {
    const std::string path = testFile("shared.dat");
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZELLockFile(path.c_str());
        char c = 'L';
        (void)!write(fromChild[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        c = 'R'; // announced before the release, so the parent finds it once it holds the lock
        (void)!write(fromChild[1], &c, 1);
        ZELUnlockFile(path.c_str());
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    // The child holds a write lock on the whole file.
    const int probe = open(path.c_str(), O_RDWR);
    ASSERT_GE(probe, 0);
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(probe, F_GETLK, &query), 0);
    EXPECT_EQ(query.l_type, F_WRLCK);
    EXPECT_EQ(query.l_pid, child);
    close(probe);

    Locker waiter(path);
    EXPECT_TRUE(
        waitUntilBlockedIn(waiter.threadId(), SYS_fcntl, 5s) ||
        !std::ifstream("/proc/self/task/" + std::to_string(waiter.threadId()) + "/syscall"));
    EXPECT_FALSE(waiter.ready());

    const std::string other = testFile("other.dat");
    auto third = std::async(std::launch::async, [&] {
        ZELLockFile(other.c_str());
        ZELUnlockFile(other.c_str());
    });
    EXPECT_EQ(third.wait_for(5s), std::future_status::ready);

    c = 'G';
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    ASSERT_TRUE(waiter.ready(10s));
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    EXPECT_EQ(c, 'R');
    ZELUnlockFile(path.c_str());

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        close(fd);
}

TEST(FileLock, OverlongPathIsRefused) {
    const std::string path(5000, 'p');
    ZELLockFile(path.c_str()); // returns at once, nothing locked
    Locker other(path);
    EXPECT_TRUE(other.ready(5s));
}

} // namespace
