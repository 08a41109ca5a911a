// Activation of changed settings into the device: hooks, boot environment, host name and the
// network unit, against the fake device's recording tools.

#include "ConfZezFixture.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Thread.h"
#include "setstore/Activation.h"

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::string kDhcpUnit = "[Match]\n"
                              "Name=eth0\n"
                              "KernelCommandLine=!nfsroot\n"
                              "\n"
                              "[Network]\n"
                              "DHCP=yes\n"
                              "IPv6AcceptRA=true\n"
                              "\n"
                              "[DHCP]\n"
                              "ClientIdentifier=mac\n"
                              "UseDomains=true\n";

class ActivationTest : public ConfZezTest {
protected:
    void setActive(short id, const std::string& text) {
        ASSERT_TRUE(db.Current->setValue(id, Var(text)) || db.Current->getValue(id) == Var(text));
    }
    // Stores a text without its check, as a settings file loaded from disk can hold it.
    void storeUnchecked(ConfDb& set, short id, const std::string& text) {
        set.set(set.getName(id), Var(text));
    }
};

TEST(NetmaskPrefix, CountsLeadingMaskOctets) {
    const std::pair<const char*, int> cases[] = {
        {"255.255.255.0", 24},   {"255.255.255.128", 25}, {"255.255.0.0", 16},
        {"255.255.255.255", 32}, {"255.255.255.252", 30}, {"255.0.255.0", 8},
        {"255.255.254.0", 23},   {"0.0.0.0", 0},          {"", 0},
        {"255.255", 16},         {"garbage", 0},          {"192.255.255.0", 18},
    };
    for (const auto& [mask, prefix] : cases)
        EXPECT_EQ(setstore::netmaskPrefix(mask), prefix) << mask;
}

TEST(ActivationValues, HostNamesAndArguments) {
    for (const char* good : {"sensor-7", "ZEL2204001", "a", "a.b-c.d", "x1-2y"})
        EXPECT_TRUE(setstore::isHostName(good)) << good;
    for (const char* bad :
         {"", "-n", "x-", "a..b", ".a", "a.", "host name", "a_b", "a\nb", "a/b", "sensor-7\n"})
        EXPECT_FALSE(setstore::isHostName(bad)) << bad;
    EXPECT_FALSE(setstore::isHostName(std::string(64, 'a')));
    EXPECT_TRUE(setstore::isHostName(std::string(63, 'a')));

    for (const char* good : {"", "1", "KAR 2204 \"x\";y", "a-b", "B"})
        EXPECT_TRUE(setstore::isPlainArgument(good)) << good;
    for (const char* bad : {"-x", "-", "a\nb", "a\rb", "tab\there"})
        EXPECT_FALSE(setstore::isPlainArgument(bad)) << bad;
}

TEST_F(ActivationTest, EmptyListCallsTheFrameHooksOnly) {
    db.startActivation({});
    EXPECT_EQ(hooks.calls,
              (std::vector<std::string>{"StartActivating", "EndActivating", "StartActivation()"}));
    EXPECT_TRUE(calls().empty());
}

TEST_F(ActivationTest, AddressChangeAppliesTheNetworkOnceAfterTheLoop) {
    ASSERT_TRUE(db.User->setValue(ConfDb::SensorIpAddress, Var("10.0.0.5")));
    ASSERT_TRUE(db.User->setValue(ConfDb::SensorIpGateway, Var("10.0.0.1")));
    ASSERT_TRUE(db.User->setValue(ConfDb::SensorIpNetmask, Var("255.255.255.128")));
    ASSERT_TRUE(db.User->setValue(ConfDb::SensorHostname, Var("edited-name")));
    ASSERT_TRUE(db.User->setValue(ConfDb::SensorDHCPEnabled, Var("0")));

    db.startActivation({ConfDb::SensorIpAddress, ConfDb::SensorIpGateway, ConfDb::SensorIpNetmask});

    EXPECT_EQ(hooks.calls,
              (std::vector<std::string>{"StartActivating", "Activating(110)", "Activating(120)",
                                        "Activating(130)", "EndActivating",
                                        "StartActivation(110,120,130)"}));
    // Nothing reached a tool before WhenEndActivating; the network work came after it.
    EXPECT_EQ(hooks.toolCallsSeen[4], 0u);
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "ipaddr", "10.0.0.5"},
                              {"fw_setenv", "gatewayip", "10.0.0.1"},
                              {"fw_setenv", "netmask", "255.255.255.128"}}));
    EXPECT_EQ(hooks.toolCallsSeen[5], 3u);

    // The edited host name and DHCP switch came along into the active set, but the host name
    // was not written into the system.
    EXPECT_EQ(db.Current->getValue(ConfDb::SensorHostname), Var("edited-name"));
    EXPECT_EQ(db.Current->getValue(ConfDb::SensorDHCPEnabled), Var("0"));
    EXPECT_EQ(device().readFile("/etc/hostname"), "ZEL2204001\n");

    EXPECT_EQ(unitFile(), "[Match]\nName=eth0\n[Network]\nAddress=10.0.0.5/25\nGateway=10.0.0.1\n");
    EXPECT_NE(device().readFile("/settings/user.txt").find("\"edited-name\""), std::string::npos);
    EXPECT_NE(device().readFile("/settings/current.txt").find("\"10.0.0.5\""), std::string::npos);
    EXPECT_EQ(device().bootEnvironment().at("ipaddr"), "10.0.0.5");
}

TEST_F(ActivationTest, NetworkUnitForms) {
    struct Case {
        const char* dhcp;
        const char* address;
        const char* netmask;
        const char* gateway;
        std::string unit;
    };
    const Case cases[] = {
        {"1", "10.0.0.5", "255.255.255.0", "10.0.0.1", kDhcpUnit},
        {"0", "192.168.1.10", "255.255.255.0", "192.168.1.1",
         "[Match]\nName=eth0\n[Network]\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n"},
        {"", "10.1.2.3", "255.255.255.128", "10.1.2.1",
         "[Match]\nName=eth0\n[Network]\nAddress=10.1.2.3/25\nGateway=10.1.2.1\n"},
        {"yes", "172.16.0.9", "255.255.0.0", "172.16.0.1",
         "[Match]\nName=eth0\n[Network]\nAddress=172.16.0.9/16\nGateway=172.16.0.1\n"},
        {"1 ", "10.0.0.5", "255.0.255.0", "", // only exactly "1" means DHCP
         "[Match]\nName=eth0\n[Network]\nAddress=10.0.0.5/8\nGateway=\n"},
        {"0", "10.0.0.5", "", "10.0.0.1",
         "[Match]\nName=eth0\n[Network]\nAddress=10.0.0.5/0\nGateway=10.0.0.1\n"},
    };
    for (const Case& c : cases) {
        setActive(ConfDb::SensorDHCPEnabled, c.dhcp);
        setActive(ConfDb::SensorIpAddress, c.address);
        setActive(ConfDb::SensorIpNetmask, c.netmask);
        setActive(ConfDb::SensorIpGateway, c.gateway);
        EXPECT_TRUE(db.SetupSystemdNetwork()) << c.dhcp << " " << c.netmask;
        EXPECT_EQ(unitFile(), c.unit) << c.dhcp << " " << c.netmask;
    }
    EXPECT_EQ(setstore::dhcpNetworkUnit(), kDhcpUnit);
}

TEST_F(ActivationTest, DhcpSwitchGoesToTheBootEnvironmentAndTheUnit) {
    setActive(ConfDb::SensorDHCPEnabled, "1");
    db.startActivation({ConfDb::SensorDHCPEnabled});
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "USE_DHCP", "1"}}));
    EXPECT_EQ(unitFile(), kDhcpUnit);

    device().clearToolCalls();
    setActive(ConfDb::SensorDHCPEnabled, "0");
    db.startActivation({ConfDb::SensorDHCPEnabled});
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "USE_DHCP", "0"}}));
    EXPECT_EQ(unitFile(),
              "[Match]\nName=eth0\n[Network]\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n");
}

TEST_F(ActivationTest, HostNameReachesBootEnvironmentSystemAndFile) {
    setActive(ConfDb::SensorHostname, "sensor-7");
    db.startActivation({ConfDb::SensorHostname});
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "hostname", "sensor-7"}, {"hostname", "sensor-7"}}));
    EXPECT_EQ(device().readFile("/etc/hostname"), "sensor-7\n");
    EXPECT_EQ(device().readFile("/proc/sys/kernel/hostname"), "sensor-7\n");
    EXPECT_EQ(device().bootEnvironment().at("hostname"), "sensor-7");
}

TEST_F(ActivationTest, EmptyHostNameRemovesTheVariableOnly) {
    setActive(ConfDb::SensorHostname, "x");
    setActive(ConfDb::SensorHostname, "");
    db.startActivation({ConfDb::SensorHostname});
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "hostname"}}));
    EXPECT_EQ(device().bootEnvironment().count("hostname"), 0u);
    EXPECT_EQ(device().readFile("/etc/hostname"), "\n");
    EXPECT_EQ(device().readFile("/proc/sys/kernel/hostname"), "ZEL2204001\n");
}

TEST_F(ActivationTest, IdentityValuesReachTheToolAsOneArgument) {
    setActive(ConfDb::InfoSensorPartNumber, "KAR 2204; \"rev\" 'x'");
    setActive(ConfDb::InfoRevision, "C");
    db.startActivation({ConfDb::InfoSensorPartNumber, ConfDb::InfoRevision, ConfDb::CanEnabled});
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "sensorPartNumber", "KAR 2204; \"rev\" 'x'"},
                              {"fw_setenv", "sensorRevision", "C"}}));
    EXPECT_EQ(device().bootEnvironment().at("sensorPartNumber"), "KAR 2204; \"rev\" 'x'");
}

// A boot environment that cannot be written fails at every variable: each activation still
// runs every step, and the failure is reported, but not once per variable and activation.
TEST_F(ActivationTest, AFailingBootEnvironmentIsReportedLimited) {
    setActive(ConfDb::InfoSensorPartNumber, "KAR 2204");
    setActive(ConfDb::InfoRevision, "C");
    device().removeFile("/sim/bootenv"); // fw_setenv then exits 1: cannot read it
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        db.startActivation({ConfDb::InfoSensorPartNumber, ConfDb::InfoRevision});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls().size(), 6u);
    // Once, or not at all when an earlier test of this process reported it within the
    // minute.
    const std::size_t first = log.find("fw_setenv exited");
    EXPECT_EQ(log.find("fw_setenv exited", first == std::string::npos ? 0 : first + 1),
              std::string::npos)
        << log;
}

// Written for a real fault: an outside value with a newline or a leading '-' reached the
// boot environment, the host name and the network unit unchecked.
TEST_F(ActivationTest, ValuesThatCouldSteerAToolOrAFileAreRefused) {
    for (const char* name : {"-F", "a\nb", "host name", "bad_name", "x-"}) {
        device().clearToolCalls();
        setActive(ConfDb::SensorHostname, name);
        db.startActivation({ConfDb::SensorHostname});
        EXPECT_TRUE(calls().empty()) << name;
        EXPECT_EQ(device().readFile("/etc/hostname"), "ZEL2204001\n") << name;
    }

    device().clearToolCalls();
    setActive(ConfDb::InfoRevision, "-n");
    setActive(ConfDb::InfoSensorPartNumber, "A\nB=1");
    setActive(ConfDb::SensorDHCPEnabled, "0\nUSE_DHCP=1");
    db.startActivation({ConfDb::InfoRevision, ConfDb::InfoSensorPartNumber});
    EXPECT_TRUE(calls().empty());

    // Addresses loaded from a settings file bypass the check of the set; they are checked
    // again before they reach the unit or the boot environment.
    setActive(ConfDb::SensorDHCPEnabled, "0");
    ASSERT_TRUE(db.SetupSystemdNetwork());
    const std::string goodUnit = unitFile();
    storeUnchecked(*db.User, ConfDb::SensorIpAddress, "10.0.0.5\nDNS=6.6.6.6");
    storeUnchecked(*db.Current, ConfDb::SensorIpAddress, "10.0.0.5\nDNS=6.6.6.6");
    storeUnchecked(*db.User, ConfDb::SensorIpGateway, "-v");
    storeUnchecked(*db.Current, ConfDb::SensorIpGateway, "-v");
    EXPECT_FALSE(db.SetupSystemdNetwork());
    EXPECT_EQ(unitFile(), goodUnit);

    device().clearToolCalls();
    db.startActivation({ConfDb::SensorIpAddress});
    EXPECT_EQ(calls(), (Calls{{"fw_setenv", "netmask", "255.255.255.0"}}));
    EXPECT_EQ(unitFile(), goodUnit);
    EXPECT_EQ(device().bootEnvironment().at("ipaddr"), "192.168.1.10");
}

// Written for a real fault: the network unit and /etc/hostname were truncated in place, so a
// crash or a failed write left a broken file behind.
TEST_F(ActivationTest, SystemFilesAreReplacedNotRewrittenInPlace) {
    const std::string unit = device().path("/etc/systemd/network/eth0.network");
    const std::string hostFile = device().path("/etc/hostname");
    device().writeFile("/etc/systemd/network/eth0.network", "old unit\n");
    const std::string unitLink = unit + ".before";
    const std::string hostLink = hostFile + ".before";
    unlink(unitLink.c_str());
    unlink(hostLink.c_str());
    ASSERT_EQ(link(unit.c_str(), unitLink.c_str()), 0);
    ASSERT_EQ(link(hostFile.c_str(), hostLink.c_str()), 0);

    setActive(ConfDb::SensorHostname, "sensor-8");
    setActive(ConfDb::SensorDHCPEnabled, "1");
    db.startActivation({ConfDb::SensorHostname, ConfDb::SensorDHCPEnabled});

    // The old files are untouched (their other links still show them); the names hold the new.
    EXPECT_EQ(device().readFile("/etc/systemd/network/eth0.network.before"), "old unit\n");
    EXPECT_EQ(device().readFile("/etc/hostname.before"), "ZEL2204001\n");
    EXPECT_EQ(unitFile(), kDhcpUnit);
    EXPECT_EQ(device().readFile("/etc/hostname"), "sensor-8\n");
    struct stat st;
    ASSERT_EQ(stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    unlink(unitLink.c_str());
    unlink(hostLink.c_str());

    // A write that cannot complete (a directory holds the name, even for root) is reported
    // as a failure, and the temporary file is gone again.
    unlink(unit.c_str());
    ASSERT_EQ(mkdir(unit.c_str(), 0755), 0);
    device().writeFile("/etc/systemd/network/eth0.network/keep", "x");
    EXPECT_FALSE(db.SetupSystemdNetwork());
    EXPECT_EQ(device().readFile("/etc/systemd/network/eth0.network/keep"), "x");
    device().removeFile("/etc/systemd/network/eth0.network/keep");
    rmdir(unit.c_str());
    int leftovers = 0;
    if (DIR* d = opendir(device().path("/etc/systemd/network").c_str())) {
        while (dirent* e = readdir(d))
            leftovers += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(leftovers, 0);
}

TEST_F(ActivationTest, StopActivationSignalsOnceFromTheTask) {
    std::mutex m;
    std::condition_variable cv;
    int ended = 0;
    bool onTask = false;
    db.bind(std::make_shared<DirectConnection>(
        Signal::ZEZ_DB_ACTIVATION_ENDED, [&](Var value, unsigned short) {
            std::lock_guard<std::mutex> lock(m);
            ++ended;
            onTask = Thread::getCurrent() == db.task.get() && value.type == Var::CharType;
            cv.notify_all();
        }));
    db.task->setName("Configuration");
    db.task->start();
    db.stopActivation();
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended > 0; }));
    }
    db.task->quit(); // every queued event has run
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(onTask);
    EXPECT_FALSE(db.isActivating());
}

} // namespace
