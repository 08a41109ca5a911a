#include "FileReceiver.h"

#include "PeerTestUtil.h"
#include "basis/ByteBuf.h"
#include "basis/Checksum.h"
#include "basis/RequestOrigin.h"
#include "basis/Signal.h"
#include "basis/Timer.h"
#include "basis/Var.h"
#include "simcommon/TestFileSystems.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace filereceiver_test {

namespace {

using namespace std::chrono_literals;

const sim::SysRoot& root() {
    return sim::SysRoot::get();
}

// A piece with every header field as given, whatever the data holds.
ByteBuf rawPiece(int32_t total, int32_t position, int32_t n, const std::string& name,
                 const std::string& data) {
    std::vector<unsigned char> out(FileReceiver::HeaderSize + data.size(), 0);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(static_cast<uint32_t>(total) >> (8 * i));
        out[4 + i] = static_cast<unsigned char>(static_cast<uint32_t>(position) >> (8 * i));
        out[8 + i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (8 * i));
    }
    std::memcpy(out.data() + 12, name.data(), std::min<std::size_t>(name.size(), 256));
    std::memcpy(out.data() + FileReceiver::HeaderSize, data.data(), data.size());
    return ByteBuf(out.data(), out.size());
}

ByteBuf piece(int32_t total, int32_t position, const std::string& name, const std::string& data) {
    return rawPiece(total, position, static_cast<int32_t>(data.size()), name, data);
}

// The uploads' temporary files in /tmp, by platform path.
std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    const std::string dir = root()("/tmp");
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d))
            if (std::strncmp(entry->d_name, FileReceiver::TemporaryPrefix,
                             std::strlen(FileReceiver::TemporaryPrefix)) == 0)
                out.push_back(dir + "/" + entry->d_name);
        ::closedir(d);
    }
    return out;
}

// What the upload in progress has written so far (its one temporary file); "" when none.
std::string partial() {
    const std::vector<std::string> files = temporaries();
    if (files.size() != 1)
        return "";
    std::ifstream in(files[0], std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Ack {
    int32_t total;
    int32_t position;
    std::string name;
    std::string text;
    uint32_t crc;
};

Ack decode(const Var& v) {
    const ByteBuf buf = v.toByteBufType();
    const unsigned char* p = buf.data();
    Ack ack{};
    ack.total = static_cast<int32_t>(le32(p));
    ack.position = static_cast<int32_t>(le32(p + 4));
    const uint32_t t = le32(p + 8);
    EXPECT_EQ(buf.bytesWritten(), 272u + t);
    ack.name = reinterpret_cast<const char*>(p + 12);
    ack.text.assign(reinterpret_cast<const char*>(p + 268), t);
    ack.crc = le32(p + 268 + t);
    return ack;
}

uint32_t crcOf(const std::string& data) {
    checksum c;
    c.init();
    return c.calculateChecksum(data.data(), static_cast<int>(data.size()));
}

// The update service on /tmp/swus for one dialogue: sends `ready`, reads the request up to its
// NUL and answers `reply` (nothing when empty).
class FakeUpdateService {
public:
    FakeUpdateService(std::string readyByte, std::string replyByte)
        : ready(std::move(readyByte)), reply(std::move(replyByte)) {
        const std::string path = root()("/tmp/swus");
        ::unlink(path.c_str());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 1) == 0;
        worker = std::thread([this] { serve(); });
    }
    ~FakeUpdateService() {
        done = true;
        if (worker.joinable())
            worker.join();
        ::close(listener);
        ::unlink(root()("/tmp/swus").c_str());
    }
    // The request as read; valid once the receiver's dialogue has returned.
    std::string request() {
        done = true;
        if (worker.joinable())
            worker.join();
        return received;
    }

    bool bound = false;

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int fd = -1;
        while (fd < 0 && !done && std::chrono::steady_clock::now() < deadline) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                fd = ::accept(listener, nullptr, nullptr);
        }
        if (fd < 0)
            return;
        // The receiver may have given up and closed: that must fail the case, not end the
        // test program with SIGPIPE.
        if (!ready.empty())
            (void)::send(fd, ready.data(), ready.size(), MSG_NOSIGNAL);
        char c;
        while (!ready.empty() && ::read(fd, &c, 1) == 1 && (received.push_back(c), c != '\0')) {
        }
        if (!reply.empty())
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Holds the link until the receiver has closed its end.
        while (::read(fd, &c, 1) > 0) {
        }
        ::close(fd);
    }

    std::string ready, reply, received;
    int listener = -1;
    std::atomic<bool> done{false};
    std::thread worker;
};

class FileReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        root().makeDir("/tmp");
        ::unlink(root()("/tmp/swus").c_str());
        receiver->bind(recorder.connection());
        receiver->setExit([this](int status) { exits.push_back(status); });
        receiver->setReadyWait(200ms);
    }

    std::vector<Ack> acks() {
        std::vector<Ack> out;
        for (const Var& v : recorder.values(Signal::ZEZ_USER_FILE_ACK))
            out.push_back(decode(v));
        return out;
    }
    std::vector<int> progress() {
        std::vector<int> out;
        for (const Var& v : recorder.values(Signal::ZEZ_USER_FLASH_PROGRESS))
            out.push_back(v.toInt32Type());
        return out;
    }

    TimerPool pool; // ticked by hand
    std::shared_ptr<FileReceiver> receiver = std::make_shared<FileReceiver>(&pool);
    ctltest::Recorder recorder;
    std::vector<int> exits;
};

constexpr int Begun = 128 << 8 | 100;
constexpr int Ended = 96 << 8 | 100;

TEST_F(FileReceiverTest, UploadsInPiecesWithRunningCrcThenRefusesRepeatOfLastPiece) {
    const std::string name = "/tmp/abc.bin";
    ::testing::internal::CaptureStderr();
    receiver->onUserFile(piece(3, 0, name, "a"));
    receiver->onUserFile(piece(3, 1, name, "bc"));
    // Nothing listens on /tmp/swus: the dialogue stops and the fields are kept.
    receiver->onUserFile(piece(3, 1, name, "bc"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot connect on socket /tmp/swus\n"), std::string::npos) << err;

    const std::vector<Ack> a = acks();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].position, 1);
    EXPECT_EQ(a[0].total, 3);
    EXPECT_EQ(a[0].name, name);
    EXPECT_EQ(a[0].crc, crcOf("a"));
    EXPECT_EQ(a[0].text, "");
    EXPECT_EQ(a[1].position, 3);
    EXPECT_EQ(a[1].crc, 0x359A672Fu);
    EXPECT_EQ(a[1].text, "");
    EXPECT_EQ(a[2].text, "Expected fragment of file \"/tmp/abc.bin\" from position 3 , received "
                         "file \"/tmp/abc.bin\" from position 1 , canceling download.");
    EXPECT_EQ(a[2].crc, 0x359A672Fu);
    EXPECT_EQ(progress(), std::vector<int>{Begun});
    EXPECT_EQ(root().readFile("/tmp/abc.bin"), "abc");
    EXPECT_EQ(receiver->totalSize(), 0);
}

TEST_F(FileReceiverTest, OnePieceUploadAndEmptyFileAreHandedOverAtOnce) {
    receiver->onUserFile(piece(3, 0, "/tmp/one", "abc"));
    EXPECT_EQ(acks().back().crc, 0x359A672Fu);

    root().writeFile("/tmp/empty", "old content");
    receiver->onUserFile(piece(0, 0, "/tmp/empty", ""));
    const Ack ack = acks().back();
    EXPECT_EQ(ack.position, 0);
    EXPECT_EQ(ack.text, "");
    EXPECT_EQ(root().readFile("/tmp/empty"), "");
    EXPECT_EQ(progress(), (std::vector<int>{Begun, Begun}));
    EXPECT_EQ(::access(root()("/tmp/empty").c_str(), F_OK), 0);
}

TEST_F(FileReceiverTest, RefusedPiecesReportWhatWasExpectedAndLeaveIdle) {
    receiver->onUserFile(piece(10, 0, "/tmp/f", "1234"));
    receiver->onUserFileStop();
    receiver->onUserFile(piece(10, 30000, "/tmp/f", "x"));
    Ack ack = acks().back();
    EXPECT_EQ(ack.text,
              "Received unexpected file \"/tmp/f\" from position 30000 , canceling download.");
    EXPECT_EQ(ack.total, 0);
    EXPECT_EQ(ack.position, 0);
    EXPECT_EQ(ack.name, "");

    receiver->onUserFile(piece(10, 0, "/tmp/f", "12"));
    receiver->onUserFile(piece(10, 2, "/tmp/f", "34"));
    receiver->onUserFile(piece(10, 2, "/tmp/f", "34"));
    ack = acks().back();
    EXPECT_EQ(ack.text, "Expected fragment of file \"/tmp/f\" from position 4 , received file "
                        "\"/tmp/f\" from position 2 , canceling download.");
    EXPECT_EQ(ack.position, 4);
    EXPECT_EQ(ack.total, 10);
    EXPECT_EQ(receiver->totalSize(), 0);

    // Other size or other name: refused the same way.
    for (const ByteBuf& wrong : {piece(11, 2, "/tmp/f", "34"), piece(10, 2, "/tmp/g", "34")}) {
        receiver->onUserFile(piece(10, 0, "/tmp/f", "12"));
        receiver->onUserFile(wrong);
        EXPECT_EQ(acks().back().text.rfind("Expected fragment of file \"/tmp/f\"", 0), 0u);
        EXPECT_EQ(receiver->totalSize(), 0);
    }
}

// An upload refused half-way used to leave its partial file in /tmp; and a piece past the
// announced length was acknowledged and written, so the upload never completed nor failed.
TEST_F(FileReceiverTest, RefusedUploadLeavesNoPartialFile) {
    struct Case {
        const char* what;
        ByteBuf second;
        const char* text;
    };
    const Case cases[] = {
        {"wrong position", piece(10, 5, "/tmp/p", "345"),
         "Expected fragment of file \"/tmp/p\" from position 2 , received file \"/tmp/p\" from "
         "position 5 , canceling download."},
        {"past the length", piece(10, 2, "/tmp/p", "3456789abc"),
         "Fragment of file \"/tmp/p\" from position 2 with 10 bytes runs past its length 10 , "
         "canceling download."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        receiver->onUserFile(piece(10, 0, "/tmp/p", "12"));
        ASSERT_EQ(partial(), "12");
        receiver->onUserFile(c.second);
        EXPECT_EQ(acks().back().text, c.text);
        EXPECT_EQ(receiver->totalSize(), 0);
        EXPECT_NE(::access(root()("/tmp/p").c_str(), F_OK), 0);
        EXPECT_TRUE(temporaries().empty());
    }

    // A first piece longer than its upload is refused before anything is written.
    receiver->onUserFile(piece(3, 0, "/tmp/q", "0123456789"));
    EXPECT_EQ(acks().back().text, "Fragment of file \"/tmp/q\" from position 0 with 10 bytes "
                                  "runs past its length 3 , canceling download.");
    EXPECT_NE(::access(root()("/tmp/q").c_str(), F_OK), 0);
    EXPECT_TRUE(progress().empty());
}

TEST_F(FileReceiverTest, NewUploadAtPositionZeroRestartsTheCrc) {
    receiver->onUserFile(piece(6, 0, "/tmp/r", "xyz"));
    receiver->onUserFile(piece(3, 0, "/tmp/r", "a"));
    receiver->onUserFile(piece(3, 1, "/tmp/r", "bc"));
    EXPECT_EQ(acks().back().crc, 0x359A672Fu);
    EXPECT_EQ(root().readFile("/tmp/r"), "abc");
}

TEST_F(FileReceiverTest, WritesOnlyPlainFilesDirectlyInsideTmp) {
    root().makeDir("/tmp/sub");
    root().writeFile("/etc/target", "keep");
    ::unlink(root()("/tmp/link").c_str());
    ASSERT_EQ(::symlink(root()("/etc/target").c_str(), root()("/tmp/link").c_str()), 0);
    ::mkfifo(root()("/tmp/fifo").c_str(), 0600);
    for (const char* name : {"/etc/target", "/tmp/../etc/target", "/tmp/sub/x", "/tmp/.", "/tmp/..",
                             "/tmp/", "target", "tmp/x", "/tmp/link", "/tmp/fifo", "/tmp/sub"}) {
        SCOPED_TRACE(name);
        recorder.clear();
        receiver->onUserFile(piece(4, 0, name, "evil"));
        const std::vector<Ack> a = acks();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].text, "ERROR opening \"" + std::string(name) +
                                 "\" file for writing, canceling download.");
        EXPECT_EQ(receiver->totalSize(), 0);
    }
    EXPECT_EQ(root().readFile("/etc/target"), "keep");
    EXPECT_EQ(::access(root()("/tmp/sub/x").c_str(), F_OK), -1);

    // An upload whose file is taken away under it fails at its end.
    receiver->onUserFile(piece(4, 0, "/tmp/gone", "ab"));
    for (const std::string& file : temporaries())
        ::unlink(file.c_str());
    receiver->onUserFile(piece(4, 2, "/tmp/gone", "cd"));
    EXPECT_EQ(acks().back().text, "ERROR writing file \"/tmp/gone\", canceling download.");
    EXPECT_NE(::access(root()("/tmp/gone").c_str(), F_OK), 0);
}

// A malformed piece used to be dropped without an answer, so the uploader waited for an
// acknowledgement that never came, and the upload's partial file stayed in /tmp.
TEST_F(FileReceiverTest, MalformedPiecesAreRefusedWithATextOfTheirOwnAndEndTheUpload) {
    std::vector<unsigned char> noNul(FileReceiver::HeaderSize, 'x');
    std::memset(noNul.data(), 0, 12);
    struct Case {
        const char* what;
        Var value;
        std::string text;
    };
    const Case cases[] = {
        {"not a buffer", Var(5),
         "Received a piece of type Int32Type instead of a byte buffer, canceling download."},
        {"shorter than the header", Var(ByteBuf("abc", 3)),
         "Received a piece of 3 bytes, shorter than its 268-byte header, canceling download."},
        {"name without NUL", Var(ByteBuf(noNul.data(), noNul.size())),
         "Received a piece whose file name does not end within its 256 bytes, canceling "
         "download."},
        {"negative size", Var(rawPiece(-1, 3, 2, "/tmp/m", "de")),
         "Received file \"/tmp/m\" with the negative size -1 , canceling download."},
        {"negative position", Var(rawPiece(6, -3, 2, "/tmp/m", "de")),
         "Received file \"/tmp/m\" from the negative position -3 , canceling download."},
        {"negative length", Var(rawPiece(6, 3, -1, "/tmp/m", "")),
         "Received file \"/tmp/m\" from position 3 with the negative length -1 , canceling "
         "download."},
        {"announces more than it carries", Var(rawPiece(6, 3, 3, "/tmp/m", "de")),
         "Received file \"/tmp/m\" from position 3 announcing 3 bytes and carrying 2 , "
         "canceling download."},
        {"announces far more", Var(rawPiece(6, 3, 0x7FFFFFFF, "/tmp/m", "de")),
         "Received file \"/tmp/m\" from position 3 announcing 2147483647 bytes and carrying 2 , "
         "canceling download."},
        {"position plus length overflows", Var(rawPiece(0x7FFFFFFF, 0x7FFFFFFF, 2, "/tmp/m", "de")),
         "Expected fragment of file \"/tmp/m\" from position 3 , received file \"/tmp/m\" from "
         "position 2147483647 , canceling download."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        receiver->onUserFile(piece(6, 0, "/tmp/m", "abc"));
        ASSERT_EQ(partial(), "abc");
        receiver->onUserFileValue(c.value);
        const std::vector<Ack> a = acks();
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[1].text, c.text);
        // The acknowledgement shows the upload that was expected.
        EXPECT_EQ(a[1].total, 6);
        EXPECT_EQ(a[1].position, 3);
        EXPECT_EQ(a[1].name, "/tmp/m");
        EXPECT_EQ(receiver->totalSize(), 0);
        EXPECT_NE(::access(root()("/tmp/m").c_str(), F_OK), 0);
        EXPECT_TRUE(temporaries().empty());
    }
    // With no upload in progress the answer carries nothing expected.
    recorder.clear();
    receiver->onUserFileValue(Var(ByteBuf("abc", 3)));
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(acks()[0].total, 0);
    EXPECT_EQ(acks()[0].name, "");
}

// A stopped, stalled or overtaken upload used to leave its partial file in /tmp.
TEST_F(FileReceiverTest, AnUploadThatDoesNotCompleteLeavesNoFile) {
    const auto gone = [](const char* name) { return ::access(root()(name).c_str(), F_OK) != 0; };

    receiver->onUserFile(piece(10, 0, "/tmp/stop", "abc"));
    ASSERT_EQ(partial(), "abc");
    receiver->onUserFileStop();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(gone("/tmp/stop"));

    receiver->onUserFile(piece(60000, 0, "/tmp/stall", std::string(30000, 'x')));
    ASSERT_EQ(temporaries().size(), 1u);
    receiver->onTimeout();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(gone("/tmp/stall"));

    // A new upload takes over: the first one's file goes, the second one's stays.
    receiver->onUserFile(piece(10, 0, "/tmp/first", "abc"));
    receiver->onUserFile(piece(3, 0, "/tmp/second", "ab"));
    EXPECT_EQ(partial(), "ab");
    // The same name taken over is the new upload's file.
    receiver->onUserFile(piece(4, 0, "/tmp/second", "xy"));
    EXPECT_EQ(partial(), "xy");

    // The receiver ends with an upload open.
    receiver->quit();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(gone("/tmp/first"));
    EXPECT_TRUE(gone("/tmp/second"));

    // A complete file is the hand-over's: a stop afterwards keeps it.
    auto other = std::make_shared<FileReceiver>(&pool);
    other->setReadyWait(200ms);
    ::testing::internal::CaptureStderr();
    other->onUserFile(piece(3, 0, "/tmp/done", "abc"));
    (void)::testing::internal::GetCapturedStderr();
    other->onUserFileStop();
    other->quit();
    EXPECT_EQ(root().readFile("/tmp/done"), "abc");
}

// A 2 GB total used to be taken and written towards until the disk was full.
TEST_F(FileReceiverTest, ATotalBeyondTheFreeSpaceIsRefusedAtTheFirstPiece) {
    const int64_t free = 100 * 1024 * 1024;
    std::string probed;
    receiver->setFreeSpace([&](const std::string& dir) {
        probed = dir;
        return free;
    });
    const int32_t room = static_cast<int32_t>(free - FileReceiver::SpaceMargin);
    struct Case {
        int32_t total;
        bool taken;
    };
    for (const Case& c : {Case{0x7FFFFFFF, false}, Case{room + 1, false}, Case{room, true}}) {
        SCOPED_TRACE(c.total);
        recorder.clear();
        ::unlink(root()("/tmp/big").c_str());
        receiver->onUserFile(piece(c.total, 0, "/tmp/big", "abc"));
        const Ack ack = acks().back();
        if (c.taken) {
            EXPECT_EQ(ack.text, "");
            EXPECT_EQ(receiver->totalSize(), c.total);
        } else {
            EXPECT_EQ(ack.text, "ERROR no room for file \"/tmp/big\" of " +
                                    std::to_string(c.total) +
                                    " bytes, 104857600 bytes free, canceling download.");
            EXPECT_EQ(ack.total, c.total);
            EXPECT_EQ(ack.position, 0);
            EXPECT_EQ(receiver->totalSize(), 0);
            EXPECT_NE(::access(root()("/tmp/big").c_str(), F_OK), 0);
        }
    }
    EXPECT_EQ(probed, root()("/tmp/"));
    receiver->onUserFileStop();

    // On the real file system a small upload passes.
    receiver->setFreeSpace(nullptr);
    recorder.clear();
    receiver->onUserFile(piece(10, 0, "/tmp/small", "abc"));
    EXPECT_EQ(acks().back().text, "");
}

struct Dialogue {
    const char* name;
    const char* ready;
    const char* reply;
    const char* request; // expected, "" when none is written
    std::vector<int> progress;
    bool exits;
    int32_t totalAfter; // the receiver's total size after the dialogue
};

// Written for a wait for the ready byte (200 ms) shorter than a busy machine may take to
// schedule the fake service's thread: the receiver gave up before "1" came and closed, and the
// service's write to the closed link ended the test program with SIGPIPE. Only the case that
// never sends the byte waits for the bound.
TEST_F(FileReceiverTest, HandsTheFinishedFileToTheUpdateService) {
    const Dialogue cases[] = {
        {"/tmp/linuximage-update.raucb",
         "1",
         "1",
         "linux /tmp/linuximage-update.raucb",
         {Begun, Ended},
         false,
         0},
        {"/tmp/app.raucb", "1", "2", "raucbundle /tmp/app.raucb", {Begun}, true, 3},
        {"/tmp/data.bin", "1", "3", "data /tmp/data.bin", {Begun}, true, 3},
        {"/tmp/data.bin", "1", "9", "data /tmp/data.bin", {Begun}, false, 3},
        {"/tmp/data.bin", "0", "", "", {Begun}, false, 3},
        {"/tmp/data.bin", "", "", "", {Begun}, false, 3}, // never ready: the wait is bounded
    };
    for (const Dialogue& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ready " + c.ready + " reply " + c.reply);
        recorder.clear();
        exits.clear();
        receiver->setReadyWait(*c.ready ? 60s : 200ms);
        std::string request;
        {
            FakeUpdateService service(c.ready, c.reply);
            ASSERT_TRUE(service.bound);
            receiver->onUserFile(piece(3, 0, c.name, "abc"));
            request = service.request();
        }
        EXPECT_EQ(request, *c.request ? std::string(c.request) + '\0' : std::string());
        EXPECT_EQ(progress(), c.progress);
        EXPECT_EQ(exits, c.exits ? std::vector<int>{0} : std::vector<int>{});
        // The final acknowledgement went out before the hand-over.
        EXPECT_EQ(recorder.ids().front(), Signal::ZEZ_USER_FILE_ACK);
        EXPECT_EQ(receiver->totalSize(), c.totalAfter);
    }
}

// Through the task and the queued bindings: a piece of the wrong type is refused, and an
// upload whose next piece does not come within 50 s (1000 ticks) is forgotten with its file.
TEST_F(FileReceiverTest, StalledUploadIsForgottenOnTheTask) {
    auto server = std::make_shared<Signaller>();
    receiver->init(server);
    receiver->start();
    server->__signal(Signal::USER_ZEZ_FILE, Var(5));
    server->__signal(Signal::USER_ZEZ_FILE, Var(piece(3, 0, "/tmp/stall", "a")));
    // Everything queued before has run, so the piece timer is running.
    const auto drain = [this] {
        receiver->invokeAsync([](Var, unsigned short) {},
                              Task::AsyncBlockingPost | Task::AsyncWaitDone);
    };
    drain();
    ASSERT_EQ(recorder.count(Signal::ZEZ_USER_FILE_ACK), 2u);
    ASSERT_EQ(partial(), "a");
    for (int i = 0; i < 1001; ++i)
        pool.handleWakeUp();
    server->__signal(Signal::USER_ZEZ_FILE, Var(piece(3, 1, "/tmp/stall", "bc")));
    ASSERT_TRUE(recorder.waitCount(Signal::ZEZ_USER_FILE_ACK, 3));
    receiver->quit();
    const std::vector<Ack> a = acks();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].text,
              "Received a piece of type Int32Type instead of a byte buffer, canceling download.");
    EXPECT_EQ(a[2].text,
              "Received unexpected file \"/tmp/stall\" from position 1 , canceling download.");
    EXPECT_NE(::access(root()("/tmp/stall").c_str(), F_OK), 0);
    EXPECT_TRUE(temporaries().empty());
}

// A request of one connection: every request of it names the same peer.
class ConnectionOrigin : public RequestOrigin {
public:
    explicit ConnectionOrigin(const std::shared_ptr<int>& connection) : connection(connection) {}
    std::weak_ptr<const void> peer() const override { return connection; }

private:
    std::weak_ptr<int> connection;
};

// Written for one upload state shared by every connection: another connection's malformed
// piece cancelled an upload, and after its uploader had gone a piece of anybody at its next
// position was written into its file.
TEST_F(FileReceiverTest, AnUploadBelongsToTheConnectionThatBeganIt) {
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    const auto as = [](const std::shared_ptr<int>& connection, const std::function<void()>& f) {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(connection));
        f();
    };
    as(a, [&] { receiver->onUserFile(piece(10, 0, "/tmp/a", "abc")); });
    // Whatever another connection sends is refused to it and leaves the upload alone.
    struct Case {
        const char* what;
        std::function<void()> send;
        const char* text; // "" when not answered
    };
    const Case cases[] = {
        {"a malformed piece", [&] { receiver->onUserFile(ByteBuf("xy", 2)); },
         "Received a piece of 2 bytes, shorter than its 268-byte header, canceling download."},
        {"not a buffer", [&] { receiver->onUserFileValue(Var(7)); },
         "Received a piece of type Int32Type instead of a byte buffer, canceling download."},
        {"a first piece", [&] { receiver->onUserFile(piece(4, 0, "/tmp/b", "wxyz")); },
         "Received file \"/tmp/b\" while the upload of another connection is in progress , "
         "refused."},
        {"the next piece", [&] { receiver->onUserFile(piece(10, 3, "/tmp/a", "OWNED")); },
         "Received file \"/tmp/a\" while the upload of another connection is in progress , "
         "refused."},
        {"a stop", [&] { receiver->onUserFileStop(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        as(b, c.send);
        const std::vector<Ack> answered = acks();
        ASSERT_EQ(answered.size(), std::string(c.text).empty() ? 0u : 1u);
        if (!answered.empty()) {
            EXPECT_EQ(answered[0].text, c.text);
            EXPECT_EQ(answered[0].total, 0);
        }
        EXPECT_EQ(receiver->position(), 3);
        EXPECT_EQ(partial(), "abc");
    }
    EXPECT_NE(::access(root()("/tmp/b").c_str(), F_OK), 0);
    ::testing::internal::CaptureStderr(); // nothing listens for the hand-over
    as(a, [&] { receiver->onUserFile(piece(10, 3, "/tmp/a", "defghij")); });
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(acks().back().text, "");
    EXPECT_EQ(root().readFile("/tmp/a"), "abcdefghij");

    // Its connection gone, the upload ends and its file goes: at the next look, or at the
    // next piece of anybody, which then continues nothing.
    for (bool byPiece : {false, true}) {
        SCOPED_TRACE(byPiece ? "by a piece" : "by the look");
        auto gone = std::make_shared<int>(3);
        as(gone, [&] { receiver->onUserFile(piece(10, 0, "/tmp/c", "abc")); });
        ASSERT_EQ(partial(), "abc");
        gone.reset();
        recorder.clear();
        if (byPiece) {
            as(b, [&] { receiver->onUserFile(piece(10, 3, "/tmp/c", "OWNED")); });
            EXPECT_EQ(acks().back().text, "Received unexpected file \"/tmp/c\" from position 3 , "
                                          "canceling download.");
        } else {
            receiver->onOwnerCheck();
        }
        EXPECT_TRUE(temporaries().empty());
        EXPECT_EQ(receiver->totalSize(), 0);
        EXPECT_NE(::access(root()("/tmp/c").c_str(), F_OK), 0);
    }
    // Then another connection may upload.
    as(b, [&] { receiver->onUserFile(piece(4, 0, "/tmp/b", "wx")); });
    EXPECT_EQ(acks().back().text, "");
    EXPECT_EQ(partial(), "wx");
}

// The look for a closed uploader runs by itself, each second, on the receiver's task.
TEST_F(FileReceiverTest, AClosedUploadersFileGoesWithinASecond) {
    auto server = std::make_shared<Signaller>();
    receiver->init(server);
    receiver->start();
    const auto drain = [this] {
        receiver->invokeAsync([](Var, unsigned short) {},
                              Task::AsyncBlockingPost | Task::AsyncWaitDone);
    };
    auto connection = std::make_shared<int>(1);
    {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(connection));
        server->__signal(Signal::USER_ZEZ_FILE, Var(piece(10, 0, "/tmp/closed", "abc")));
    }
    drain();
    ASSERT_EQ(partial(), "abc");
    for (int i = 0; i < 20; ++i)
        pool.handleWakeUp();
    drain();
    EXPECT_EQ(partial(), "abc"); // its connection is still there
    connection.reset();
    for (int i = 0; i < 20; ++i)
        pool.handleWakeUp();
    drain();
    EXPECT_TRUE(temporaries().empty());
    receiver->quit();
}

// Written for uploads written into their target as they went: a cut upload left its part in
// the target, and a hard link planted at the target was written through ("OWNED" in a file
// under etc/).
TEST_F(FileReceiverTest, TheTargetIsTheOldFileOrTheWholeNewOneAndALinkIsReplaced) {
    root().writeFile("/etc/victim", "precious");
    ::unlink(root()("/tmp/x").c_str());
    ASSERT_EQ(::link(root()("/etc/victim").c_str(), root()("/tmp/x").c_str()), 0);
    receiver->onUserFile(piece(5, 0, "/tmp/x", "OW"));
    EXPECT_EQ(root().readFile("/tmp/x"), "precious");
    EXPECT_EQ(partial(), "OW");
    ::testing::internal::CaptureStderr();
    receiver->onUserFile(piece(5, 2, "/tmp/x", "NED"));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(acks().back().text, "");
    EXPECT_EQ(root().readFile("/tmp/x"), "OWNED");
    EXPECT_EQ(root().readFile("/etc/victim"), "precious");
    EXPECT_TRUE(temporaries().empty());

    // A cut upload leaves the file from before.
    root().writeFile("/tmp/old", "old");
    receiver->onUserFile(piece(6, 0, "/tmp/old", "new"));
    receiver->onUserFileStop();
    EXPECT_EQ(root().readFile("/tmp/old"), "old");
    EXPECT_TRUE(temporaries().empty());
}

// A file system whose folders cannot be synced: every other call as the kernel does it.
class FolderSyncFails : public sim::NoSyncFileSystem {
public:
    int fsync(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EIO;
            return -1;
        }
        return sim::NoSyncFileSystem::fsync(fd);
    }
};

// An upload is acknowledged whole only once its name is on the medium too: a folder that cannot
// be synced makes the last piece's acknowledgement an error, and nothing is handed over.
TEST_F(FileReceiverTest, AnUploadWhoseFolderCannotBeSyncedIsNotAcknowledgedWhole) {
    FolderSyncFails failing;
    sim::InstalledFileSystem installed(failing);
    receiver->onUserFile(piece(6, 0, "/tmp/synced", "abc"));
    EXPECT_EQ(acks().back().text, "");
    receiver->onUserFile(piece(6, 3, "/tmp/synced", "def"));
    EXPECT_EQ(acks().back().text, "ERROR writing file \"/tmp/synced\", canceling download.")
        << "the last piece was acknowledged without its name on the medium";
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(temporaries().empty());
}

// Written for the temporary files of a killed run: nothing else would ever remove them.
TEST_F(FileReceiverTest, LeftoverTemporaryFilesAreRemovedAtTheStart) {
    root().writeFile("/etc/victim", "precious");
    root().writeFile(std::string("/tmp/") + FileReceiver::TemporaryPrefix + "0123", "cut");
    root().writeFile("/tmp/keep", "kept");
    const std::string link = root()("/tmp/") + FileReceiver::TemporaryPrefix + "link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(root()("/etc/victim").c_str(), link.c_str()), 0);
    ::testing::internal::CaptureStderr();
    FileReceiver::removeLeftoverUploads();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("left by uploads that were cut"), std::string::npos) << log;
    EXPECT_EQ(temporaries(), std::vector<std::string>{link}); // a link is no upload's
    EXPECT_EQ(root().readFile("/tmp/keep"), "kept");
    EXPECT_EQ(root().readFile("/etc/victim"), "precious");
    ::unlink(link.c_str());
}

// Written for names with a newline: they were taken, and split the log lines that name them.
TEST_F(FileReceiverTest, ANameWithAControlCharacterIsRefused) {
    for (const char* name : {"/tmp/a\nb", "/tmp/a\tb", "/tmp/\x1b[2J", "/tmp/del\x7f"}) {
        SCOPED_TRACE(name);
        recorder.clear();
        receiver->onUserFile(piece(3, 0, name, "abc"));
        ASSERT_EQ(acks().size(), 1u);
        EXPECT_EQ(acks()[0].text,
                  "Received a file name with a control character, canceling download.");
        EXPECT_NE(::access(root()(name).c_str(), F_OK), 0);
        EXPECT_TRUE(temporaries().empty());
    }
}

// Written for an upload named like the receiver's own temporary files: it was taken, and the
// next start removed the finished file as the leftover of a cut upload.
TEST_F(FileReceiverTest, ANameWithTheTemporaryPrefixIsRefused) {
    const std::string prefixed = std::string("/tmp/") + FileReceiver::TemporaryPrefix;
    for (const std::string& name : {prefixed + "0123abcd", prefixed}) {
        SCOPED_TRACE(name);
        recorder.clear();
        receiver->onUserFile(piece(3, 0, name, "abc"));
        ASSERT_EQ(acks().size(), 1u);
        EXPECT_EQ(acks()[0].text, "Received a file name beginning with .zelupload-, which is "
                                  "kept for uploads in progress, canceling download.");
        EXPECT_EQ(receiver->totalSize(), 0);
        EXPECT_NE(::access(root()(name).c_str(), F_OK), 0);
        EXPECT_TRUE(temporaries().empty());
        EXPECT_TRUE(progress().empty());
    }
    // The prefix inside a name is no prefix.
    ::testing::internal::CaptureStderr(); // nothing listens for the hand-over
    receiver->onUserFile(piece(3, 0, std::string("/tmp/x") + FileReceiver::TemporaryPrefix, "abc"));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(acks().back().text, "");
}

// Three connections that begin, continue, break off, stop and close uploads at random; after
// every step: at most one upload runs and only its own connection moves it, what it has
// written is exactly what it was sent, every piece is answered once (refused with a text or
// taken), and each target is absent or holds a whole upload.
TEST_F(FileReceiverTest, RandomConnectionsNeverMixTheirUploads) {
    ::testing::internal::CaptureStderr(); // nothing listens for the hand-overs
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        const auto below = [&random](int n) {
            return static_cast<int>(random() % static_cast<unsigned>(n));
        };
        auto fresh = std::make_shared<FileReceiver>(&pool);
        fresh->bind(recorder.connection());
        fresh->setReadyWait(0ms);
        std::shared_ptr<int> connections[3];
        for (auto& c : connections)
            c = std::make_shared<int>(0);
        struct Upload {
            int by = -1; // -1: none runs
            std::string target;
            int total = 0;
            std::string written;
        } model;
        std::map<std::string, std::string> whole; // target -> its last complete upload
        std::string steps;
        for (int step = 0; step < 150; ++step) {
            const int who = below(3);
            const int action = below(6);
            steps += std::to_string(who) + ":" + std::to_string(action) + " ";
            const std::string trace = "seed " + std::to_string(seed) + " steps " + steps;
            RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(connections[who]));
            if (model.by >= 0 && !connections[model.by])
                model.by = -1; // its connection has gone: the next look ends it
            const bool foreign = model.by >= 0 && model.by != who;
            recorder.clear();
            bool sent = true;
            bool taken = false;
            switch (action) {
            case 0: { // a first piece
                const std::string target = "/tmp/t" + std::to_string(below(2));
                const int total = 1 + below(20);
                const std::string data(static_cast<std::size_t>(1 + below(total)),
                                       static_cast<char>('a' + below(26)));
                fresh->onUserFile(piece(total, 0, target, data));
                if (!foreign) {
                    taken = true;
                    model = {who, target, total, data};
                }
                break;
            }
            case 1: { // the next piece, at the place the upload is at
                const int left = model.total - static_cast<int>(model.written.size());
                const std::string data(static_cast<std::size_t>(1 + below(std::max(left, 1))),
                                       static_cast<char>('A' + below(26)));
                fresh->onUserFile(piece(model.total, static_cast<int>(model.written.size()),
                                        model.target.empty() ? "/tmp/t0" : model.target, data));
                if (model.by == who && static_cast<int>(data.size()) <= left) {
                    taken = true;
                    model.written += data;
                } else if (!foreign) {
                    model.by = -1; // refused: the upload, if any, ends
                }
                break;
            }
            case 2: // a malformed piece
                fresh->onUserFile(ByteBuf("xy", 2));
                if (!foreign)
                    model.by = -1;
                break;
            case 3: // a stop
                fresh->onUserFileStop();
                sent = false;
                if (!foreign)
                    model.by = -1;
                break;
            case 4: // the connection closes; a new one comes in its place
                connections[who] = std::make_shared<int>(0);
                sent = false;
                if (model.by == who)
                    model.by = -1;
                break;
            default: // the look for closed connections
                fresh->onOwnerCheck();
                sent = false;
                break;
            }
            if (model.by >= 0 && static_cast<int>(model.written.size()) == model.total) {
                whole[model.target] = model.written;
                model.by = -1;
            }
            if (action == 4 || action == 5)
                fresh->onOwnerCheck();
            const std::vector<Ack> answered = acks();
            ASSERT_EQ(answered.size(), sent ? 1u : 0u) << trace;
            if (sent) {
                ASSERT_EQ(answered[0].text.empty(), taken) << trace << answered[0].text;
            }
            ASSERT_EQ(temporaries().size(), model.by >= 0 ? 1u : 0u) << trace;
            if (model.by >= 0) {
                ASSERT_EQ(partial(), model.written) << trace;
            }
            for (const char* target : {"/tmp/t0", "/tmp/t1"}) {
                const auto it = whole.find(target);
                if (it == whole.end()) {
                    ASSERT_NE(::access(root()(target).c_str(), F_OK), 0) << trace << target;
                } else {
                    ASSERT_EQ(root().readFile(target), it->second) << trace << target;
                }
            }
        }
        fresh->quit();
        for (const char* target : {"/tmp/t0", "/tmp/t1"})
            ::unlink(root()(target).c_str());
    }
    (void)::testing::internal::GetCapturedStderr();
}

TEST(FileReceiverPercentTest, ReadsProgressLines) {
    const struct {
        const char* line;
        int percent;
    } cases[] = {{"12/50", 24}, {"copied 3/4 blocks", 75}, {"  45% done", 45},
                 {"x45%", -1},  {"nothing", -1},           {"a / b", -1},
                 {"1/0", -1},   {"blk12/blk48 left", 25},  {"100%", 100}};
    for (const auto& c : cases)
        EXPECT_EQ(extractFlashCpPercent(c.line), c.percent) << c.line;
}

} // namespace

} // namespace filereceiver_test
