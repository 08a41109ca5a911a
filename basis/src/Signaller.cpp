#include "basis/Signaller.h"

#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Holds a read lock for one emission and releases it however the emission ends, so that a
// handler that throws does not leave the signaller locked.
class ReadLocked {
public:
    explicit ReadLocked(RWLock& lock) : mLock(lock) { mLock.lockRead(); }
    ~ReadLocked() { mLock.unlock(); }
    ReadLocked(const ReadLocked&) = delete;
    ReadLocked& operator=(const ReadLocked&) = delete;

private:
    RWLock& mLock;
};

} // namespace

Signaller::Signaller() : mLogName("unknown"), mNextHandle(0) {}

Signaller::~Signaller() {
    unbindAll();
}

int Signaller::bind(std::shared_ptr<Connection> connection) {
    mLock.lockWrite();
    const int handle = mNextHandle++;
    mConnections.emplace(handle, std::move(connection));
    mLock.unlock();
    return handle;
}

void Signaller::unbind(int handle) {
    // The connection is released after the lock: its destructor may free a task or a function
    // whose captures use this signaller.
    std::shared_ptr<Connection> removed;
    mLock.lockWrite();
    auto it = mConnections.find(handle);
    if (it != mConnections.end()) {
        removed = std::move(it->second);
        mConnections.erase(it);
    }
    mLock.unlock();
}

void Signaller::unbindAll() {
    std::map<int, std::shared_ptr<Connection>> removed;
    mLock.lockWrite();
    removed.swap(mConnections);
    mLock.unlock();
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

    ReadLocked locked(mLock);
    for (const auto& entry : mConnections) {
        Connection& connection = *entry.second;
        if (connection.signalId() == id || connection.signalId() == Signal::ANY)
            connection.signal(Var(value), id);
    }
}
