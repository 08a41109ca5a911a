// The list of menu entries and array indices.

#include "ScreenImage.h"
#include "Utf16Text.h"

#include "panelui/DataModel.h"
#include "panelui/Graphics.h"
#include "panelui/ItemSelector.h"
#include "panelui/ParamData.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using screentest::capture;

namespace {

// Checks the rows the item selector shows against the data model behind them, for both list kinds:
// the children of the current menu and the legal indices of an array leaf. A test first places the
// model on a node, then calls initialize(), sets the item count, the selected index and the
// coordinates, and only then reads row texts or pixels. The expected texts are read from the model
// itself, so they follow its contents. Model and list are singletons shared between tests, so the
// fixture puts the model back on the main menu before and after each one.
class MenuList : public ::testing::Test {
protected:
    void SetUp() override {
        Graphics::restoreInitialState();
        ParamData& data = ParamData::getInstance();
        data.requestHandler = [](int, int) { return 0; };
        data.init();
        data.init();
        model.selectMenu(MainMenu);
    }
    void TearDown() override { model.selectMenu(MainMenu); }

    // The root menu's child i: its number and name.
    static std::pair<std::string, std::string> child(int i) {
        // Two memories, because both components are in use at once: the child is asked of the node
        // that was fetched with the first.
        DMMemory mem;
        DMMemory childMem;
        Component* c = DataModelImpl::getInstance().getCurrentNode(&mem)->getComposite()->getChild(
            &childMem, i);
        unsigned short number[10] = {0};
        unsigned short name[40] = {0};
        c->getMenuId(number, 10);
        c->getName(name, 40);
        return {narrow(number), narrow(name)};
    }
    static int rootChildren() {
        DMMemory mem;
        return DataModelImpl::getInstance().getCurrentNode(&mem)->getNumberOfChildren();
    }

    DataModelImpl& model = DataModelImpl::getInstance();
    ItemSelector& list = ItemSelector::getInstance();
};

TEST_F(MenuList, RowsShowTheChildrenOfTheCurrentMenu) {
    list.initialize();
    EXPECT_EQ(list.getListKind(), ItemSelector::MenuChildren);
    const int n = rootChildren();
    // One more than the four visible rows, so that the key presses below have something to scroll
    // to.
    ASSERT_GE(n, 5);
    list.setNoOfItems(n);
    list.setSelectedIndex(0);
    list.setCoordinates(0, 26, 128, 54);
    EXPECT_EQ(list.getVisibleRows(), 4);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(narrow(list.number(row).peekText()), child(row).first) << row;
        EXPECT_EQ(narrow(list.name(row).peekText()), child(row).second) << row;
        // Rows are 13 pixels apart, giving 26, 39, 52 and 65; four of them take 52 of the 54
        // pixels of height.
        EXPECT_EQ(list.number(row).getY(), 26 + 13 * row);
        // The name follows the number and a space and ends before the scroll bar.
        EXPECT_EQ(list.name(row).getX(), list.number(row).getX() + list.number(row).getWidth());
        EXPECT_EQ(list.name(row).getX() + list.name(row).getWidth(), 128 - 1 - 8);
    }
    list.drawStatic();
    EXPECT_SCREEN(capture(list), "itemselector_root");

    // Down past the window scrolls it; past the end the list wraps to the top.
    for (int i = 0; i < 4; ++i)
        list.downPressed();
    // Index 4 lies outside the window 0..3, so the top moves to 1 and row 0 shows child 1.
    EXPECT_EQ(list.getSelectedIndex(), 4);
    EXPECT_EQ(list.getTopVisibleItem(), 1);
    EXPECT_EQ(narrow(list.name(0).peekText()), child(1).second);
    // From index 4 this takes n - 4 presses: the last but one reaches n - 1 and the last wraps to
    // 0.
    for (int i = 4; i < n; ++i)
        list.downPressed();
    EXPECT_EQ(list.getSelectedIndex(), 0);
    EXPECT_EQ(list.getTopVisibleItem(), 0);
    EXPECT_EQ(narrow(list.name(0).peekText()), child(0).second);
    list.upPressed();
    EXPECT_EQ(list.getSelectedIndex(), n - 1);
}

TEST_F(MenuList, RowsBeyondTheListAreEmptyAndTheFrameIsStillDrawn) {
    list.initialize();
    // The item count, not the number of children in the menu, decides which rows are filled.
    list.setNoOfItems(2);
    list.setSelectedIndex(0);
    list.setCoordinates(0, 26, 128, 54);
    list.downPressed(); // draws
    ASSERT_EQ(list.getSelectedIndex(), 1);
    ASSERT_EQ(list.getTopVisibleItem(), 0);
    EXPECT_EQ(narrow(list.name(2).peekText()), "");
    EXPECT_EQ(narrow(list.number(3).peekText()), "");
    EXPECT_EQ(list.number(3).getWidth(), 0);
    // The checkered frame around row 1 (rows 39..51), lit where x + y is even.
    const auto frame = capture(0, 39, 120, 13);
    // Positions are relative to the captured area: (1, 0) is screen (1, 39), sum 40, lit; (2, 0)
    // gives 41, dark.
    EXPECT_TRUE(frame.at(1, 0));
    EXPECT_FALSE(frame.at(2, 0));
    EXPECT_TRUE(frame.at(119, 12) == ((119 + 51) % 2 == 0));
    EXPECT_EQ(screentest::litCount(capture(1, 53, 110, 25)), 0) << "rows 2 and 3 are empty";
}

// An array leaf whose index texts are empty names each index after its parameter, also from
// index 10 on; an index with a text shows that text.
TEST_F(MenuList, ArrayLeafRowsNameTheLegalIndices) {
    const unsigned short digits[] = {'0', '3', '1', '1', 0};
    ASSERT_TRUE(model.selectNodeFromParameterNumber(digits));
    DMMemory nodeMem;
    auto* leaf = static_cast<Leaf*>(model.getCurrentNode(&nodeMem));
    ASSERT_EQ(leaf->getType(), Component::ParameterLeafType);
    DMMemory viewMem;
    ParameterData* view = leaf->getParameter(&viewMem, leaf->getSelectedParameter());
    ASSERT_NE(view, nullptr);
    Parameter* record = nullptr;
    for (Parameter* r : param::allRecords())
        if (static_cast<int>(r->number) == view->getParameterNumber())
            record = r;
    ASSERT_NE(record, nullptr);
    // The record is shared beyond this test. From its change to the restore at the end only EXPECT
    // checks are used, since a failing ASSERT would return early and leave the changed list
    // behind.
    const std::vector<std::int32_t> saved = record->list;
    // Index 0 has a panel text (73, "Status"), the others none.
    record->list = {73, -5, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534};
    unsigned short name[40] = {0};
    view->getName(name, 40);

    list.initialize();
    EXPECT_EQ(list.getListKind(), ItemSelector::ArrayLeaf);
    // Asked after the list was replaced: 12 entries less the illegal index 1 leave 11.
    list.setNoOfItems(view->getNumberOfLegalIndices());
    list.setSelectedIndex(0);
    list.setCoordinates(0, 26, 128, 54);
    EXPECT_EQ(narrow(list.name(0).peekText()), "Status");
    EXPECT_EQ(narrow(list.number(0).peekText()), "");
    EXPECT_EQ(list.number(0).getWidth(), 0);
    // Rows count legal indices only, so row 1 holds index 2.
    EXPECT_EQ(narrow(list.name(1).peekText()), narrow(name) + " 2") << "index 1 is not legal";
    list.setTopVisibleItem(9);
    // Position 9 is index 10 and position 10 is index 11, because index 1 is skipped; position 11
    // no longer exists.
    list.updateTexts(9);
    EXPECT_EQ(narrow(list.name(0).peekText()), narrow(name) + " 10");
    EXPECT_EQ(narrow(list.name(1).peekText()), narrow(name) + " 11");
    EXPECT_EQ(narrow(list.name(2).peekText()), "") << "past the legal indices";
    record->list = saved;
}

} // namespace
