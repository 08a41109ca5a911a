#include "FilePutter.h"

#include "basis/ByteBuf.h"
#include "basis/Connection.h"
#include "basis/RequestOrigin.h"
#include "basis/Signal.h"
#include "basis/Var.h"
#include "setstore/ConfDb.h"
#include "simcommon/FileSizeLimit.h"
#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace file_putter_test {

namespace {

const sim::FakeDevice& putterDevice() {
    return sim::FakeDevice::process();
}

// The settings directory is read once per process; every test of this program uses the same.
const bool putterDirsReady = [] {
    ::setenv("ZEL_SETTINGS_DIR", putterDevice().path("/settings").c_str(), 1);
    return true;
}();

struct Piece {
    uint32_t size;
    uint32_t offset;
    int32_t length;
    std::string bytes;
};

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class FilePutterTest : public ::testing::Test {
protected:
    void SetUp() override {
        putterDevice().populate();
        for (const char* dir : {"/settings", "/tmp/events", "/var/log", "/media/usbhd-sda1"})
            sim::makeDirs(putterDevice().path(dir));
        for (const char* file : {"/tmp/events/event_log_1", "/tmp/events/event_log_7"})
            putterDevice().removeFile(file);
        putter->init(controller, server, params, nullptr,
                     putterDevice().path("/settings/current.txt").c_str(),
                     putterDevice().path("/tmp/events").c_str());
        putter->bind(std::make_shared<DirectConnection>(
            Signal::ZEZ_USER_DOWNLOAD_FILE_PIECE, [this](Var v, unsigned short) {
                ByteBuf buf = v.toByteBufType();
                const unsigned char* p = buf.data();
                ASSERT_GE(buf.bytesWritten(), 12u);
                Piece piece{le32(p), le32(p + 4), static_cast<int32_t>(le32(p + 8)), {}};
                piece.bytes.assign(reinterpret_cast<const char*>(p + 12), buf.bytesWritten() - 12);
                pieces.push_back(piece);
            }));
    }
    std::string path(const char* p) { return putterDevice().path(p); }

    std::shared_ptr<Signaller> controller = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> server = std::make_shared<Signaller>();
    std::shared_ptr<ConfDb> params = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<FilePutter> putter = std::make_shared<FilePutter>();
    std::vector<Piece> pieces;
};

TEST_F(FilePutterTest, SettingsFileGoesInPiecesWithExactHeaders) {
    std::string content(65000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + 3);
    putterDevice().writeFile("/settings/current.txt", content);
    putter->onUserFile("/settings/current.txt");
    for (int i = 0; i < 3; ++i)
        putter->onNextPiece();
    ASSERT_EQ(pieces.size(), 4u);
    const uint32_t offsets[] = {30000, 60000, 65000, 65000};
    const int32_t lengths[] = {30000, 30000, 5000, 0};
    std::string joined;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pieces[i].size, 65000u) << i;
        EXPECT_EQ(pieces[i].offset, offsets[i]) << i;
        EXPECT_EQ(pieces[i].length, lengths[i]) << i;
        EXPECT_EQ(pieces[i].bytes.size(), static_cast<size_t>(lengths[i])) << i;
        joined += pieces[i].bytes;
    }
    EXPECT_EQ(joined, content);
    EXPECT_TRUE(putterDevice().exists("/settings/current.txt"));
}

TEST_F(FilePutterTest, NamesOutsideTheRootsAreAnsweredAsMissing) {
    putterDevice().writeFile("/etc/secret", "no");
    putterDevice().writeFile("/settings2/near", "no");
    sim::makeDirs(path("/settings"));
    ::unlink(path("/settings/link").c_str());
    ASSERT_EQ(::symlink(path("/etc/secret").c_str(), path("/settings/link").c_str()), 0);
    putterDevice().writeFile("/settings/current.txt", "kept");
    // By the device's names; the path that opens a file here is no name of the device's.
    const std::string names[] = {"/etc/secret",          "/settings/../etc/secret",
                                 "/settings2/near",      "/settings/link",
                                 "/settings/missing",    "",
                                 std::string(5000, 'a'), path("/settings/current.txt")};
    for (const std::string& name : names) {
        pieces.clear();
        putter->onUserFile(name);
        ASSERT_EQ(pieces.size(), 1u) << name;
        EXPECT_EQ(pieces[0].size, 0u) << name;
        EXPECT_EQ(pieces[0].offset, 0u) << name;
        EXPECT_EQ(pieces[0].length, 0) << name;
    }
}

TEST_F(FilePutterTest, FileInTmpSurvivesAndEmptyFileSendsNothing) {
    putterDevice().writeFile("/tmp/events/event_log_1", "abc");
    putter->onUserFile("/tmp/events/event_log_1");
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes, "abc");
    EXPECT_TRUE(putterDevice().exists("/tmp/events/event_log_1"));

    putterDevice().writeFile("/tmp/events/empty", "");
    putter->onUserFile("/tmp/events/empty");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].size, 0u);
    EXPECT_EQ(pieces[1].length, 0);
    EXPECT_TRUE(putterDevice().exists("/tmp/events/empty"));
}

TEST_F(FilePutterTest, DiagnosticsListIsBuiltSentAndDeleted) {
    putterDevice().writeFile("/tmp/events/event_log_7", "x");
    putterDevice().writeFile("/settings/upgrade_1.log", "y");
    sim::makeDirs(path("/media/usbhd-sda1/Diagnostics/old"));
    putter->onNextPiece(); // before any download
    putter->onUserFile("DiagnosticsList");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size, 0u);
    EXPECT_EQ(pieces[0].length, 0);
    // Other tests of this program share the settings directory: check our lines in order.
    putterDevice().removeFile("/settings/upgrade_1.log");
    // The files by the device's names, which a download takes.
    const std::string& list = pieces[1].bytes;
    const std::string head = "/settings/current.txt\n/tmp/events/event_log_7\n";
    EXPECT_EQ(list.compare(0, head.size(), head), 0) << list;
    EXPECT_NE(list.find("\n/settings/upgrade_1.log\n"), std::string::npos);
    const std::string last = "\n/var/log/messages\n";
    ASSERT_GE(list.size(), last.size());
    EXPECT_EQ(list.compare(list.size() - last.size(), last.size(), last), 0) << list;
    EXPECT_FALSE(putterDevice().exists("/tmp/DiagnosticsList"));
    EXPECT_FALSE(putterDevice().exists("/media/usbhd-sda1/Diagnostics"));
    putter->onNextPiece();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].size, 0xFFFFFFFFu);
    EXPECT_EQ(pieces[2].length, 0);

    // Written for downloads that took only the paths that open the files here: a name the list
    // gave was answered as a missing file.
    putter->onUserFile("/tmp/events/event_log_7");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[3].bytes, "x");

    // The controller's own list, whose files it copies itself, names them as they open here.
    putter->GenerateDiagnosticsList(path("/tmp/own-list").c_str());
    const std::string own = sim::readWholeFile(path("/tmp/own-list"));
    EXPECT_EQ(
        own.rfind(path("/settings/current.txt") + "\n" + path("/tmp/events") + "/event_log_7\n", 0),
        0u)
        << own;
    EXPECT_NE(own.find("\n" + path("/var/log/messages") + "\n"), std::string::npos) << own;
    putterDevice().removeFile("/tmp/own-list");
}

// A request of one connection: every request of it names the same peer.
class ConnectionOrigin : public RequestOrigin {
public:
    explicit ConnectionOrigin(const std::shared_ptr<int>& connection) : connection(connection) {}
    std::weak_ptr<const void> peer() const override { return connection; }

private:
    std::weak_ptr<int> connection;
};

// Written for one download state shared by every connection: a second client's request made
// the first one's next piece come from the second one's file, and two clients on one file
// each got every other piece.
TEST_F(FilePutterTest, EachConnectionHasItsOwnDownload) {
    std::string one(65000, 'a'), two(40000, 'b');
    for (size_t i = 0; i < one.size(); ++i)
        one[i] = static_cast<char>('a' + i % 26);
    putterDevice().writeFile("/settings/one.txt", one);
    putterDevice().writeFile("/settings/two.txt", two);
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    auto c = std::make_shared<int>(3);
    struct Step {
        std::shared_ptr<int>* connection;
        const char* file; // null: the next piece
    };
    const std::string first = "/settings/one.txt", second = "/settings/two.txt";
    const Step steps[] = {{&a, first.c_str()}, {&b, second.c_str()}, {&c, first.c_str()},
                          {&a, nullptr},       {&c, nullptr},        {&b, nullptr},
                          {&a, nullptr},       {&c, nullptr}};
    std::map<std::shared_ptr<int>*, std::string> got;
    for (const Step& step : steps) {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(*step.connection));
        if (step.file != nullptr)
            putter->onUserFile(step.file);
        else
            putter->onNextPiece();
        ASSERT_FALSE(pieces.empty());
        got[step.connection] += pieces.back().bytes;
    }
    EXPECT_EQ(got[&a], one);
    EXPECT_EQ(got[&c], one);
    EXPECT_EQ(got[&b], two);

    // A new request replaces only its own connection's download.
    {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(a));
        putter->onUserFile(second);
    }
    {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(b));
        putter->onNextPiece();
        EXPECT_EQ(pieces.back().size, 40000u);
        EXPECT_EQ(pieces.back().offset, 40000u); // its end, not a new start
    }

    // Two connections building the diagnostics list at once each get a whole one, however
    // their requests and pieces interleave.
    std::vector<Piece> lists;
    for (auto* connection : {&a, &b}) {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(*connection));
        putter->onUserFile("DiagnosticsList");
        lists.push_back(pieces.back());
    }
    ASSERT_EQ(lists.size(), 2u);
    for (const Piece& list : lists) {
        EXPECT_GT(list.size, 0u);
        EXPECT_EQ(list.bytes.size(), list.size);
        EXPECT_EQ(list.offset, list.size);
    }
    EXPECT_EQ(lists[0].bytes, lists[1].bytes);
    EXPECT_FALSE(putterDevice().exists("/tmp/DiagnosticsList"));
    putterDevice().removeFile("/settings/one.txt");
    putterDevice().removeFile("/settings/two.txt");
}

// The descriptors of this process open on a removed diagnostics list.
int openRemovedLists() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.find("DiagnosticsList (deleted)") != std::string::npos)
            ++n;
    }
    return n;
}

// A download left half-way holds its built file until its connection has gone.
TEST_F(FilePutterTest, AClosedConnectionsDownloadGoesWithIt) {
    // Long enough for two pieces: the first piece leaves the download open.
    for (int i = 0; i < 2000; ++i)
        putterDevice().writeFile("/tmp/events/event_log_" + std::to_string(100000 + i), "");
    const int before = openRemovedLists();
    auto leaving = std::make_shared<int>(1);
    auto staying = std::make_shared<int>(2);
    {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(leaving));
        putter->onUserFile("DiagnosticsList");
    }
    ASSERT_LT(pieces.back().offset, pieces.back().size);
    EXPECT_EQ(openRemovedLists(), before + 1);
    leaving.reset();
    {
        RequestOrigin::Scope scope(std::make_shared<ConnectionOrigin>(staying));
        putter->onNextPiece(); // it has no download: answered as such
    }
    EXPECT_EQ(pieces.back().size, 0u);
    EXPECT_EQ(openRemovedLists(), before);
    for (int i = 0; i < 2000; ++i)
        putterDevice().removeFile("/tmp/events/event_log_" + std::to_string(100000 + i));
}

TEST_F(FilePutterTest, CertificateMovesFromPersistentToData) {
    const char* data = std::getenv("ZEL_DATA_DIR");
    if (data == nullptr)
        GTEST_SKIP() << "the data directory is the working directory";
    params->setValue(ConfDb::InfoSerialNumber, Var(std::string("SN42")));
    std::string cert(40000, 'c');
    cert[39999] = 'z';
    // Not yet moved (by an earlier run of this test).
    std::remove((std::string(data) + "/SN42 Calibration Certificate.pdf").c_str());
    putterDevice().writeFile("/persistent1/SN42 Calibration Certificate.pdf", cert);
    putter->onUserFile("CalCert.pdf");
    putter->onNextPiece();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bytes + pieces[1].bytes, cert);
    EXPECT_FALSE(putterDevice().exists("/persistent1/SN42 Calibration Certificate.pdf"));
}

// The copies on the stick were named by the host's path below the sysroot
// (Diagnostics/tmp/zelXXXXXX/var/log/messages): they bear the device's path, wherever the file
// was read from.
TEST_F(FilePutterTest, UsbCopyRepeatsTheSourcesDevicePath) {
    std::vector<std::string> answers;
    putter->bind(std::make_shared<DirectConnection>(
        Signal::DIAG_ZEZ_USBFILE_COPIED,
        [&answers](Var v, unsigned short) { answers.push_back(v.toStringType()); }));
    putterDevice().writeFile("/var/log/messages", "log");
    const std::string source = path("/var/log/messages");
    putter->onCopyToUSB(source);
    putter->onCopyToUSB(path("/var/log/none"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], source);
    EXPECT_EQ(answers[1], "Cannot open for reading");
    const std::string folder = path("/media/usbhd-sda1/Diagnostics");
    EXPECT_EQ(sim::readWholeFile(folder + "/var/log/messages"), "log");
    EXPECT_NE(::access((folder + "/" + source).c_str(), F_OK), 0);
}

// A read error while the certificate was moved used to delete the only good copy and leave an
// empty one that was served from then on; a failed write left a cut copy that shadowed it.
TEST_F(FilePutterTest, AFailedMoveKeepsTheOriginalAndLeavesNoCopy) {
    const std::string to = path("/data/moved.pdf");
    sim::makeDirs(path("/data"));
    const std::string cert(40000, 'c');

    // A read error: the source is no file that can be read.
    const std::string unreadable = path("/persistent1/unreadable.pdf");
    sim::makeDirs(unreadable);
    EXPECT_FALSE(MoveFileByCopy(unreadable, to));
    EXPECT_TRUE(putterDevice().exists("/persistent1/unreadable.pdf"));
    EXPECT_FALSE(putterDevice().exists("/data/moved.pdf"));
    EXPECT_FALSE(putterDevice().exists("/data/moved.pdf.part"));

    // A write error: the process may write no file beyond 16 KB.
    putterDevice().writeFile("/persistent1/cert.pdf", cert);
    sim::FileSizeLimit full(16384);
    ASSERT_TRUE(full.holds());
    const bool moved = MoveFileByCopy(path("/persistent1/cert.pdf"), to);
    full.lift();
    EXPECT_FALSE(moved);
    EXPECT_EQ(sim::readWholeFile(path("/persistent1/cert.pdf")), cert);
    EXPECT_FALSE(putterDevice().exists("/data/moved.pdf"));
    EXPECT_FALSE(putterDevice().exists("/data/moved.pdf.part"));

    // With room again the move succeeds.
    EXPECT_TRUE(MoveFileByCopy(path("/persistent1/cert.pdf"), to));
    EXPECT_EQ(sim::readWholeFile(to), cert);
    EXPECT_FALSE(putterDevice().exists("/persistent1/cert.pdf"));
}

// A source path with ".." made the destination the source itself, which was then emptied.
TEST_F(FilePutterTest, UsbCopyNeverEmptiesItsSource) {
    std::vector<std::string> answers;
    putter->bind(std::make_shared<DirectConnection>(
        Signal::DIAG_ZEZ_USBFILE_COPIED,
        [&answers](Var v, unsigned short) { answers.push_back(v.toStringType()); }));
    const std::string folder = path("/media/usbhd-sda1/Diagnostics");
    const std::string source = path("/var/log/messages");

    // Enough ".." to climb from the folder to the root, then down to the source.
    std::string climbing = "/";
    for (char c : folder)
        if (c == '/')
            climbing += "../";
    climbing += source.substr(1);

    struct Case {
        const char* what;
        std::string request;
        std::function<void(const std::string&)> plant; // puts something at the destination
    };
    const Case cases[] = {
        {"a path with ..", climbing, [](const std::string&) {}},
        {"a link at the destination", source,
         [&](const std::string& dest) { ASSERT_EQ(::symlink(source.c_str(), dest.c_str()), 0); }},
        {"the source's own file at the destination", source,
         [&](const std::string& dest) { ASSERT_EQ(::link(source.c_str(), dest.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        putterDevice().writeFile("/var/log/messages", "log");
        const std::string dest = folder + "/var/log/messages";
        sim::makeDirs(dest.substr(0, dest.rfind('/')));
        ::unlink(dest.c_str());
        c.plant(dest);
        answers.clear();
        putter->onCopyToUSB(c.request);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], "Cannot open for writing");
        EXPECT_EQ(sim::readWholeFile(source), "log");
        ::unlink(dest.c_str());
    }
}

} // namespace

} // namespace file_putter_test
