// The panel access settings: the shipped state (no setting: password 0, unlock key combination
// on) and the values each setting takes or refuses.

#include "PanelPassword.h"

#include "panelui/PasswordManager.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class PanelPasswordSetting : public ::testing::Test {
protected:
    void TearDown() override {
        PasswordManager::getInstance().setPanelPassword(PasswordManager::kDefaultPanelPassword);
        PasswordManager::getInstance().setUnlockComboEnabled(PasswordManager::kDefaultUnlockCombo);
        PasswordManager::getInstance().initialize();
        PasswordManager::auditLog = nullptr;
    }
    static int password() { return PasswordManager::getInstance().getPanelPassword(); }
};

// The panel password was 0 with nothing to set it: unset it stays 0 (what ships), set it is
// the number given.
TEST_F(PanelPasswordSetting, UnsetIsZeroAndANumberIsTaken) {
    EXPECT_STREQ(PanelPasswordVariable, "ZEL_PANEL_PASSWORD");
    EXPECT_TRUE(applyPanelPasswordSetting(nullptr));
    EXPECT_EQ(password(), 0);
    EXPECT_TRUE(applyPanelPasswordSetting("731"));
    EXPECT_EQ(password(), 731);
    EXPECT_TRUE(applyPanelPasswordSetting("007"));
    EXPECT_EQ(password(), 7);
    EXPECT_TRUE(applyPanelPasswordSetting("999"));
    EXPECT_EQ(password(), 999);
}

TEST_F(PanelPasswordSetting, ABadValueIsRefusedAndChangesNothing) {
    ASSERT_TRUE(applyPanelPasswordSetting("42"));
    for (const char* bad : {"", "1000", "-1", "12x", " 12", "0x1", "+5", "99999999999"}) {
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(applyPanelPasswordSetting(bad));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(password(), 42);
        EXPECT_NE(err.find("ZEL_PANEL_PASSWORD"), std::string::npos) << err;
    }
}

// The unlock key combination granted full access with no way to turn it off: it stays on when
// nothing is set, and ZEL_PANEL_UNLOCK_COMBO=0 turns it off.
TEST_F(PanelPasswordSetting, UnlockComboIsOnUnlessTurnedOff) {
    PasswordManager& pm = PasswordManager::getInstance();
    EXPECT_STREQ(PanelUnlockComboVariable, "ZEL_PANEL_UNLOCK_COMBO");
    EXPECT_TRUE(applyPanelUnlockComboSetting(nullptr));
    EXPECT_TRUE(pm.isUnlockComboEnabled());
    EXPECT_TRUE(applyPanelUnlockComboSetting("0"));
    EXPECT_FALSE(pm.isUnlockComboEnabled());
    static std::vector<std::string> audit;
    audit.clear();
    PasswordManager::auditLog = [](const char* line) { audit.emplace_back(line); };
    pm.initialize();
    pm.unlockComboPressed();
    EXPECT_EQ(pm.getAccessLevelA(), 0);
    EXPECT_EQ(pm.getAccessLevelB(), 0);
    ASSERT_EQ(audit.size(), 1u) << "the attempt is still reported";
    EXPECT_NE(audit[0].find("turned off"), std::string::npos) << audit[0];

    EXPECT_TRUE(applyPanelUnlockComboSetting("1"));
    EXPECT_TRUE(pm.isUnlockComboEnabled());
    pm.unlockComboPressed();
    EXPECT_EQ(pm.getAccessLevelA(), PasswordManager::kUnlocked);
}

TEST_F(PanelPasswordSetting, ABadUnlockComboValueIsRefusedAndChangesNothing) {
    PasswordManager& pm = PasswordManager::getInstance();
    for (bool before : {false, true}) {
        pm.setUnlockComboEnabled(before);
        for (const char* bad : {"", "2", "off", "00", " 0", "yes"}) {
            SCOPED_TRACE(bad);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(applyPanelUnlockComboSetting(bad));
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(pm.isUnlockComboEnabled(), before);
            EXPECT_NE(err.find("ZEL_PANEL_UNLOCK_COMBO"), std::string::npos) << err;
        }
    }
}

} // namespace
