#include "SstWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace ZEZ_KAR2204 {

namespace {
// How often a connection that takes nothing is looked at for its stall.
constexpr int kStallLookMs = 1000;
} // namespace

SstWriter::SstWriter(int sendStallS) : sendStallS(sendStallS) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    setName("SstWriter");
}

SstWriter::~SstWriter() {
    stop();
    if (wakeRead >= 0)
        ::close(wakeRead);
    if (wakeWrite >= 0)
        ::close(wakeWrite);
}

void SstWriter::stop() {
    stopping = true;
    wake();
    join();
}

void SstWriter::wake() {
    if (wakeWrite < 0)
        return;
    const char byte = 'W';
    // A full pipe has a wake-up in it already.
    while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
}

void SstWriter::want(const std::shared_ptr<SstOwing>& connection) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!owing.emplace(connection->owingSerial(), connection).second)
            return;
    }
    wake();
}

std::size_t SstWriter::waiting() {
    std::lock_guard<std::mutex> guard(lock);
    return owing.size();
}

void SstWriter::run() {
    std::vector<std::shared_ptr<SstOwing>> connections;
    std::vector<pollfd> entries;
    while (!stopping) {
        connections.clear();
        entries.clear();
        entries.push_back({wakeRead, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = owing.begin(); it != owing.end();) {
                std::shared_ptr<SstOwing> c = it->second.lock();
                if (!c) {
                    it = owing.erase(it);
                    continue;
                }
                connections.push_back(std::move(c));
                ++it;
            }
        }
        for (const auto& c : connections)
            entries.push_back({c->owingDescriptor(), POLLOUT, 0});
        const int ready = ::poll(entries.data(), entries.size(), kStallLookMs);
        if (ready < 0 && errno != EINTR)
            break;
        if ((entries[0].revents & POLLIN) != 0) {
            char bytes[64];
            while (::read(wakeRead, bytes, sizeof bytes) > 0) {
            }
        }
        // The number polled is only a hint (the connection's link may have lost it to
        // another socket meanwhile): every write goes through the link, which knows its own.
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const std::shared_ptr<SstOwing>& c = connections[i];
            const bool writable = entries[i + 1].revents != 0;
            if (c->writeOwed(writable, sendStallS)) {
                std::lock_guard<std::mutex> guard(lock);
                owing.erase(c->owingSerial());
                // Owed again meanwhile: it would have found itself in the table and not come
                // back; it is looked at once more.
                if (c->owesAny())
                    owing.emplace(c->owingSerial(), c);
            }
        }
        // The last reference may go here: the connection is then handed to its server's
        // dispatcher thread to be freed (its deleter), nothing waits for it.
        connections.clear();
    }
}

} // namespace ZEZ_KAR2204
