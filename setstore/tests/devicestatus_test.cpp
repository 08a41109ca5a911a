// The device-status refresh: readers of the tool outputs, and the refresh of a set from the
// fake device's boot environment, routing table, eth0, marker file and os-release.

#include "ConfZezFixture.h"

#include "records/VersionInfo.h"
#include "setstore/DeviceStatus.h"

#include <ios>

namespace {

using setstore::parseBootEnvironment;
using setstore::parseDefaultGateway;
using setstore::parseInterface;
using setstore::parseOsPrettyName;

// Each line of the text shows one rule of the reader, and the final count shows that the odd lines
// left no entry behind.
TEST(BootEnvironmentText, NamesValuesAndOddLines) {
    const std::string longValue(250, 'v');
    const auto env = parseBootEnvironment("bootdelay=3\n"
                                          "=x\n"
                                          "no equals sign\n"
                                          "  bootcmd=run a=b; run c  \n"
                                          "dup=1\n"
                                          "dup=2\n"
                                          "empty=\n"
                                          "long=" +
                                          longValue + "\n");
    // The line "=x" has an empty name and is dropped rather than stored under an empty key.
    EXPECT_EQ(env.count(""), 0u);
    EXPECT_EQ(env.at("bootdelay"), "3");
    // The first '=' ends the name, so the later one in "a=b" stays in the value. Blanks at both
    // ends of the line are cut.
    EXPECT_EQ(env.at("bootcmd"), "run a=b; run c");
    // A repeated name keeps its last value.
    EXPECT_EQ(env.at("dup"), "2");
    // Nothing after '=' still makes an entry, so callers can tell an empty variable from a missing
    // one.
    EXPECT_EQ(env.at("empty"), "");
    // Read in pieces of 199 characters: the rest of the line is a piece without '='.
    EXPECT_EQ(env.at("long"), longValue.substr(0, 199 - 5));
    // The five names are bootdelay, bootcmd, dup, empty and long. "long=" takes 5 of the 199
    // characters and leaves room for 194 of the value; the other 56 have no '=' and make no entry.
    EXPECT_EQ(env.size(), 5u);
}

TEST(RouteText, GatewayOfTheFirstDefaultLine) {
    // The two heading lines do not begin with "default" and are passed over; of the two default
    // routes the first one wins.
    EXPECT_EQ(parseDefaultGateway("Kernel IP routing table\n"
                                  "Destination Gateway Genmask Flags Metric Ref Use Iface\n"
                                  "default 192.168.1.1 0.0.0.0 UG 0 0 0 eth0\n"
                                  "default 10.0.0.1 0.0.0.0 UG 0 0 0 eth1\n"),
              "192.168.1.1");
    // A tab separates the columns as well as a blank does, and neither further columns nor a line
    // end are needed.
    EXPECT_EQ(parseDefaultGateway("default\t10.9.8.7"), "10.9.8.7");
    EXPECT_EQ(parseDefaultGateway(sim::FakeDevice::routeText("172.16.0.1")), "172.16.0.1");
    // A route to a single network is no default route, even though its second column holds an
    // address.
    EXPECT_FALSE(parseDefaultGateway("192.168.1.0 0.0.0.0 255.255.255.0 U 0 0 0 eth0\n"));
    // The first default line decides: it has no address in its second column, and the search does
    // not go on to the usable line after it.
    EXPECT_FALSE(parseDefaultGateway("default gateway * UG eth\ndefault 10.0.0.1 x\n"));
    EXPECT_FALSE(parseDefaultGateway(""));
}

TEST(InterfaceText, OlderAndNewerFormsGiveTheSameValues) {
    const std::string older =
        "eth0      Link encap:Ethernet  HWaddr 00:1F:7B:B2:04:01  \n"
        "          inet addr:192.168.1.23  Bcast:192.168.1.255  Mask:255.255.255.0\n"
        "          inet6 addr: fe80::21f:7bff:feb2:401/64 Scope:Link\n"
        "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n";
    const std::string newer =
        "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
        "        inet 192.168.1.23  netmask 255.255.255.0  broadcast 192.168.1.255\n"
        "        inet6 fe80::21f:7bff:feb2:401  prefixlen 64  scopeid 0x20<link>\n"
        "        ether 00:1F:7B:B2:04:01  txqueuelen 1000  (Ethernet)\n";
    // One set of expectations serves both forms, so the reader has to cope with "HWaddr" and
    // "ether", with "inet addr:" and "inet", and with "Mask:" and "netmask".
    for (const std::string& text : {older, newer}) {
        const setstore::InterfaceStatus s = parseInterface(text);
        EXPECT_EQ(s.mac, "00:1F:7B:B2:04:01");
        EXPECT_EQ(s.address, "192.168.1.23");
        EXPECT_EQ(s.netmask, "255.255.255.0");
    }
    // No IPv4 address (IPv6 lines do not match), no mask.
    const setstore::InterfaceStatus bare =
        parseInterface("eth0: flags=4099<UP,BROADCAST,MULTICAST>  mtu 1500\n"
                       "        inet6 fe80::1  prefixlen 64\n"
                       "        ether 00:11:22:33:44:55\n");
    EXPECT_EQ(bare.mac, "00:11:22:33:44:55");
    EXPECT_FALSE(bare.address);
    EXPECT_FALSE(bare.netmask);
    // An address without a mask leaves the mask unset; no default is filled in.
    EXPECT_FALSE(parseInterface("        inet 10.0.0.2\n").netmask);
}

TEST(OsReleaseText, QuotedPrettyName) {
    EXPECT_EQ(parseOsPrettyName("NAME=x\nPRETTY_NAME=\"Example Linux 1.0\"\nID=x\n"),
              "Example Linux 1.0");
    // The last line wins here, unlike the default route, where the first does.
    EXPECT_EQ(parseOsPrettyName("PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n"), "second");
    // The value counts only between two double quotes: unquoted text and a quote left open both
    // read as empty, the same answer as for a missing name.
    EXPECT_EQ(parseOsPrettyName("PRETTY_NAME=unquoted\n"), "");
    EXPECT_EQ(parseOsPrettyName("PRETTY_NAME=\"open\n"), "");
    EXPECT_EQ(parseOsPrettyName("NAME=\"x\"\n"), "");
}

// Starts each test without a status file, so that finding one afterwards proves that the refresh
// saved the set.
class DeviceStatusTest : public ConfZezTest {
protected:
    void SetUp() override {
        ConfZezTest::SetUp();
        device().removeFile("/settings/status.txt");
    }
    std::string settingsPath() { return device().path("/settings/status.txt"); }
};

TEST_F(DeviceStatusTest, RefreshesEveryStatusParameterFromTheDevice) {
    auto set = std::make_shared<ConfDb>("Loaded", true);
    // The file is empty: its presence alone turns TimeSetupRequired on.
    device().writeFile("/tmp/invalid_sensor_time", "");
    device().writeFile("/sim/ifconfig/eth0", sim::FakeDevice::ifconfigText(
                                                 "00:1f:7b:b2:04:01", "10.3.4.5", "255.255.0.0"));
    device().writeFile("/sim/route", sim::FakeDevice::routeText("10.3.0.1"));
    // Starts from the fake device's own variables and replaces four, so the static gateway and
    // netmask expected below are those it already had.
    auto env = device().bootEnvironment();
    env["hostname"] = "sensor-12";
    env["sensorSerialNumber"] = "SN-12";
    env["ipaddr"] = "10.9.9.9";
    env["USE_DHCP"] = "1";
    device().setBootEnvironment(env);

    db.loadExternalParams(set, settingsPath().c_str());
    device().removeFile("/tmp/invalid_sensor_time");

    // The DHCP values come from the routing table and eth0, the SensorIp addresses from the boot
    // environment. The switch stays the text "1", while the time flag is a real bool.
    const std::pair<short, Var> expected[] = {
        {ConfDb::SensorDHCPEnabled, Var("1")},
        {ConfDb::DHCPIpGateway, Var("10.3.0.1")},
        {ConfDb::SensorIpMAC, Var("00:1f:7b:b2:04:01")},
        {ConfDb::DHCPIpAddress, Var("10.3.4.5")},
        {ConfDb::DHCPIpNetmask, Var("255.255.0.0")},
        {ConfDb::SensorIpAddress, Var("10.9.9.9")},
        {ConfDb::SensorIpGateway, Var("192.168.1.1")},
        {ConfDb::SensorIpNetmask, Var("255.255.255.0")},
        {ConfDb::SensorHostname, Var("sensor-12")},
        {ConfDb::InfoSensorPartNumber, Var("KAR2204-100")},
        {ConfDb::InfoRevision, Var("B")},
        {ConfDb::InfoSerialNumber, Var("SN-12")},
        {ConfDb::TimeSetupRequired, Var(true)},
        {ConfDb::InfoSoftwareRev, Var(VersionInfo::CurrentVersion.asText())},
        {ConfDb::InfoSensorOSVersion, Var("Zel Embedded Linux 5.15 (simulated)")},
    };
    for (const auto& [id, value] : expected)
        EXPECT_EQ(set->getValue(id), value) << id;

    // The DHCP switch changed, so the unit was rewritten (from the active set, still static).
    EXPECT_EQ(unitFile(),
              "[Match]\nName=eth0\n[Network]\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n");
    // The hook runs once for a refresh and is given the same set object and the complete
    // environment, including variables that no parameter uses.
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"LoadExternalParams"}));
    EXPECT_EQ(hooks.loadedSet, set);
    EXPECT_EQ(hooks.loadedEnv, env);

    // A fresh set that reads the file back shows that the refreshed values reached the file and
    // not only the set in memory.
    ConfDb reread("Reread", true);
    reread.load(settingsPath());
    EXPECT_EQ(reread.getValue(ConfDb::SensorHostname), Var("sensor-12"));
    EXPECT_EQ(reread.getVersion(), 13);

    // Only the read-only tools ran.
    std::vector<std::vector<std::string>> ran = calls();
    // The comparison is exact, so another tool, a repeated call or a different order fails the
    // test.
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                       {"fw_printenv"}, {"route"}, {"ifconfig", "eth0"}}));
}

// Each source is taken away or emptied in its own way, and the values set beforehand must survive.
TEST_F(DeviceStatusTest, MissingSourcesKeepTheLoadedValues) {
    auto set = std::make_shared<ConfDb>("Loaded", true);
    ASSERT_TRUE(set->setValue(ConfDb::DHCPIpGateway, Var("10.0.0.1")));
    ASSERT_TRUE(set->setValue(ConfDb::SensorIpMAC, Var("aa:bb")));
    ASSERT_TRUE(set->setValue(ConfDb::SensorHostname, Var("from-file")));
    // No marker file exists in this test, so this shows that the refresh can turn the flag on but
    // does not turn it off.
    ASSERT_TRUE(set->setValue(ConfDb::TimeSetupRequired, Var(true)));
    device().setBootEnvironment({{"bootdelay", "3"}});
    // A missing route tool does not end the refresh, whereas a missing fw_printenv makes it throw
    // (see ToolsThatCannotStartThrowFromTheReaders).
    device().removeFile("/bin/route");
    // ifconfig still answers, but with neither a hardware address nor an IPv4 address to take
    // over.
    device().writeFile("/sim/ifconfig/eth0", "eth0: flags=4099<UP>\n");
    device().removeFile("/etc/os-release");

    db.loadExternalParams(set, settingsPath().c_str());

    EXPECT_EQ(set->getValue(ConfDb::DHCPIpGateway), Var("10.0.0.1"));
    EXPECT_EQ(set->getValue(ConfDb::SensorIpMAC), Var("aa:bb"));
    EXPECT_EQ(set->getValue(ConfDb::SensorHostname), Var("from-file"));
    EXPECT_EQ(set->getValue(ConfDb::TimeSetupRequired), Var(true));
    // Neither this test nor the environment gives an address, so this is the value the set had
    // from its construction.
    EXPECT_EQ(set->getValue(ConfDb::SensorIpAddress), Var("192.168.1.10"));
    EXPECT_EQ(set->getValue(ConfDb::InfoSensorOSVersion), Var(""));
    // USE_DHCP is missing and the switch already empty: the unit is left alone.
    EXPECT_EQ(set->getValue(ConfDb::SensorDHCPEnabled), Var(""));
    // The unit file appears only when it is written, so its absence proves that no rewrite took
    // place.
    EXPECT_FALSE(device().exists("/etc/systemd/network/eth0.network"));

    // Saved even though nothing changed.
    device().removeFile("/settings/status.txt");
    db.loadExternalParams(set, settingsPath().c_str());
    EXPECT_TRUE(device().exists("/settings/status.txt"));
}

// Counterpart to the case above: the switch starts as "0", so emptying it is a change, and a
// change rewrites the unit.
TEST_F(DeviceStatusTest, MissingDhcpVariableEmptiesTheSwitchAndRewritesTheUnit) {
    auto set = std::make_shared<ConfDb>("Loaded", true);
    ASSERT_TRUE(set->setValue(ConfDb::SensorDHCPEnabled, Var("0")));
    // fw_printenv succeeds here and merely lists no USE_DHCP; a failed read must be treated
    // differently, as the next test shows.
    device().setBootEnvironment({{"bootdelay", "3"}});
    db.loadExternalParams(set, settingsPath().c_str());
    EXPECT_EQ(set->getValue(ConfDb::SensorDHCPEnabled), Var(""));
    // The address is that of the active set, since the refreshed set is only passed in and does
    // not become the active one.
    EXPECT_EQ(unitFile(),
              "[Match]\nName=eth0\n[Network]\nAddress=192.168.1.10/24\nGateway=192.168.1.1\n");
}

// Written for a real fault: a failed fw_printenv read as "USE_DHCP missing" and switched a
// DHCP device to the static network.
TEST_F(DeviceStatusTest, FailedBootEnvironmentReadKeepsTheDhcpSwitch) {
    auto set = std::make_shared<ConfDb>("Loaded", true);
    ASSERT_TRUE(set->setValue(ConfDb::SensorDHCPEnabled, Var("1")));
    device().removeBootEnvironment(); // fw_printenv exits with status 1
    db.loadExternalParams(set, settingsPath().c_str());
    EXPECT_EQ(set->getValue(ConfDb::SensorDHCPEnabled), Var("1"));
    EXPECT_FALSE(device().exists("/etc/systemd/network/eth0.network"));
    // A failed read skips the boot variables but not the rest of the refresh, which still ends
    // with the save.
    EXPECT_TRUE(device().exists("/settings/status.txt"));
}

TEST_F(DeviceStatusTest, ToolsThatCannotStartThrowFromTheReaders) {
    auto set = std::make_shared<ConfDb>("Loaded", true);
    device().removeFile("/bin/fw_printenv");
    EXPECT_THROW(db.readEeprom(), std::ios_base::failure);
    // The exception leaves the refresh before its save, so a caller that catches it must not
    // expect a new status file.
    EXPECT_THROW(db.loadExternalParams(set, settingsPath().c_str()), std::ios_base::failure);
    EXPECT_FALSE(device().exists("/settings/status.txt"));

    // Puts the tools back, so that the next removal leaves cat as the only one missing.
    device().installTools();
    EXPECT_EQ(db.readEeprom(), device().bootEnvironment());
    EXPECT_EQ(db.readOS(), "Zel Embedded Linux 5.15 (simulated)");
    device().removeFile("/bin/cat");
    try {
        db.readOS();
        // Without this line the test would pass silently if readOS returned normally.
        ADD_FAILURE() << "readOS without cat";
    } catch (const std::ios_base::failure& e) {
        // Looks for the fixed part of the message only; the reason after the colon may vary with
        // the system.
        EXPECT_NE(std::string(e.what()).find("fork(2) or pipe(2) calls failed, or if it cannot "
                                             "allocate memory: "),
                  std::string::npos);
    }
}

} // namespace
