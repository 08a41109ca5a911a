// "ctl key help" named no key for the password form (Status+Alarm, key word 0x0009): every key
// word the panel library acts on has a name, and the names read back to their words.
#include "panelui/KeyboardHandler.h"
#include "simpanel/Panel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace {

using sim::panel::Panel;

TEST(PanelKeys, EveryWordThePanelLibraryActsOnHasAName) {
    std::map<uint16_t, std::string> named;
    std::istringstream names(Panel::keyNames());
    for (std::string name; names >> name;) {
        uint16_t word = 0;
        ASSERT_TRUE(Panel::keyWord(name, word)) << name;
        named.emplace(word, name);
        EXPECT_NE(std::string::npos, Panel::keyTable().find("  " + name + " ")) << name;
    }
    int acted = 0;
    for (int word = 1; word <= 0xFFFF; ++word) {
        if (KeyboardHandler::operationFor(word) == nullptr)
            continue;
        ++acted;
        EXPECT_EQ(1u, named.count(static_cast<uint16_t>(word))) << std::hex << word;
    }
    EXPECT_GT(acted, 16);

    const struct {
        const char* text;
        bool valid;
        uint16_t word;
    } cases[] = {
        {"status+alarm", true, 0x0009},
        {"status+extended2", true, 0x0009},
        {"0x0009", true, 0x0009},
        {"unlock", true, 0x0A05},
        {"hand", true, 0x1000},
        {"status+bogus", false, 0},
        {"status+", false, 0},
        {"+", false, 0},
        {"bogus", false, 0},
        {"0x10000", false, 0},
    };
    for (const auto& c : cases) {
        uint16_t word = 0;
        EXPECT_EQ(c.valid, Panel::keyWord(c.text, word)) << c.text;
        if (c.valid) {
            EXPECT_EQ(c.word, word) << c.text;
        }
    }
}

} // namespace
