// The panel menu tree: its shape, the visible parameters of its leaves, navigation with the
// path and the node memory, and the jump by a typed parameter number.

#include "panelui/DataModel.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panelui/LCPProtocol.h"

#include "Utf16Text.h"

namespace {

class MenuTree : public ::testing::Test {
protected:
    void SetUp() override {
        ParamData& data = ParamData::getInstance();
        data.requestHandler = [](int, int) { return 0; };
        data.init();
        data.init();
        std::fill(std::begin(Composite::selectedChild), std::end(Composite::selectedChild), 0);
        std::fill(std::begin(Composite::firstVisibleChild), std::end(Composite::firstVisibleChild),
                  0);
        model.selectMenu(MainMenu);
    }

    // Ids and types of the children of a menu.
    static std::vector<std::pair<int, int>> children(int id) {
        std::vector<std::pair<int, int>> out;
        DMMemory mem;
        Component* menu = mem.build<CompositeProxy>(id);
        for (int i = 0; i < menu->getNumberOfChildren(); ++i) {
            DMMemory child;
            Component* c = menu->getChild(&child, i);
            if (c == nullptr)
                return out;
            out.emplace_back(c->getId(), c->getType());
        }
        DMMemory past;
        EXPECT_EQ(menu->getChild(&past, menu->getNumberOfChildren()), nullptr);
        return out;
    }

    // Shown numbers of the visible parameters of a leaf.
    static std::vector<int> shownNumbers(int id) {
        std::vector<int> out;
        for (int i = 0;; ++i) {
            DMMemory mem;
            ParameterData* p = DataModelImpl::getParameter(id, &mem, i);
            if (p == nullptr)
                return out;
            out.push_back(p->getParameterNumber());
        }
    }

    static std::basic_string<unsigned short> entry(const char* text) {
        std::basic_string<unsigned short> s;
        for (; *text != 0; ++text)
            s.push_back(static_cast<unsigned char>(*text));
        return s;
    }

    DataModelImpl& model = DataModelImpl::getInstance();
};

using Children = std::vector<std::pair<int, int>>;

TEST_F(MenuTree, ShapeOfTheMainMenu) {
    EXPECT_EQ(children(10),
              (Children{{11, 0}, {16, 0}, {21, 0}, {23, 0}, {28, 0}, {35, 0}, {41, 0}}));
    EXPECT_EQ(children(11), (Children{{12, 8}, {13, 2}, {14, 9}, {15, 2}}));
    EXPECT_EQ(children(35), (Children{{36, 2}, {37, 10}, {38, 10}, {39, 10}})); // never a 40
    EXPECT_EQ(children(23), (Children{{24, 9}, {25, 9}, {26, 9}, {27, 9}}));
    EXPECT_TRUE(children(22).empty()); // a leaf has no children

    struct Special {
        int id;
        int type;
    };
    for (const Special& c : {Special{40, 0}, Special{45, 0}, Special{200, 10000}, Special{0, 0},
                             Special{12, 10031}, Special{14, 10032}, Special{22, 7}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(DataModelImpl::getSpecialLeafType(c.id), c.type);
    }
    EXPECT_FALSE(DataModelImpl::isNonEmptyComponent(40));
    EXPECT_FALSE(DataModelImpl::nonEmptyParameterLeaf(10));
    EXPECT_TRUE(DataModelImpl::nonEmptyParameterLeaf(14));

    DMMemory mem;
    Component* settings = mem.build<CompositeProxy>(16);
    unsigned short buf[32];
    settings->getName(buf, 32);
    EXPECT_EQ(narrow(buf), "Settings");
    settings->getMenuId(buf, 32);
    EXPECT_EQ(narrow(buf), "2-**");
    settings->getMenuId(buf, 3);
    EXPECT_EQ(narrow(buf), "2-");
}

TEST_F(MenuTree, VisibleParametersOfLeaves) {
    EXPECT_EQ(shownNumbers(22), (std::vector<int>{311, 312, 313, 314, 315, 316, 317}));
    EXPECT_EQ(shownNumbers(37), (std::vector<int>{621, 622, 623, 624, 625, 626, 623, 627, 628, 629,
                                                  623, 630, 631, 632}));
    EXPECT_TRUE(shownNumbers(12).empty()); // special leaves list no parameters
    EXPECT_EQ(DataModelImpl::numberOfChildrens(39, Component::CalibrationLeafType), 11);
    EXPECT_EQ(DataModelImpl::numberOfChildrens(12, Component::SpecialLeaf), 0);

    DMMemory mem;
    auto* lan = static_cast<Leaf*>(mem.build<ParameterLeafProxy>(22));
    EXPECT_EQ(lan->getNumberOfParameters(), 7);
    EXPECT_FALSE(DataModelImpl::isLeafSpecialArrayGroup(lan));

    DMMemory view;
    EXPECT_EQ(model.getParameter(&view, 168)->getParameterNumber(), 231);
    EXPECT_FALSE(DataModelImpl::isParameterVisible(0));
    EXPECT_TRUE(DataModelImpl::isParameterVisible(311));
}

TEST_F(MenuTree, NavigationKeepsThePath) {
    DMMemory mem;
    ASSERT_NE(model.selectChild(&mem, 5), nullptr); // Calibration
    EXPECT_EQ(model.getCurrentId(), 35);
    Component* ph = model.selectChild(&mem, 1);
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->getType(), Component::CalibrationLeafType);
    EXPECT_EQ(model.getPathDepth(), 2);

    // Siblings wrap at both ends and keep the depth.
    std::vector<int> visited;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(model.selectRightSibling());
        visited.push_back(model.getCurrentId());
    }
    EXPECT_TRUE(model.selectLeftSibling());
    visited.push_back(model.getCurrentId());
    EXPECT_EQ(visited, (std::vector<int>{38, 39, 36, 39}));
    EXPECT_EQ(model.getPathDepth(), 2);
    EXPECT_EQ(model.getCurrentNode(&mem)->getType(), Component::CalibrationLeafType);

    EXPECT_TRUE(model.selectPreviousNode());
    EXPECT_EQ(model.getCurrentId(), 35);
    EXPECT_TRUE(model.selectPreviousNode());
    EXPECT_EQ(model.getCurrentId(), 10);
    EXPECT_FALSE(model.selectPreviousNode()); // empty path: nothing changes
    EXPECT_EQ(model.getCurrentId(), 10);
    EXPECT_EQ(model.getCurrentKind(), Component::Menu);
    EXPECT_FALSE(model.selectRightSibling()); // the root has no siblings
    EXPECT_FALSE(model.selectPreviousNodeShortcut());
    EXPECT_EQ(model.selectChild(&mem, 7), nullptr);
    EXPECT_EQ(model.getPathDepth(), 0);

    // The event log list and the shortcut node.
    model.selectChild(&mem, 0);
    Component* log = model.selectChild(&mem, 0);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(model.getCurrentNode(&mem)->getType(), Component::SpecialLeaf);
    EXPECT_TRUE(model.selectPreviousNodeShortcut());
    EXPECT_EQ(model.getCurrentId(), 11);
    model.selectShortCutMenu();
    EXPECT_EQ(model.getCurrentKind(), Component::Shortcut);
    EXPECT_EQ(model.getCurrentNode(&mem), nullptr);
    EXPECT_EQ(model.getExtendedMenuNode(&mem)->getId(), 10);
}

TEST_F(MenuTree, NodeMemoryAndSavedNode) {
    DMMemory mem;
    auto* root = static_cast<Composite*>(model.getCurrentNode(&mem));
    root->setFirstVisibleChild(7); // only 7 children: refused
    EXPECT_EQ(root->getFirstVisibleChild(), 0);
    root->setFirstVisibleChild(6);
    EXPECT_EQ(root->getFirstVisibleChild(), 6);

    EXPECT_EQ(model.saveCurrentNode(), 2); // a menu is not saved
    model.selectChild(&mem, 2);
    auto* lan = static_cast<Leaf*>(model.selectChild(&mem, 0));
    lan->setSelectedParameter(3);
    EXPECT_EQ(model.saveCurrentNode(), 0);
    lan->setSelectedParameter(5);
    model.selectMenu(MainMenu);
    model.restoreCurrentNode(MainMenu);
    EXPECT_EQ(model.getCurrentId(), 22);
    EXPECT_EQ(model.getPathDepth(), 2);
    EXPECT_EQ(static_cast<Leaf*>(model.getCurrentNode(&mem))->getSelectedParameter(), 3);
}

TEST_F(MenuTree, ShortcutFindsTheNodeOfANumber) {
    struct Case {
        const char* entry;
        int node;
        int selected; // the selected parameter of a leaf, the selected child of a menu
        int depth;
    };
    const Case cases[] = {
        {"05-2*", 30, 0, 2},  // 521 in range, only the last digit open: its leaf
        {"03-15", 22, 4, 2},  // 315 is the fifth parameter of LAN setup
        {"06-25", 37, 4, 2},  // 625 in the pH calibration
        {"06-**", 35, 0, 1},  // 611 in range, same hundreds: the menu holding it
        {"0*-**", 11, 0, 1},  // 1..999: 121 is the smallest
        {"06-55", 39, 10, 2}, // only 650 below, in the same ten: its leaf, at its place
        {"06-6*", 35, 0, 1},  // only 650 below, another ten but the same hundreds
        {"01-5*", 11, 0, 1},  // only 140 below, same hundreds
        {"08-**", 10, 0, 0},  // only 731 below, another hundred: the root
        {"52-**", 10, 0, 0},  // 5200..5299: nothing near
        {"00-01", 10, 0, 0},  // below every number
        {"00-00", 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        model.selectMenu(MainMenu);
        ASSERT_TRUE(model.selectNodeFromParameterNumber(entry(c.entry).c_str()));
        EXPECT_EQ(model.getCurrentMenu(), MainMenu);
        EXPECT_EQ(model.getCurrentId(), c.node);
        EXPECT_EQ(Composite::selectedChild[DataModelImpl::convertNodeIdToIndex(c.node)],
                  c.selected);
        EXPECT_EQ(model.getPathDepth(), c.depth);
    }
    // From a found leaf the path leads back to the root.
    model.selectNodeFromParameterNumber(entry("05-2*").c_str());
    EXPECT_TRUE(model.selectPreviousNode());
    EXPECT_EQ(model.getCurrentId(), 28);
    EXPECT_TRUE(model.selectPreviousNode());
    EXPECT_EQ(model.getCurrentId(), 10);
}

TEST_F(MenuTree, PanelDisplayTypeSetsTheFlag) {
    LCPVersion::setTypeAndProduct(2, 1);
    EXPECT_TRUE(DataModelImpl::lcpType);
    LCPVersion::setTypeAndProduct(1, 1);
    EXPECT_FALSE(DataModelImpl::lcpType);
}

} // namespace
