// The power cut at every write of a settings save: a settings file saved over an old one, the
// network unit written by an activation and a settings file restored from its backup each run
// on a file system that keeps only what was synced (sim::PowerCutFileSystem); after each
// restart the file is the old one or the whole new one.

#include "ConfZezFixture.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "basis/Dictionary.h"
#include "simcommon/Files.h"
#include "simcommon/TestFileSystems.h"
#include "toolbox/FilePath.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace powercut_test {

namespace {

// Values long enough that the file spans several pages.
void fill(Dictionary& d, const std::string& tag) {
    d.set("ConfigurationVersion", Var(3));
    for (int i = 0; i < 12; ++i)
        d.set("Text" + std::to_string(i), Var(std::string(700, static_cast<char>('a' + i)) + tag));
}

std::string describe(const std::string& text) {
    return std::to_string(text.size()) + " bytes beginning '" + text.substr(0, 40) + "'";
}

// "" when `now` is `before` or `after`.
std::string oldOrNew(const std::string& now, const std::string& before, const std::string& after) {
    if (now == before || now == after)
        return {};
    return "the file holds " + describe(now) + ", neither the old " + describe(before) +
           " nor the new " + describe(after);
}

class PowerCutTest : public ConfZezTest {};

TEST_F(PowerCutTest, ASettingsSaveLeavesTheOldFileOrTheWholeNewOne) {
    const std::string dir = device().path("/settings/cut");
    const std::string file = dir + "/saved.txt";
    std::string before;
    std::string after;
    auto prepare = [&] {
        sim::makeDirs(dir);
        sim::removeTree(dir);
        sim::makeDirs(dir);
        Dictionary old;
        fill(old, "old");
        old.SaveToFile(file);
        before = sim::readWholeFile(file);
    };
    auto write = [&](sim::PowerCutFileSystem& fs) {
        Dictionary fresh;
        fill(fresh, "new");
        fresh.SaveToFile(file);
        after = sim::readWholeFile(file);
    };
    auto check = [&] { return oldOrNew(sim::readWholeFile(file), before, after); };
    long steps = 0;
    EXPECT_EQ("", sim::cutAtEveryStep(dir, prepare, write, check, &steps));
    EXPECT_GE(steps, 4);
    EXPECT_GT(after.size(), 8192u);
}

TEST_F(PowerCutTest, TheNetworkUnitIsTheOldOneOrTheWholeNewOne) {
    const std::string dir = device().path("/etc/systemd/network");
    const std::string unit = dir + "/eth0.network";
    const std::string before = "old unit\n";
    std::string after;
    ASSERT_TRUE(db.Current->setValue(ConfDb::SensorDHCPEnabled, Var(std::string("1"))) ||
                db.Current->getValue(ConfDb::SensorDHCPEnabled) == Var(std::string("1")));
    auto prepare = [&] { device().writeFile("/etc/systemd/network/eth0.network", before); };
    auto write = [&](sim::PowerCutFileSystem& fs) {
        const bool written = db.SetupSystemdNetwork();
        if (!fs.powerIsOff()) {
            EXPECT_TRUE(written);
            after = sim::readWholeFile(unit);
        }
    };
    auto check = [&] { return oldOrNew(sim::readWholeFile(unit), before, after); };
    EXPECT_EQ("", sim::cutAtEveryStep(dir, prepare, write, check));
    EXPECT_EQ(after, unitFile());
}

TEST_F(PowerCutTest, ARestoreFromTheBackupLeavesNoFileOrTheWholeBackup) {
    char buf[4096];
    const std::string target = ZELSettingsFile("restored.txt", buf, sizeof buf);
    const std::string backup = ZELBackupSettingsFile("restored.txt", buf, sizeof buf);
    const std::string content(9000, 'b');
    const std::string dir = target.substr(0, target.rfind('/'));
    auto prepare = [&] {
        sim::makeDirs(backup.substr(0, backup.rfind('/')));
        std::FILE* f = std::fopen(backup.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        ::unlink(target.c_str());
    };
    auto write = [&](sim::PowerCutFileSystem&) { GetBackupSetting("restored.txt"); };
    auto check = [&]() -> std::string {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return {};
        return oldOrNew(sim::readWholeFile(target), content, content);
    };
    EXPECT_EQ("", sim::cutAtEveryStep(dir, prepare, write, check));
    ::unlink(target.c_str());
    ::unlink(backup.c_str());
}

} // namespace

} // namespace powercut_test
