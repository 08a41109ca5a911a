#include "basis/TaskDebugger.h"

#include "basis/Mutex.h"
#include "basis/Task.h"
#include "basis/Thread.h"
#include "basis/Timer.h"
#include "basis/Var.h"

#include <atomic>
#include <functional>
#include <map>

namespace {

constexpr int PingPeriodMs = 500;

struct TaskData {
    // Written by pong() on the task's thread under the read lock, hence atomic.
    std::atomic<uint32_t> lastAnswer{0};
    std::function<void(Var, unsigned short)> ping;
};

// The registry, its lock and the debugger thread live for the whole process: the thread may
// still run while static objects are destroyed.
std::map<Task*, TaskData>& _tasks = *new std::map<Task*, TaskData>;
RWLock& _mut = *new RWLock;
Thread* _dbgThread = nullptr; // guarded by _mut (write)

uint32_t now() {
    return TimerPool::instance()->absolute();
}

// Pings every registered task every PingPeriodMs until the registry is empty.
class DbgThread : public Thread {
protected:
    void run() override {
        _mut.lockRead();
        while (!_tasks.empty()) {
            for (auto& [task, data] : _tasks) {
                if (!task->mPingEnabled || !task->isStarted())
                    continue;
                const uint32_t silentMs = now() - data.lastAnswer.load();
                if (silentMs < task->mPingTimeout)
                    task->invokeAsync(data.ping, Task::AsyncBlockingPost);
            }
            _mut.unlock();
            TimerPool::instance()->sleep(PingPeriodMs);
            _mut.lockRead();
        }
        _mut.unlock();
    }
};

} // namespace

namespace TaskDebugger {

void registerTask(Task* task) {
    if (task == nullptr)
        return;
    const uint32_t at = now();
    _mut.lockWrite();
    TaskData& data = _tasks[task];
    data.lastAnswer = at;
    data.ping = [task](Var, unsigned short) { pong(task); };
    if (_dbgThread == nullptr) {
        _dbgThread = new DbgThread;
        _dbgThread->setName("Task debugger");
        _dbgThread->start(); // its loop waits for the lock we hold
    }
    _mut.unlock();
}

void unregisterTask(Task* task) {
    _mut.lockWrite();
    _tasks.erase(task);
    _mut.unlock();
}

void pong(Task* task) {
    const uint32_t at = now();
    // The read lock: the debugger may hold the read lock while it waits for space in this
    // very task's queue, and a write lock here would wait for it forever.
    _mut.lockRead();
    auto it = _tasks.find(task);
    if (it != _tasks.end())
        it->second.lastAnswer = at;
    _mut.unlock();
}

bool lastAnswer(Task* task, uint32_t& ms) {
    _mut.lockRead();
    auto it = _tasks.find(task);
    const bool found = it != _tasks.end();
    if (found)
        ms = it->second.lastAnswer.load();
    _mut.unlock();
    return found;
}

} // namespace TaskDebugger
