// The power-cut file system that the durability tests stand on: what survives a cut, case by
// case. Written for real gaps: a version that followed only files it saw created kept the
// unsynced changes of a file that was there before, and one that kept a folder's changes at
// once let a writer that never synced the folder pass; every power-cut test still passed.

#include "simcommon/TestFileSystems.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Cut = sim::PowerCutFileSystem::Cut;

class PowerCutFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/powercutfsXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        path = root + "/file";
        other = root + "/other";
    }
    void TearDown() override {
        ::unlink(path.c_str());
        ::unlink(other.c_str());
        ::rmdir(root.c_str());
    }

    // Lays a file as it was on the medium before the test (not through the seam).
    void lay(const std::string& bytes) const {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    std::string read(const std::string& file) const {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "<none>";
        std::string out;
        char block[4096];
        ssize_t n;
        while ((n = ::read(fd, block, sizeof block)) > 0)
            out.append(block, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    }

    // fsync of the test's folder through the seam.
    void syncFolder() const {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ZELFile::fsync(fd), 0);
        ::close(fd);
    }

    // Creates other through the seam with "NEW", synced when asked.
    void createOther(bool sync) const {
        const int fd = ZELFile::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ZELFile::write(fd, "NEW", 3), 3);
        if (sync) {
            ASSERT_EQ(ZELFile::fsync(fd), 0);
        }
        ::close(fd);
    }

    std::string root;
    std::string path;
    std::string other;
};

// Each case lays the old file, changes it (or makes another) through the seam and cuts the
// power after its last step; after the restart the two names hold what the case says.
TEST_F(PowerCutFileSystemTest, ADroppingCutKeepsWhatWasSyncedAndNothingElse) {
    struct Case {
        const char* what;
        std::function<void(sim::PowerCutFileSystem&, const std::string&)> change;
        std::string after;
        std::string otherAfter = "<none>";
    };
    const std::string old(100, 'o');
    const auto pwriteNew = [](const std::string& p, bool sync) {
        const int fd = ZELFile::open(p.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ZELFile::pwrite(fd, "NEW", 3, 10), 3);
        if (sync) {
            ASSERT_EQ(ZELFile::fsync(fd), 0);
        }
        ::close(fd);
    };
    const Case cases[] = {
        {"a file that was there, changed and not synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) { pwriteNew(p, false); }, old},
        {"a file that was there, changed and synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) { pwriteNew(p, true); },
         old.substr(0, 10) + "NEW" + old.substr(13)},
        {"a file that was there, truncated at its open and written, not synced",
         [](sim::PowerCutFileSystem&, const std::string& p) {
             const int fd = ZELFile::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ZELFile::write(fd, "NEW", 3), 3);
             ::close(fd);
         },
         old},
        {"a file that was there, cut short and not synced",
         [](sim::PowerCutFileSystem&, const std::string& p) {
             const int fd = ZELFile::open(p.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ZELFile::ftruncate(fd, 5), 0);
             ::close(fd);
         },
         old},
        {"a file that was there, changed, synced, changed again",
         [](sim::PowerCutFileSystem&, const std::string& p) {
             const int fd = ZELFile::open(p.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ZELFile::pwrite(fd, "ONE", 3, 0), 3);
             ASSERT_EQ(ZELFile::fsync(fd), 0);
             ASSERT_EQ(ZELFile::pwrite(fd, "TWO", 3, 50), 3);
             ::close(fd);
         },
         "ONE" + old.substr(3)},
        {"a new file renamed over the old one before its bytes were synced, the folder synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             createOther(false);
             ASSERT_EQ(ZELFile::rename(other.c_str(), p.c_str()), 0);
             syncFolder();
         },
         ""},
        {"a new file synced and renamed over the old one, the folder synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             createOther(true);
             ASSERT_EQ(ZELFile::rename(other.c_str(), p.c_str()), 0);
             syncFolder();
         },
         "NEW"},
        {"a new file synced and renamed over the old one, the folder not synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             createOther(true);
             ASSERT_EQ(ZELFile::rename(other.c_str(), p.c_str()), 0);
         },
         old},
        {"a new file synced, the folder not synced",
         [&](sim::PowerCutFileSystem&, const std::string&) { createOther(true); }, old},
        {"a new file synced and its folder synced",
         [&](sim::PowerCutFileSystem&, const std::string&) {
             createOther(true);
             syncFolder();
         },
         old, "NEW"},
        {"a new file whose folder was synced before its bytes",
         [&](sim::PowerCutFileSystem&, const std::string&) {
             createOther(false);
             syncFolder();
         },
         old, ""},
        {"a file that was there, changed, synced and unlinked, the folder not synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             pwriteNew(p, true);
             ASSERT_EQ(ZELFile::unlink(p.c_str()), 0);
         },
         old.substr(0, 10) + "NEW" + old.substr(13)},
        {"a file that was there, unlinked and the folder synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             ASSERT_EQ(ZELFile::unlink(p.c_str()), 0);
             syncFolder();
         },
         "<none>"},
        {"a file that was there, renamed and changed, the folder not synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             ASSERT_EQ(ZELFile::rename(p.c_str(), other.c_str()), 0);
             pwriteNew(other, false);
         },
         old},
        {"a file that was there, renamed and the folder synced, then changed and synced",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             ASSERT_EQ(ZELFile::rename(p.c_str(), other.c_str()), 0);
             syncFolder();
             pwriteNew(other, true);
         },
         "<none>", old.substr(0, 10) + "NEW" + old.substr(13)},
        {"a file created and unlinked again, the folder not synced",
         [&](sim::PowerCutFileSystem&, const std::string&) {
             createOther(true);
             ASSERT_EQ(ZELFile::unlink(other.c_str()), 0);
         },
         old},
        {"a file that was there, changed and made durable by sync()",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             pwriteNew(p, false);
             ZELFile::sync();
         },
         old.substr(0, 10) + "NEW" + old.substr(13)},
        {"a new file renamed over the old one, both made durable by sync()",
         [&](sim::PowerCutFileSystem&, const std::string& p) {
             createOther(false);
             ASSERT_EQ(ZELFile::rename(other.c_str(), p.c_str()), 0);
             ZELFile::sync();
         },
         "NEW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay(old);
        sim::PowerCutFileSystem fs(root);
        {
            sim::InstalledFileSystem installed(fs);
            fs.arm(0, Cut::Drop);
            c.change(fs, path);
            fs.cutNow(Cut::Drop);
        }
        fs.restart();
        EXPECT_EQ(read(path), c.after);
        EXPECT_EQ(read(other), c.otherAfter);
        ::unlink(other.c_str());
    }
}

// A torn cut keeps every change made before it in order, the folder's too: a new file renamed
// over the old one is there with its bytes, though the folder was never synced.
TEST_F(PowerCutFileSystemTest, ATornCutKeepsTheFoldersChangesMadeBeforeIt) {
    for (const Cut how : {Cut::TearHead, Cut::TearTail}) {
        SCOPED_TRACE(static_cast<int>(how));
        lay("old");
        sim::PowerCutFileSystem fs(root);
        {
            sim::InstalledFileSystem installed(fs);
            fs.arm(0, how);
            createOther(false);
            ASSERT_EQ(ZELFile::rename(other.c_str(), path.c_str()), 0);
            fs.cutNow(how);
        }
        fs.restart();
        EXPECT_EQ(read(path), "NEW");
        EXPECT_EQ(read(other), "<none>");
    }
}

// A write cut at its step keeps one side of its first page boundary, or none; every change
// after the cut fails with EIO until the restart.
TEST_F(PowerCutFileSystemTest, AWriteCutAtItsStepIsTornAtItsFirstPageBoundary) {
    const std::string old(8192, 'o');
    const std::string fresh(8192, 'n');
    struct Case {
        Cut how;
        std::string after;
    };
    const Case cases[] = {
        {Cut::Drop, old},
        {Cut::TearHead, fresh.substr(0, 4096) + old.substr(4096)},
        {Cut::TearTail, old.substr(0, 4096) + fresh.substr(4096)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        lay(old);
        sim::PowerCutFileSystem fs(root);
        {
            sim::InstalledFileSystem installed(fs);
            const int fd = ZELFile::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            fs.arm(1, c.how);
            errno = 0;
            EXPECT_EQ(ZELFile::pwrite(fd, fresh.data(), fresh.size(), 0), -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_TRUE(fs.powerIsOff());
            EXPECT_EQ(ZELFile::pwrite(fd, "x", 1, 0), -1);
            EXPECT_EQ(ZELFile::fsync(fd), -1);
            EXPECT_EQ(ZELFile::unlink(path.c_str()), -1);
            ::close(fd);
        }
        fs.restart();
        EXPECT_FALSE(fs.powerIsOff());
        EXPECT_EQ(read(path), c.after);
    }
}

// The steps are those of the thread that armed the cut: another thread's writes (a log's
// spare-file thread) neither count nor meet the cut.
TEST_F(PowerCutFileSystemTest, OnlyTheArmingThreadsCallsAreSteps) {
    lay("old");
    sim::PowerCutFileSystem fs(root);
    sim::InstalledFileSystem installed(fs);
    const int fd = ZELFile::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs.arm(2, Cut::Drop);
    std::thread other([&] {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(ZELFile::pwrite(fd, "t", 1, 0), 1);
    });
    other.join();
    EXPECT_EQ(fs.steps(), 0);
    EXPECT_EQ(ZELFile::pwrite(fd, "a", 1, 1), 1);
    EXPECT_FALSE(fs.powerIsOff());
    EXPECT_EQ(ZELFile::pwrite(fd, "b", 1, 2), -1);
    EXPECT_TRUE(fs.powerIsOff());
    EXPECT_EQ(fs.steps(), 2);
    ::close(fd);
}

} // namespace
