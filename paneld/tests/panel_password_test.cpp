// The panel password setting: the shipped state (no setting, password 0) and the values the
// setting takes or refuses.

#include "PanelPassword.h"

#include "panelui/PasswordManager.h"

#include <gtest/gtest.h>

namespace {

class PanelPasswordSetting : public ::testing::Test {
protected:
    void TearDown() override {
        PasswordManager::getInstance().setPanelPassword(PasswordManager::kDefaultPanelPassword);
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

} // namespace
