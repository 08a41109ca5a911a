// The software update from the USB stick against a stick folder in the test's sysroot: the
// file search, the MD5 check of a data image, the copy into /tmp/ and the exchange with a
// stand-in of the update service on /tmp/swus.

#include "PaneldTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace pdtest;

namespace {

namespace fs = std::filesystem;

const std::string Stick = "/media/usbhd-sda1";

std::string root(const std::string& platformPath) {
    return sim::SysRoot::get()(platformPath);
}

// The update service for one exchange: greets once released (at once unless held), then
// reads the request up to its NUL.
class UpdateService {
public:
    explicit UpdateService(bool hold = false, std::string greeting = "1")
        : held(hold), greeting(std::move(greeting)) {
        const std::string path = root("/tmp/swus");
        fs::create_directories(fs::path(path).parent_path());
        ::unlink(path.c_str());
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        worker = std::thread([this] { serve(); });
    }
    ~UpdateService() {
        release();
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
        ::unlink(root("/tmp/swus").c_str());
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        held = false;
        changed.notify_all();
    }
    bool waitRequest(std::string& out) {
        std::unique_lock<std::mutex> lock(m);
        if (!changed.wait_for(lock, 10s, [&] { return done; }))
            return false;
        out = request;
        return true;
    }

private:
    void serve() {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait(lock, [&] { return !held; });
        }
        (void)::write(fd, greeting.data(), greeting.size());
        std::string got;
        char c;
        while (::read(fd, &c, 1) == 1) {
            got.push_back(c);
            if (c == '\0')
                break;
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(m);
        request = got;
        done = true;
        changed.notify_all();
    }

    int listener = -1;
    bool held;
    std::string greeting;
    std::mutex m;
    std::condition_variable changed;
    std::string request;
    bool done = false;
    std::thread worker;
};

class UsbUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(root(Stick));
        fs::remove_all(root("/tmp/copies"));
        sim::SysRoot::get().makeDir(Stick);
        LcpAppIfConfig config;
        config.model = model;
        link = std::make_shared<LcpAppIf>(config);
    }
    void TearDown() override {
        waitIdle();
        link->shutdown();
    }
    void waitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (link->updateRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_FALSE(link->updateRunning());
    }
    static void put(const std::string& rel, const std::string& content) {
        sim::SysRoot::get().writeFile(Stick + "/" + rel, content);
    }

    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    std::shared_ptr<LcpAppIf> link;
};

TEST_F(UsbUpdate, BundlePreferredOverDataImage) {
    put("updates/zel-bundle-zel-var-dart-2.1.raucb", "BUNDLE-BYTES");
    put("DataImage-7.tar", "IMAGE");
    put("DataImage-7.tar.md5", "00000000000000000000000000000000  DataImage-7.tar\n");
    UpdateService service;
    ASSERT_EQ(link->beginLcpSoftwareUpdate(), 0);
    std::string request;
    ASSERT_TRUE(service.waitRequest(request));
    EXPECT_EQ(request, std::string("raucbundle /tmp/zel-bundle-zel-var-dart-2.1.raucb\0", 50));
    waitIdle();
    const std::string copy = root("/tmp/zel-bundle-zel-var-dart-2.1.raucb");
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/zel-bundle-zel-var-dart-2.1.raucb"),
              "BUNDLE-BYTES");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(root("/tmp/DataImage-7.tar")));
}

TEST_F(UsbUpdate, DataImageWithItsChecksum) {
    ASSERT_TRUE(sim::SysRoot::get().linkTool("md5sum"));
    put("DataImage-3.tar", "hello\n");
    put("DataImage-3.tar.md5", "b1946ac92492d2347c6235b4d2611184  DataImage-3.tar\n");
    UpdateService service;
    ASSERT_EQ(link->beginLcpSoftwareUpdate(), 0);
    std::string request;
    ASSERT_TRUE(service.waitRequest(request));
    EXPECT_EQ(request, std::string("data /tmp/DataImage-3.tar\0", 26));
    waitIdle();
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/DataImage-3.tar"), "hello\n");
    EXPECT_FALSE(fs::exists(root("/tmp/DataImage-3.tar.md5")));

    // A mismatch is -2; nothing on the stick is -1.
    put("DataImage-3.tar.md5", "b1946ac92492d2347c6235b4d2611185\n");
    EXPECT_EQ(link->beginLcpSoftwareUpdate(), -2);
    fs::remove_all(root(Stick));
    sim::SysRoot::get().makeDir(Stick);
    EXPECT_EQ(link->beginLcpSoftwareUpdate(), -1);
    EXPECT_FALSE(link->updateRunning());
}

TEST_F(UsbUpdate, SearchTakesOnlyRegularFilesItCanReach) {
    const std::string stick = root(Stick);
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string found; // relative to the stick, "" none
    };
    const Case cases[] = {
        {"hidden directory", [] { put(".hidden/DataImage-1.tar", "x"); }, ""},
        {"symlink to a directory",
         [&] {
             put("../elsewhere/DataImage-1.tar", "x");
             fs::create_directory_symlink(root("/media/elsewhere"), stick + "/link");
         },
         ""},
        {"symlink named like the file",
         [&] {
             put("../target.tar", "x");
             fs::create_symlink(root("/media/target.tar"), stick + "/DataImage-1.tar");
         },
         ""},
        {"FIFO skipped, the regular file further on taken",
         [&] {
             ASSERT_EQ(::mkfifo((stick + "/DataImage-0.tar").c_str(), 0600), 0);
             put("sub/DataImage-1.tar", "x");
         },
         "sub/DataImage-1.tar"},
        {"suffix must end the name", [] { put("DataImage-1.tar.gz", "x"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(stick);
        fs::remove_all(root("/media/elsewhere"));
        fs::remove(root("/media/target.tar"));
        sim::SysRoot::get().makeDir(Stick);
        c.plant();
        char found[200] = {};
        LcpAppIf::findFilePath_r(stick.c_str(), "DataImage-", ".tar", found);
        EXPECT_EQ(std::string(found), c.found.empty() ? "" : stick + "/" + c.found);
    }
}

TEST_F(UsbUpdate, CopyRefusesPlantedLinkAndReadErrors) {
    put("zel-bundle-zel-var-dart-1.raucb", "B");
    const std::string source = root(Stick + "/zel-bundle-zel-var-dart-1.raucb");
    // A symbolic link planted where the copy goes is not followed: it is replaced by the copy.
    const std::string victim = sim::SysRoot::get().writeFile("/tmp/copies/victim", "keep");
    const std::string target = root("/tmp/copies/planted");
    fs::create_symlink(victim, target);
    EXPECT_EQ(LcpAppIf::copyFromPath(target.c_str(), source.c_str()), 0);
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/copies/victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/copies/planted"), "B");

    // A read that fails part-way is a failure, and no partial copy stays behind: the
    // process's own memory reads as a regular file that fails at address 0.
    const std::string out = root("/tmp/copies/out");
    EXPECT_EQ(LcpAppIf::copyFromPath(out.c_str(), "/proc/self/mem"), -1);
    EXPECT_FALSE(fs::exists(out));

    // Neither a FIFO nor a missing file is read.
    const std::string fifo = root("/tmp/copies/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(LcpAppIf::copyFromPath(out.c_str(), fifo.c_str()), -1);
    EXPECT_EQ(LcpAppIf::copyFromPath(out.c_str(), (source + "-missing").c_str()), -1);

    // An existing copy is replaced whole.
    sim::SysRoot::get().writeFile("/tmp/copies/out", "older and longer");
    EXPECT_EQ(LcpAppIf::copyFromPath(out.c_str(), source.c_str()), 0);
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/copies/out"), "B");
}

// A stick of some thousand nested folders overran the thread's stack in the search: the search
// ends without a crash, and a file at a depth it can report is still found.
TEST_F(UsbUpdate, SearchSurvivesDeeplyNestedFolders) {
    constexpr int kLevels = 1500;
    const std::string stick = root(Stick);
    int dir = ::open(stick.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < kLevels; ++level) {
        ASSERT_EQ(::mkdirat(dir, "d", 0700), 0) << level;
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
        ::close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    ::close(dir);
    char found[200] = {};
    LcpAppIf::findFilePath_r(stick.c_str(), "DataImage-", ".tar", found);
    EXPECT_STREQ(found, "");

    put("d/d/d/DataImage-2.tar", "x");
    LcpAppIf::findFilePath_r(stick.c_str(), "DataImage-", ".tar", found);
    EXPECT_EQ(std::string(found), stick + "/d/d/d/DataImage-2.tar");
    ::unlink((stick + "/d/d/d/DataImage-2.tar").c_str());

    // Removed deepest first by relative paths: a recursive removal would hold a descriptor per
    // level.
    const int top = ::open(stick.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    for (int level = kLevels; level > 0; --level) {
        std::string rel = "d";
        for (int k = 1; k < level; ++k)
            rel += "/d";
        EXPECT_EQ(::unlinkat(top, rel.c_str(), AT_REMOVEDIR), 0) << level;
    }
    ::close(top);
}

// A file planted where the copy goes was truncated and reused, so its owner could still
// rewrite the copy: the copy is a new file, and what the planter holds is no longer it.
TEST_F(UsbUpdate, CopyIsANewFileNotOnePlantedThere) {
    put("zel-bundle-zel-var-dart-1.raucb", "GOOD");
    const std::string source = root(Stick + "/zel-bundle-zel-var-dart-1.raucb");
    const std::string planted = sim::SysRoot::get().writeFile("/tmp/copies/out", "planted");
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    const int held = ::open(planted.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(LcpAppIf::copyFromPath(planted.c_str(), source.c_str()), 0);
    ASSERT_EQ(::pwrite(held, "EVIL", 4, 0), 4);
    ::close(held);
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/copies/out"), "GOOD");
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UsbUpdate, SecondStartRefusedWhileOneRuns) {
    put("zel-bundle-zel-var-dart-1.raucb", "ONE");
    {
        UpdateService service(/*hold=*/true);
        ASSERT_EQ(link->beginLcpSoftwareUpdate(), 0);
        ASSERT_TRUE(link->updateRunning());
        // Through the panel: the refused start shows "Storage media not found".
        link->lcpLibRequest(32, 102);
        EXPECT_EQ(model->calls(),
                  (std::vector<std::string>{"setNextChoice(32)", "setLastChoice(32)",
                                            "setParameterValid(32)"}));
        service.release();
        std::string request;
        ASSERT_TRUE(service.waitRequest(request));
        EXPECT_EQ(request, std::string("raucbundle /tmp/zel-bundle-zel-var-dart-1.raucb\0", 48));
        waitIdle();
    }

    // Once it has ended, a new start runs (here without a service: the copy is still made).
    ASSERT_EQ(link->beginLcpSoftwareUpdate(), 0);
    waitIdle();
    EXPECT_EQ(sim::SysRoot::get().readFile("/tmp/zel-bundle-zel-var-dart-1.raucb"), "ONE");
}

// Written for a fault: with the update service absent the panel showed "Updating ..." for as
// long as one looked, also on entering the leaf again. A copy or hand-over that fails ends the
// dialogue on "Storage media not found" (valid, so the leaf takes OK again); one that reaches the
// service leaves the dialogue to it.
TEST_F(UsbUpdate, AFailedHandOverEndsTheDialogueWithTheFailureText) {
    const std::vector<std::string> started = {"setNextChoice(32)"};
    std::vector<std::string> failed = started;
    failed.insert(failed.end(), {"setLastChoice(32)", "setParameterValid(32)"});
    const struct {
        const char* what;
        bool service;
        bool copyBlocked;
        std::vector<std::string> calls;
    } cases[] = {
        {"no listener at the service's socket", false, false, failed},
        {"the copy cannot be made", true, true, failed},
        {"handed over", true, false, started},
    };
    put("zel-bundle-zel-var-dart-4.raucb", "FOUR");
    const std::string copy = root("/tmp/zel-bundle-zel-var-dart-4.raucb");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(root("/tmp/swus").c_str());
        fs::remove_all(copy);
        if (c.copyBlocked)
            fs::create_directories(copy + "/in-the-way"); // a folder where the copy goes
        model->clear();
        std::unique_ptr<UpdateService> service;
        if (c.service)
            service = std::make_unique<UpdateService>();
        link->lcpLibRequest(32, 102);
        waitIdle();
        EXPECT_EQ(model->calls(), c.calls);
        if (c.service && !c.copyBlocked) {
            std::string request;
            EXPECT_TRUE(service->waitRequest(request));
        }
        service.reset();
        fs::remove_all(copy);
    }
}

} // namespace
