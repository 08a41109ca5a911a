// A panel edit was lost when the controller restarted within half a minute: the open
// parameter screen read its value again on every tick, and each read postponed the save of the
// active settings. An edit made on the panel is saved within seconds, as one from the service
// tool is: the controller killed three seconds later starts again with the new value, and the
// panel shows it.
#include "PanelScreenText.h"
#include "SystemTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using systest::Clock;
using systest::Shown;

class PanelEditSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        // The ModBus server is not needed here.
        ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}));
    }
    void TearDown() override {
        reportPanelOnFailure("panel_edit_system_screen.png", {"controld", "paneld"});
        systest::LaunchedInstrumentTest::TearDown();
    }

    void press(const std::string& key) {
        ASSERT_EQ("ok: key " + key + "\n", ctl("key " + key)) << "key " << key;
    }
    // Polls the screen until the text is shown (how it is shown only when asked).
    bool see(const std::string& text, int seconds, Shown how = Shown::No) {
        return systest::retryUntil(
            [&] {
                const Shown s =
                    systest::findPanelText(systest::decodePanelBlocks(ctl("screen")), text);
                return how == Shown::No ? s != Shown::No : s == how;
            },
            seconds * 1000);
    }
    // The active settings file holds autostart on.
    bool autoStartSaved() {
        const std::string current = sim::readWholeFile(root + "/settings/current.txt");
        const std::string key = "\"AutoStartEnabled\"";
        const auto at = current.find(key);
        if (at == std::string::npos)
            return false;
        const auto value = current.find_first_not_of(" \t:", at + key.size());
        return value != std::string::npos && current.compare(value, 4, "true") == 0;
    }
};

TEST_F(PanelEditSystemTest, AnEditOnThePanelSurvivesAControllerKilledThreeSecondsLater) {
    ASSERT_FALSE(autoStartSaved());

    // Main menu, Settings, Auto start: its parameter screen stays open from here on.
    ASSERT_TRUE(see("Standby", 60)) << "the status screen did not appear";
    ASSERT_NO_FATAL_FAILURE(press("extended"));
    ASSERT_TRUE(see("Event log", 30, Shown::Framed)) << logs({"controld", "paneld"});
    ASSERT_NO_FATAL_FAILURE(press("down"));
    ASSERT_TRUE(see("Settings", 10, Shown::Framed));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Auto start", 10, Shown::Framed));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Disabled", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_NO_FATAL_FAILURE(press("down"));
    ASSERT_TRUE(see("Enabled", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    const auto edited = Clock::now();

    // The scenario's own timing, not an ordering of events: the kill comes three seconds
    // after the edit, and the launcher starts the controller again.
    std::this_thread::sleep_until(edited + std::chrono::seconds(3));
    const std::string tag = "  controld pid ";
    const auto at = header.find(tag);
    ASSERT_NE(at, std::string::npos) << header;
    ASSERT_EQ(0, ::kill(std::atoi(header.c_str() + at + tag.size()), SIGKILL));
    EXPECT_TRUE(autoStartSaved()) << sim::readWholeFile(root + "/settings/current.txt");
    ASSERT_TRUE(readUntil("controld started again: pid ", 30)) << header;
    EXPECT_TRUE(autoStartSaved());
    // The panel, linked to the new controller, shows the value in force.
    EXPECT_TRUE(see("Enabled", 60)) << logs({"controld", "paneld"});
}

// No USB stick could be put in: the panel's Save Setup answered "Storage media not found"
// until the mount point was made by hand. With "ctl usb insert" the setup reaches the stick,
// and "usb remove" keeps it for the next insertion.
TEST_F(PanelEditSystemTest, SaveSetupWritesToTheStickCtlInserts) {
    ASSERT_TRUE(see("Standby", 60)) << "the status screen did not appear";
    ASSERT_EQ("no stick inserted\n", ctl("usb ls"));
    // Main menu, Maintenance, Save Setup.
    ASSERT_NO_FATAL_FAILURE(press("extended"));
    ASSERT_TRUE(see("Event log", 30, Shown::Framed)) << logs({"controld", "paneld"});
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(press("down"));
    ASSERT_TRUE(see("Maintenance", 10, Shown::Framed));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Local Control", 10, Shown::Framed));
    for (int i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(press("down"));
    ASSERT_TRUE(see("Save Setup", 10, Shown::Framed));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Please ensure a valid", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Press OK to save", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Storage media not", 10));

    // The dialogue asks for a stick, then offers the save again.
    ASSERT_EQ(0u, ctl("usb insert").rfind("ok: stick inserted at ", 0));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Please ensure a valid", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    ASSERT_TRUE(see("Press OK to save", 10));
    ASSERT_NO_FATAL_FAILURE(press("ok"));
    EXPECT_TRUE(see("has been saved", 20)) << logs({"controld", "paneld"});
    const std::string stick = root + "/media/usbhd-sda1/Customized.txt";
    EXPECT_TRUE(systest::retryUntil([&] { return !sim::readWholeFile(stick).empty(); }, 10000));
    EXPECT_NE(std::string::npos, ctl("usb ls").find("  Customized.txt\n"));
    EXPECT_EQ(0u, ctl("usb remove").rfind("ok: stick removed", 0));
    EXPECT_NE(std::string::npos, ctl("usb ls").find("  Customized.txt\n"));
    EXPECT_TRUE(sim::readWholeFile(stick).empty());
}

} // namespace
