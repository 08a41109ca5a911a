#pragma once

// The panel menu tree and the menu model the forms read it through.
//
// The tree is a flat table of node rows (MenuTree.cpp), filled when the panel texts are
// initiated. Nodes and parameter views are handed out as small proxies constructed in storage
// the caller provides (DMMemory), so navigation allocates nothing; a proxy stays valid while
// its DMMemory is not reused. Panel thread only.

#include <cstddef>
#include <cstdint>
#include <new>

#include "panelui/ParameterData.h"

// Storage for one node proxy or parameter view.
struct DMMemory {
    alignas(std::max_align_t) unsigned char bytes[64];

    template <typename T, typename... Args> T* build(Args... args) {
        static_assert(sizeof(T) <= sizeof bytes && alignof(T) <= alignof(std::max_align_t));
        return new (bytes) T(args...);
    }
};

// The generated menus: the main menu tree, an empty second one, and none.
enum GeneratedMenus : int { MainMenu = 0, SecondMenu = 1, NoMenu = 2 };

// One node of a menu table.
struct MenuNodeRow {
    std::int32_t id;
    std::int32_t parent;            // -1 for the root
    std::int32_t type;              // Component::Type
    std::int32_t countOrSpecial;    // menus: child rows; leaves: list length; special: its type
    const std::int32_t* parameters; // ParameterID values; none for menus
};
static_assert(sizeof(MenuNodeRow) == 24);

class LCPMenu {
public:
    // Storage of the main table: one row per id from its first to its last id; rows that hold
    // no node are all zero.
    static constexpr int kMenu1Rows = 170;
    // Per menu: number, first id, last id, row count.
    static const std::int32_t menuLimits[2][4];
    static MenuNodeRow menu1[kMenu1Rows];
    static MenuNodeRow menu2[1];
    // Fills menu1 from the tree data; called by lcp::Dictionary::initiate.
    static void buildMenu1();
};

class Composite;

class Component {
public:
    enum Type : int {
        Menu = 0,
        PlainLeaf = 1,
        ParameterLeafType = 2,
        Shortcut = 4,
        SpecialLeaf = 8,
        TextPage = 9,
        CalibrationLeafType = 10,
        NoType = 100,
    };
    static constexpr int kEventLogSpecial = 10031;
    static constexpr int kTextPageSpecial = 10032;

    Component(int id, int type, int special) : m_id(id), m_type(type), m_special(special) {}

    virtual void getName(unsigned short* buf, unsigned n);
    virtual void getMenuId(unsigned short* buf, unsigned n);
    virtual void getHelp(unsigned short* buf, unsigned n);
    virtual Component* getChild(DMMemory* mem, int i);
    virtual int getNumberOfChildren();
    virtual void add(Component* child);
    virtual Composite* getComposite();
    virtual void reInitialize();
    virtual void setType(int type);

    int getId() const { return m_id; }
    int getType() const { return m_type; }
    int getSpecial() const { return m_special; }

protected:
    int m_id;
    int m_type;
    int m_special;
};

// A menu.
class Composite : public Component {
public:
    using Component::Component;

    Component* getChild(DMMemory* mem, int i) override = 0;
    int getNumberOfChildren() override = 0;
    Composite* getComposite() override { return this; }
    virtual void setSelectedChild(int i) = 0;
    virtual int getSelectedChild() = 0;
    virtual void setFirstVisibleChild(int i) = 0;
    virtual int getFirstVisibleChild() = 0;

    // Per node, for the life of the program: a menu reopens at the entry last selected.
    // Indexed by DataModelImpl::convertNodeIdToIndex.
    static constexpr int kNodeSlots = 171;
    static std::uint8_t selectedChild[kNodeSlots];
    static std::uint8_t firstVisibleChild[kNodeSlots];
};

class CompositeProxy : public Composite {
public:
    explicit CompositeProxy(int id) : Composite(id, Menu, 0) {}

    Component* getChild(DMMemory* mem, int i) override;
    int getNumberOfChildren() override;
    void setSelectedChild(int i) override;
    int getSelectedChild() override;
    void setFirstVisibleChild(int i) override;
    int getFirstVisibleChild() override;
};

// A leaf with a list of parameters; the selected parameter shares the node's selected entry.
class Leaf : public Component {
public:
    using Component::Component;

    void reInitialize() override {}
    // The view of the i-th visible parameter, or null past the last.
    virtual ParameterData* getParameter(DMMemory* mem, int i);
    virtual int getNumberOfParameters();
    virtual int getSelectedParameter();
    virtual void setSelectedParameter(int i);
    // Sets the array index of every visible parameter whose shown number is not in 1900-1999.
    virtual void setCommonArrayIndex(unsigned index);
};

class ParameterLeaf : public Leaf {
public:
    explicit ParameterLeaf(int id) : Leaf(id, ParameterLeafType, 0) {}
};
class ParameterLeafProxy : public ParameterLeaf {
public:
    using ParameterLeaf::ParameterLeaf;
};

class CalibrationLeaf : public Leaf {
public:
    explicit CalibrationLeaf(int id) : Leaf(id, CalibrationLeafType, 0) {}
};
class CalibrationLeafProxy : public CalibrationLeaf {
public:
    using CalibrationLeaf::CalibrationLeaf;
};

// The event-log list and the text pages.
class SpecialNode : public Component {
public:
    SpecialNode(int id, int type, int special) : Component(id, type, special) {}
};

class DataModel {
public:
    virtual Component* getCurrentNode(DMMemory* mem) = 0;
    virtual Component* selectChild(DMMemory* mem, int i) = 0;
    virtual ParameterData* getParameter(DMMemory* mem, int id) = 0;
    virtual ParameterData* lcpCopyGetParameter(DMMemory* mem, int id, bool) = 0;
    virtual Component* getExtendedMenuNode(DMMemory* mem) = 0;
    virtual void restoreCurrentNode(GeneratedMenus menu) = 0;
    virtual bool selectRightSibling() = 0;
    virtual bool selectLeftSibling() = 0;
    virtual void selectMenu(GeneratedMenus menu) = 0;
    virtual void selectShortCutMenu() = 0;
    virtual bool selectPreviousNode() = 0;
    virtual bool selectPreviousNodeShortcut() = 0;
    virtual bool selectNodeFromParameterNumber(const unsigned short* digits) = 0;
    virtual ~DataModel() = default;
};

class DataModelImpl : public DataModel {
public:
    static DataModelImpl& getInstance();

    Component* getCurrentNode(DMMemory* mem) override;
    Component* selectChild(DMMemory* mem, int i) override;
    ParameterData* getParameter(DMMemory* mem, int id) override;
    ParameterData* getParameter(DMMemory* mem, ParameterID id);
    ParameterData* lcpCopyGetParameter(DMMemory*, int, bool) override { return nullptr; }
    Component* getExtendedMenuNode(DMMemory* mem) override;
    void restoreCurrentNode(GeneratedMenus menu) override;
    bool selectRightSibling() override;
    bool selectLeftSibling() override;
    void selectMenu(GeneratedMenus menu) override;
    void selectShortCutMenu() override;
    bool selectPreviousNode() override;
    bool selectPreviousNodeShortcut() override;
    // digits: the shortcut entry, four characters each a digit or "*"; any other character
    // (the entry's "-") is skipped.
    bool selectNodeFromParameterNumber(const unsigned short* digits) override;
    // Saves a parameter or calibration leaf of the main menu: 0; otherwise 2.
    int saveCurrentNode();

    // Queries of the node tables.
    static const MenuNodeRow* convertIDtoFlatTree(int id);
    static int getSpecialLeafType(int id);
    static bool isParameterVisible(const ParamHandle& h);
    static bool isParameterVisible(int number);
    static bool nonEmptyParameterLeaf(int id);
    static bool isNonEmptyComponent(int id);
    static int numberOfChildrens(int id, int kind);
    static const MenuNodeRow* findChildFT(int id, int k);
    static Component* getChild(int id, DMMemory* mem, int i);
    static ParameterData* getParameter(int id, DMMemory* mem, int i);
    static bool isLeafSpecialArrayGroup(Leaf* leaf);
    static bool isDynamicComponent(int) { return false; }
    static const MenuNodeRow* getMenuFlatTree(GeneratedMenus menu);
    static int convertNodeIdToIndex(int id);
    static GeneratedMenus findMenu(int id);

    GeneratedMenus getCurrentMenu() const { return m_menu; }
    int getCurrentId() const { return m_id; }
    int getCurrentKind() const { return m_kind; }
    int getPathDepth() const { return m_depth; }

    // Whether the panel's display type is not 1; set by LCPVersion, read by nothing.
    static bool lcpType;

private:
    DataModelImpl() = default;

    struct PathEntry {
        std::uint32_t id;
        std::uint32_t kind;
    };
    static constexpr int kMaxDepth = 16;

    void push(int id, int kind);
    void setPathToAncestors(int id);
    // The visible parameter of the main menu's leaves nearest the range, and its leaf.
    bool findShortcutParameter(int low, int high, int& number, int& leaf) const;

    GeneratedMenus m_menu = NoMenu;
    int m_id = -1;
    int m_kind = Component::NoType;
    PathEntry m_path[kMaxDepth] = {};
    int m_depth = 0;

    bool m_saved = false;
    int m_savedId = -1;
    int m_savedKind = Component::NoType;
    PathEntry m_savedPath[kMaxDepth] = {};
    int m_savedDepth = 0;
    std::uint8_t m_savedSelected = 0;

    ParamDB& m_db = ParamDB::getInstance();
};
