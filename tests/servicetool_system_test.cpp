// The service tool over TCP as a technician uses it: the launcher runs the instrument, a peer
// on 127.0.0.1:5432 is refused with a wrong password and let in with the right one, downloads
// the settings file and each file of the diagnostics list by the device's names and, after
// some measuring, the measurement log, and uploads a setup whose changed setting reads back.
#include "SystemTestSupport.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "records/MeasurementRecord.h"
#include "simcommon/Files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using systest::Clock;

constexpr int kWaitMs = 20000;
constexpr int kServicePort = 5432;

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string bytesOf(const Var& value) {
    const ByteBuf buf = value.toByteBufType();
    return std::string(reinterpret_cast<const char*>(buf.data()) + buf.bytesRead(),
                       buf.bytesWritten() - buf.bytesRead());
}

Var bufferOf(const std::string& bytes) {
    return Var(ByteBuf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string le32Bytes(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The socket inodes of the TCP listeners on port (IPv4 and IPv6).
std::vector<std::string> listenerInodes(int port) {
    std::vector<std::string> inodes;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(sim::readWholeFile(table));
        std::string line;
        std::getline(lines, line); // the title
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && local.size() > 5 &&
                local.compare(local.size() - 5, 5, wanted) == 0)
                inodes.push_back(inode);
        }
    }
    return inodes;
}

// True when process pid holds a listening socket on TCP port.
bool listensOn(int pid, int port) {
    const std::vector<std::string> inodes = listenerInodes(port);
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        char target[256];
        const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string link(target, static_cast<std::size_t>(n));
        for (const std::string& inode : inodes)
            if (link == "socket:[" + inode + "]")
                return true;
    }
    return false;
}

class ServiceToolSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}));
        // The port is fixed: an instrument started elsewhere on this machine may hold it, and
        // then a log-in would reach that one.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!listensOn(children.front(), kServicePort)) {
            if (Clock::now() >= deadline)
                ZEL_TEST_UNAVAILABLE("TCP port " << kServicePort
                                                 << " is held by another process; "
                                                    "the controller could not bind it");
            ::usleep(20000); // the controller binds as it starts: nothing to wait on but the clock
        }
    }

    // A TCP connection to the controller's service-tool port.
    bool connectTcp(systest::SstPeer& peer) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kServicePort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (Clock::now() < deadline) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                peer.adopt(fd);
                return true;
            }
            if (fd >= 0)
                ::close(fd);
            ::usleep(20000); // the server is not listening yet: nothing to wait on but the clock
        }
        return false;
    }

    // Sends the log-in; the answer's code, or -100 when it could not be sent or none came.
    int logIn(systest::SstPeer& peer, const std::string& user, const std::string& password) {
        return peer
            .askInt(Signal::USER_ZEZ_AUTHENTICATE, bufferOf(user + "\n" + password + "\n"),
                    Signal::USER_ZEZ_AUTHENTICATE_ACK, kWaitMs)
            .value_or(-100);
    }

    // Downloads a file piece by piece; false when a piece did not come or the file is refused.
    bool download(systest::SstPeer& peer, const std::string& name, std::string& content) {
        content.clear();
        if (!peer.send(Signal::USER_ZEZ_DOWNLOAD_FILE, Var(name)))
            return false;
        for (;;) {
            std::string piece;
            if (!peer.waitFor(
                    [&](unsigned short id, const Var& v) {
                        if (id != Signal::ZEZ_USER_DOWNLOAD_FILE_PIECE)
                            return false;
                        piece = bytesOf(v);
                        return true;
                    },
                    kWaitMs) ||
                piece.size() < 12)
                return false;
            const std::uint32_t size = le32(piece, 0);
            const std::uint32_t offset = le32(piece, 4);
            const std::uint32_t length = le32(piece, 8);
            if (size == 0 || size == 0xFFFFFFFFu || piece.size() != 12 + length)
                return false;
            content += piece.substr(12);
            if (offset != content.size())
                return false;
            if (offset == size)
                return true;
            if (!peer.send(Signal::USER_ZEZ_DOWNLOAD_FILE_PIECE_NXT, Var(Var::CharType)))
                return false;
        }
    }

    // The saved setup as the controller sends it.
    std::string savedSetup(systest::SstPeer& peer) {
        EXPECT_TRUE(peer.send(Signal::USER_ZEZ_SAVESETUP, Var(Var::CharType)));
        std::string text;
        EXPECT_TRUE(peer.waitFor(
            [&](unsigned short id, const Var& v) {
                if (id != Signal::ZEZ_USER_SAVEDSETUP)
                    return false;
                text = v.toStringType();
                return true;
            },
            kWaitMs))
            << logs();
        return text;
    }
};

TEST_F(ServiceToolSystemTest, WrongPasswordIsRefusedAndNothingIsServed) {
    systest::SstPeer sst;
    ASSERT_TRUE(connectTcp(sst)) << logs();
    EXPECT_EQ(-1, logIn(sst, "service", "pelto")) << logs();
    // Not logged in: a download request is dropped and no broadcast reaches the peer.
    ASSERT_TRUE(
        sst.send(Signal::USER_ZEZ_DOWNLOAD_FILE, Var(std::string("/settings/current.txt"))));
    bool anything = false;
    sst.waitFor(
        [&](unsigned short id, const Var&) {
            anything = id != Signal::CONNECTION_KEEP_ALIVE_SIGNAL;
            return anything;
        },
        1500);
    EXPECT_FALSE(anything);
    // The right password on the same connection then lets it in.
    EXPECT_EQ(0, logIn(sst, "service", "zelsim")) << logs();
}

TEST_F(ServiceToolSystemTest, LogsInDownloadsAndUploadsASetup) {
    systest::SstPeer sst;
    ASSERT_TRUE(connectTcp(sst)) << logs();
    ASSERT_EQ(0, logIn(sst, "service", "zelsim")) << logs();

    // The settings file by its name on the device, as the launcher wrote it and the controller
    // keeps it.
    std::string settings;
    ASSERT_TRUE(download(sst, "/settings/current.txt", settings)) << logs();
    EXPECT_NE(settings.find("\"SamplingTime\""), std::string::npos) << settings;
    // A file outside the served directories is refused with an empty piece, and so is the
    // path that opens the settings file here, which is no name of the device's.
    std::string secret;
    EXPECT_FALSE(download(sst, "/etc/shadow", secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_FALSE(download(sst, root + "/settings/current.txt", secret));

    // Written for downloads that took only the paths that open the files here: each file the
    // diagnostics list names downloads by the name the list gives.
    std::string list;
    ASSERT_TRUE(download(sst, "DiagnosticsList", list)) << logs();
    std::istringstream listed(list);
    std::vector<std::string> names;
    for (std::string line; std::getline(listed, line);)
        names.push_back(line);
    ASSERT_GE(names.size(), 3u) << list;
    EXPECT_EQ("/settings/current.txt", names.front()) << list;
    EXPECT_EQ("/var/log/messages", names.back()) << list; // where nothing writes one here
    bool eventLog = false;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(0u, names[i].rfind('/', 0)); // a device path, not one below the sysroot
        EXPECT_EQ(std::string::npos, names[i].find(root));
        std::string content;
        const std::string here = sim::readWholeFile(root + names[i]);
        if (here.empty()) { // one piece of size 0, as for a missing file
            EXPECT_FALSE(download(sst, names[i], content));
            continue;
        }
        EXPECT_TRUE(download(sst, names[i], content)) << logs();
        // The file below the sysroot (an event log may grow meanwhile): its start, the
        // settings' first line or a log's header.
        EXPECT_EQ(here.substr(0, 18), content.substr(0, 18));
        EXPECT_GE(content.size(), here.size());
        eventLog = eventLog || names[i].rfind("/data/event_log", 0) == 0;
    }
    EXPECT_TRUE(eventLog) << list;

    // Some measuring: the first measurement record is published to the tool.
    ASSERT_TRUE(sst.waitForMode({0}, kWaitMs)) << logs();
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_START_MEASURING, Var(0)));
    ASSERT_TRUE(sst.waitFor(
        [](unsigned short id, const Var&) { return id == Signal::ZEZ_MEASUREMENT; }, 40000))
        << logs();

    // The measurement export: the log's range, then its records.
    std::string range;
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE, Var(Var::CharType)));
    ASSERT_TRUE(sst.waitFor(
        [&](unsigned short id, const Var& v) {
            if (id != Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK)
                return false;
            range = bytesOf(v);
            return true;
        },
        kWaitMs))
        << logs();
    ASSERT_EQ(8u, range.size());
    const std::uint32_t first = le32(range, 0);
    const std::uint32_t count = le32(range, 4);
    ASSERT_GE(count, 1u);
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS,
                         bufferOf(le32Bytes(first) + le32Bytes(count))));
    std::string reply;
    ASSERT_TRUE(sst.waitFor(
        [&](unsigned short id, const Var& v) {
            if (id != Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK)
                return false;
            reply = bytesOf(v);
            return true;
        },
        kWaitMs))
        << logs();
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(first, le32(reply, 0));
    const std::uint32_t sent = le32(reply, 4);
    ASSERT_GE(sent, 1u);
    ByteBuf records(reinterpret_cast<const unsigned char*>(reply.data()) + 8, reply.size() - 8);
    ByteStream in(&records);
    MeasurementRecord record;
    record.setClient(0); // no client asked for: the base form
    in >> record;
    ASSERT_TRUE(in.good());
    // Written while sensing (mode 2), stamped with the time of this run.
    EXPECT_EQ(2.0f, record.value(MeasurementRecord::STATE));
    EXPECT_GT(record.getTimeStamp().seconds, 1600000000);

    // A setup upload that changes one setting, which the next save then reads back.
    const std::string before = savedSetup(sst);
    ASSERT_FALSE(before.empty()) << logs();
    const std::string was = "\"SettlingTime\": 300";
    const auto at = before.find(was);
    ASSERT_NE(at, std::string::npos) << before;
    std::string changed = before;
    changed.replace(at, was.size(), "\"SettlingTime\": 450");
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_RESTORESETUP, Var(changed)));
    std::string after;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    do
        after = savedSetup(sst);
    while (after.find("\"SettlingTime\": 450") == std::string::npos && Clock::now() < deadline);
    EXPECT_NE(after.find("\"SettlingTime\": 450"), std::string::npos) << after << logs();
    EXPECT_NE(after.find("\"SamplingTime\": 1500"), std::string::npos) << after;
    // The active settings file the controller keeps holds it as well.
    ASSERT_TRUE(download(sst, "/settings/current.txt", settings)) << logs();
    EXPECT_NE(settings.find("\"SettlingTime\": 450"), std::string::npos) << settings;
}

// Written for an upload written into its target as it went: 480,000 bytes of a cut upload
// stayed in the target after controld was killed and started again.
TEST_F(ServiceToolSystemTest, AnUploadCutByAKillLeavesTheOldFileAndNoTemporary) {
    const std::string target = root + "/tmp/upload.bin";
    std::ofstream(target) << "old";
    const auto temporaries = [&] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/tmp"))
            if (entry.path().filename().string().rfind(".zelupload-", 0) == 0)
                out.push_back(entry.path().string());
        return out;
    };
    systest::SstPeer sst;
    ASSERT_TRUE(connectTcp(sst)) << logs();
    ASSERT_EQ(0, logIn(sst, "service", "zelsim")) << logs();
    std::string piece = le32Bytes(60000) + le32Bytes(0) + le32Bytes(30000);
    std::string name = "/tmp/upload.bin";
    name.resize(256, '\0');
    piece += name + std::string(30000, 'n');
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_FILE, bufferOf(piece)));
    std::string ack;
    ASSERT_TRUE(sst.waitFor(
        [&](unsigned short id, const Var& v) {
            if (id != Signal::ZEZ_USER_FILE_ACK)
                return false;
            ack = bytesOf(v);
            return true;
        },
        kWaitMs))
        << logs();
    ASSERT_GE(ack.size(), 12u);
    EXPECT_EQ(le32(ack, 4), 30000u);
    EXPECT_EQ(le32(ack, 8), 0u) << ack; // no text: taken
    EXPECT_EQ(sim::readWholeFile(target), "old");
    EXPECT_EQ(temporaries().size(), 1u);

    const int controld = children.front();
    ASSERT_EQ(0, ::kill(controld, SIGKILL));
    ASSERT_TRUE(readUntil("controld started again: pid ", kWaitMs / 1000)) << header;
    systest::SstPeer again;
    ASSERT_TRUE(connectTcp(again)) << logs();
    ASSERT_EQ(0, logIn(again, "service", "zelsim")) << logs();
    // The leftover goes as controld starts, before its file services run.
    EXPECT_TRUE(systest::retryUntil([&] { return temporaries().empty(); }, kWaitMs)) << logs();
    EXPECT_EQ(sim::readWholeFile(target), "old");
    // The line reaches the log a little after the removal.
    EXPECT_TRUE(systest::retryUntil(
        [&] {
            return logs({"controld"}).find("left by uploads that were cut") != std::string::npos;
        },
        kWaitMs))
        << logs({"controld"});
}

} // namespace
