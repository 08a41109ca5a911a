// The menu model: node proxies, child and parameter enumeration, navigation and the shortcut
// search over the menu tables. Panel thread only.

#include <algorithm>
#include <cstring>

#include "panelui/DataModel.h"
#include "panelui/PanelTexts.h"

// Turns the constant menu tables into short-lived node objects and keeps the user's place in them.
// Lookups go from a node id to its table row, and from there to children or parameters, leaving
// out empty nodes and hidden parameters, so positions count only what is shown. The current node
// is an id and a kind plus a path of ancestors for going back. Cursor positions live in the static
// arrays here, by node slot, because the node objects are built anew for each request. The
// shortcut search maps typed digits to a leaf or menu and sets place, path and cursor together.
std::uint8_t Composite::selectedChild[Composite::kNodeSlots] = {};
std::uint8_t Composite::firstVisibleChild[Composite::kNodeSlots] = {};
bool DataModelImpl::lcpType = false;

namespace {

// Ids that belong to neither menu share this last slot, which keeps the array accesses in bounds.
constexpr int kOtherNodeSlot = Composite::kNodeSlots - 1;

int firstId(GeneratedMenus menu) {
    return LCPMenu::menuLimits[menu][1];
}
int lastId(GeneratedMenus menu) {
    return LCPMenu::menuLimits[menu][2];
}

// The rows of a menu's table in storage order.
const MenuNodeRow* tableBegin(GeneratedMenus menu) {
    // Anything but MainMenu gives the second table, so callers must rule out NoMenu first.
    return menu == MainMenu ? LCPMenu::menu1 : LCPMenu::menu2;
}
const MenuNodeRow* tableEnd(GeneratedMenus menu) {
    return menu == MainMenu ? std::end(LCPMenu::menu1) : std::end(LCPMenu::menu2);
}

bool isLeafKind(int kind) {
    return kind == Component::ParameterLeafType || kind == Component::CalibrationLeafType;
}

// The shown number of the record in this slot; 0 when there is none.
int shownNumber(std::int32_t id) {
    Parameter* r = ParamHandle(static_cast<ParameterID>(id)).record();
    if (r == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(ParamData::mutex());
    return static_cast<int>(r->number);
}

bool visibleSlot(std::int32_t id) {
    return DataModelImpl::isParameterVisible(ParamHandle(static_cast<ParameterID>(id)));
}

// Calls f(parameter id, visible position) for each visible parameter of a leaf row, in list
// order, until f returns true.
template <typename F> void forVisibleParameters(const MenuNodeRow& row, F f) {
    // Only in leaf rows is countOrSpecial a parameter count; in special rows it is a type code and
    // would run the loop past the list.
    if (row.parameters == nullptr || !isLeafKind(row.type))
        return;
    int position = 0;
    for (int k = 0; k < row.countOrSpecial; ++k) {
        if (!visibleSlot(row.parameters[k]))
            continue;
        if (f(row.parameters[k], position))
            return;
        // Hidden parameters take no position: with the first of three hidden, the second is at 0
        // and the third at 1. Counting, access by index and the stored cursor all rely on this
        // numbering.
        ++position;
    }
}

std::uint8_t& selectedOf(int id) {
    return Composite::selectedChild[DataModelImpl::convertNodeIdToIndex(id)];
}

} // namespace

// Node proxies.

void Component::getName(unsigned short* buf, unsigned n) {
    lcp::Dictionary::getTextAuto(m_id, buf, n);
}

void Component::getMenuId(unsigned short* buf, unsigned n) {
    if (buf == nullptr || n == 0)
        return;
    // An id without a row in the text list, or a row without a menu number, gives an empty text.
    const char* text = "";
    for (const lcp::Dictionary::Row& row : lcp::Dictionary::menuTextList) {
        if (row.id == lcp::Dictionary::kEndId)
            break;
        if (row.id == static_cast<std::uint32_t>(m_id)) {
            text = row.menuNumber != nullptr ? row.menuNumber : "";
            break;
        }
    }
    unsigned i = 0;
    // The cast to unsigned char prevents sign extension: byte 0xE6 becomes 0x00E6 rather than
    // 0xFFE6. With n = 1 only the terminator is written.
    for (; i + 1 < n && text[i] != 0; ++i)
        buf[i] = static_cast<unsigned char>(text[i]);
    buf[i] = 0;
}

void Component::getHelp(unsigned short*, unsigned) {}
Component* Component::getChild(DMMemory*, int) {
    return nullptr;
}
int Component::getNumberOfChildren() {
    return 0;
}
void Component::add(Component*) {}
Composite* Component::getComposite() {
    return nullptr;
}
void Component::reInitialize() {}
void Component::setType(int type) {
    m_type = type;
}

Component* CompositeProxy::getChild(DMMemory* mem, int i) {
    return DataModelImpl::getChild(m_id, mem, i);
}

int CompositeProxy::getNumberOfChildren() {
    return DataModelImpl::numberOfChildrens(m_id, Menu);
}

// The position is kept in one byte and not checked against the number of children, so the caller
// must pass one that exists.
void CompositeProxy::setSelectedChild(int i) {
    selectedOf(m_id) = static_cast<std::uint8_t>(i);
}

int CompositeProxy::getSelectedChild() {
    return selectedOf(m_id);
}

void CompositeProxy::setFirstVisibleChild(int i) {
    // A position at or past the end is ignored and the earlier scroll position stays.
    if (i < getNumberOfChildren())
        firstVisibleChild[DataModelImpl::convertNodeIdToIndex(m_id)] = static_cast<std::uint8_t>(i);
}

int CompositeProxy::getFirstVisibleChild() {
    return firstVisibleChild[DataModelImpl::convertNodeIdToIndex(m_id)];
}

ParameterData* Leaf::getParameter(DMMemory* mem, int i) {
    return DataModelImpl::getParameter(m_id, mem, i);
}

// Counts by the object's own m_type, so an object whose type is not a leaf kind has 0 parameters.
int Leaf::getNumberOfParameters() {
    return DataModelImpl::numberOfChildrens(m_id, m_type);
}

int Leaf::getSelectedParameter() {
    return selectedOf(m_id);
}

void Leaf::setSelectedParameter(int i) {
    selectedOf(m_id) = static_cast<std::uint8_t>(i);
}

// Sets one array index on the visible parameters of the leaf, leaving out those numbered 1900 to
// 1999, which keep the index they had.
void Leaf::setCommonArrayIndex(unsigned index) {
    const int count = getNumberOfParameters();
    for (int i = 0; i < count; ++i) {
        // Each pass has its own DMMemory, and p is built through it, so p must not be kept beyond
        // the pass.
        DMMemory mem;
        ParameterData* p = getParameter(&mem, i);
        if (p == nullptr)
            break;
        const int number = p->getParameterNumber();
        if (number < 1900 || number > 1999)
            p->setCurrentIndex(static_cast<int>(index));
    }
}

// Table queries.

GeneratedMenus DataModelImpl::findMenu(int id) {
    if (id >= firstId(MainMenu) && id <= lastId(MainMenu))
        return MainMenu;
    if (id >= firstId(SecondMenu) && id <= lastId(SecondMenu))
        return SecondMenu;
    return NoMenu;
}

// Main menu ids are shifted to start at slot 0, while second menu ids are used as slots unshifted.
// Both cursor arrays are indexed this way, so a change to the id limits in the tables must keep
// the results below kNodeSlots.
int DataModelImpl::convertNodeIdToIndex(int id) {
    switch (findMenu(id)) {
    case MainMenu:
        return id - firstId(MainMenu);
    case SecondMenu:
        return id;
    default:
        return kOtherNodeSlot;
    }
}

const MenuNodeRow* DataModelImpl::getMenuFlatTree(GeneratedMenus menu) {
    return menu == MainMenu || menu == SecondMenu ? tableBegin(menu) : nullptr;
}

const MenuNodeRow* DataModelImpl::convertIDtoFlatTree(int id) {
    const GeneratedMenus menu = findMenu(id);
    if (menu == NoMenu)
        return nullptr;
    // The row is found by arithmetic, not by search: a table needs a row for each id from the
    // first on, in id order, with filler rows at unused ids. The check after it covers an id limit
    // that reaches past the table.
    const MenuNodeRow* row = tableBegin(menu) + (id - firstId(menu));
    return row < tableEnd(menu) ? row : nullptr;
}

// For a leaf row the same field is its parameter count, so the result is a special type only for
// special nodes. 10000 stands for an id without a row.
int DataModelImpl::getSpecialLeafType(int id) {
    const MenuNodeRow* row = convertIDtoFlatTree(id);
    return row != nullptr ? row->countOrSpecial : 10000;
}

bool DataModelImpl::isParameterVisible(const ParamHandle& h) {
    const int access = ParamDB::getInstance().attrAccessible(h, 0, 0);
    return access != 1 && access != 2;
}

// This overload takes the shown parameter number, whereas the table lists hold ParameterIDs; the
// two must not be mixed. Number 0 means no parameter and is not visible.
bool DataModelImpl::isParameterVisible(int number) {
    if (number == 0)
        return false;
    return isParameterVisible(ParamHandle(number));
}

// Looks only at whether the row has a list. A leaf whose parameters are all hidden still counts as
// non-empty and stays in its menu, with 0 parameters.
bool DataModelImpl::nonEmptyParameterLeaf(int id) {
    const MenuNodeRow* row = convertIDtoFlatTree(id);
    return row != nullptr && row->parameters != nullptr;
}

// Decides whether a node is shown in its parent menu. A menu is non-empty as soon as one
// descendant is, so a menu holding only empty submenus disappears too. The recursion ends because
// findChildFT returns only rows stored after the parent.
bool DataModelImpl::isNonEmptyComponent(int id) {
    const MenuNodeRow* row = convertIDtoFlatTree(id);
    if (row == nullptr)
        return false;
    const int kind = row->type;
    if (kind == Component::Menu) {
        for (int k = 0;; ++k) {
            const MenuNodeRow* child = findChildFT(id, k);
            if (child == nullptr)
                return false;
            if (isNonEmptyComponent(child->id))
                return true;
        }
    }
    if (kind == Component::ParameterLeafType)
        return nonEmptyParameterLeaf(id);
    if (kind >= 7 && kind <= 10) {
        // Nodes with these two special types are left out even when they have a parameter list.
        if (row->countOrSpecial == 10026 || row->countOrSpecial == 10027)
            return false;
        return nonEmptyParameterLeaf(id);
    }
    return true;
}

// Returns the k-th child in table order, empty ones included, or null past the last, which is how
// the callers' loops end. The scan starts behind the parent's own row, so a child stored before
// its parent would not be found.
const MenuNodeRow* DataModelImpl::findChildFT(int id, int k) {
    const MenuNodeRow* own = convertIDtoFlatTree(id);
    if (own == nullptr || k < 0)
        return nullptr;
    const MenuNodeRow* end = tableEnd(findMenu(id));
    for (const MenuNodeRow* row = own + 1; row < end; ++row) {
        // Rows that hold no node have id 0 and belong to no parent.
        if (row->id == 0 || row->parent != id)
            continue;
        // k counts down over the matching rows: for k = 1 the first match lowers it to 0 and the
        // second is returned.
        if (k-- == 0)
            return row;
    }
    return nullptr;
}

// The caller's kind picks what is counted: non-empty child nodes for Menu, visible parameters for
// a leaf kind, 0 for others. The row's own type must be a leaf as well, otherwise the parameter
// count is 0.
int DataModelImpl::numberOfChildrens(int id, int kind) {
    const MenuNodeRow* row = convertIDtoFlatTree(id);
    if (row == nullptr)
        return 0;
    int count = 0;
    if (kind == Component::Menu) {
        for (int k = 0; const MenuNodeRow* child = findChildFT(id, k); ++k)
            if (isNonEmptyComponent(child->id))
                ++count;
    } else if (isLeafKind(kind)) {
        forVisibleParameters(*row, [&](std::int32_t, int) {
            ++count;
            return false;
        });
    }
    return count;
}

Component* DataModelImpl::getChild(int id, DMMemory* mem, int i) {
    if (mem == nullptr || i < 0)
        return nullptr;
    int position = 0;
    for (int k = 0; const MenuNodeRow* child = findChildFT(id, k); ++k) {
        if (!isNonEmptyComponent(child->id))
            continue;
        // i counts non-empty children only, matching numberOfChildrens. With children A (empty), B
        // and C, i = 1 skips A, passes B at position 0 and builds C.
        if (position++ != i)
            continue;
        switch (child->type) {
        case Component::Menu:
            return mem->build<CompositeProxy>(child->id);
        case Component::ParameterLeafType:
            return mem->build<ParameterLeafProxy>(child->id);
        case Component::CalibrationLeafType:
            return mem->build<CalibrationLeafProxy>(child->id);
        case Component::SpecialLeaf:
            if (child->countOrSpecial == Component::kEventLogSpecial)
                return mem->build<SpecialNode>(child->id, child->type, child->countOrSpecial);
            // A special leaf of another type still counts as a child in numberOfChildrens but has
            // no object, so callers must expect null for an index within the count.
            return nullptr;
        case Component::TextPage:
            if (child->countOrSpecial == Component::kTextPageSpecial)
                return mem->build<SpecialNode>(child->id, child->type, child->countOrSpecial);
            return nullptr;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

ParameterData* DataModelImpl::getParameter(int id, DMMemory* mem, int i) {
    const MenuNodeRow* row = convertIDtoFlatTree(id);
    if (row == nullptr || mem == nullptr || i < 0)
        return nullptr;
    ParameterData* found = nullptr;
    forVisibleParameters(*row, [&](std::int32_t parameter, int position) {
        if (position != i)
            return false;
        // The proxy is built from the shown number, not from the ParameterID in the list; a slot
        // without a record passes 0.
        found = mem->build<ParameterDataProxy>(shownNumber(parameter));
        return true;
    });
    return found;
}

// The int is a ParameterID here, not a shown number. The cast picks the overload that keeps that
// meaning.
ParameterData* DataModelImpl::getParameter(DMMemory* mem, int id) {
    return getParameter(mem, static_cast<ParameterID>(id));
}

ParameterData* DataModelImpl::getParameter(DMMemory* mem, ParameterID id) {
    return mem != nullptr ? mem->build<ParameterDataProxy>(id) : nullptr;
}

// True when the visible parameters all have the same number of indices, more than one. Counts of
// 4, 4, 4 qualify; 4, 4, 3 do not, nor does a leaf with a parameter of a single index.
bool DataModelImpl::isLeafSpecialArrayGroup(Leaf* leaf) {
    if (leaf == nullptr)
        return false;
    const int count = leaf->getNumberOfParameters();
    if (count == 0)
        return false;
    int indices = -1;
    for (int i = 0; i < count; ++i) {
        DMMemory mem;
        ParameterData* p = leaf->getParameter(&mem, i);
        if (p == nullptr)
            return false;
        const int n = p->getNumberOfIndices();
        if (n <= 1 || (indices >= 0 && n != indices))
            return false;
        indices = n;
    }
    return true;
}

// Navigation.

DataModelImpl& DataModelImpl::getInstance() {
    static DataModelImpl instance;
    return instance;
}

void DataModelImpl::push(int id, int kind) {
    // On a full path the entry is dropped without notice, and going back then skips that level.
    if (m_depth < kMaxDepth)
        m_path[m_depth++] = {static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(kind)};
}

void DataModelImpl::setPathToAncestors(int id) {
    int chain[kMaxDepth];
    int depth = 0;
    const MenuNodeRow* row = convertIDtoFlatTree(id);
    // Climbs from the node to the root, nearest parent first; the loop below pushes in reverse so
    // the root lies at the bottom. For a leaf in menu M under root R, chain is M, R and the path
    // becomes R, M, so the first step back reaches M. The node itself is not part of the path.
    while (row != nullptr && row->parent >= firstId(MainMenu) && depth < kMaxDepth) {
        chain[depth++] = row->parent;
        row = convertIDtoFlatTree(row->parent);
    }
    m_depth = 0;
    while (depth > 0)
        push(chain[--depth], Component::Menu);
}

void DataModelImpl::selectMenu(GeneratedMenus menu) {
    m_depth = 0;
    if (menu != MainMenu && menu != SecondMenu) {
        m_menu = NoMenu;
        m_id = -1;
        m_kind = Component::NoType;
        return;
    }
    m_menu = menu;
    m_id = firstId(menu);
    m_kind = Component::Menu;
}

// Stands on the main menu's root id but with the kind Shortcut, for which getCurrentNode has no
// object. The kind is what tells this state from selectMenu(MainMenu).
void DataModelImpl::selectShortCutMenu() {
    m_menu = MainMenu;
    m_id = firstId(MainMenu);
    m_kind = Component::Shortcut;
    m_depth = 0;
}

Component* DataModelImpl::getExtendedMenuNode(DMMemory* mem) {
    // The current menu changes even when mem is null, while current node and path stay as they
    // were.
    m_menu = MainMenu;
    return mem != nullptr ? mem->build<CompositeProxy>(firstId(MainMenu)) : nullptr;
}

Component* DataModelImpl::getCurrentNode(DMMemory* mem) {
    if (mem == nullptr)
        return nullptr;
    switch (m_kind) {
    case Component::Menu:
        return mem->build<CompositeProxy>(m_id);
    case Component::ParameterLeafType:
        return mem->build<ParameterLeafProxy>(m_id);
    case Component::CalibrationLeafType:
        return mem->build<CalibrationLeafProxy>(m_id);
    case Component::SpecialLeaf:
    case Component::TextPage:
        return mem->build<SpecialNode>(m_id, m_kind, getSpecialLeafType(m_id));
    default:
        return nullptr; // the shortcut node and computed leaves have no object
    }
}

// Steps down into the i-th shown child. Without such a child nothing changes; otherwise the old
// node goes onto the path before m_id and m_kind are overwritten, since selectPreviousNode
// restores both from there.
Component* DataModelImpl::selectChild(DMMemory* mem, int i) {
    Component* child = getChild(m_id, mem, i);
    if (child == nullptr)
        return nullptr;
    push(m_id, m_kind);
    m_id = child->getId();
    m_kind = child->getType();
    child->reInitialize();
    return child;
}

bool DataModelImpl::selectPreviousNode() {
    if (m_depth == 0)
        return false;
    --m_depth;
    m_id = static_cast<int>(m_path[m_depth].id);
    m_kind = static_cast<int>(m_path[m_depth].kind);
    return true;
}

namespace {

// Moves to the neighbour under the same parent, by way of the parent, because selectChild works
// from the current node. The step up takes one path entry off and the step down puts one on, so
// the depth stays the same. An only child selects itself again.
bool selectSibling(DataModelImpl& model, int step) {
    const MenuNodeRow* row = DataModelImpl::convertIDtoFlatTree(model.getCurrentId());
    const GeneratedMenus menu = model.getCurrentMenu();
    if (row == nullptr || menu == NoMenu || row->parent < firstId(menu))
        return false;
    const int old = model.getCurrentId();
    const int parent = row->parent;
    const int count = DataModelImpl::numberOfChildrens(parent, Component::Menu);
    if (count == 0)
        return false;
    int position = 0;
    for (int i = 0; i < count; ++i) {
        DMMemory mem;
        Component* c = DataModelImpl::getChild(parent, &mem, i);
        if (c != nullptr && c->getId() == old) {
            position = i;
            break;
        }
    }
    model.selectPreviousNodeShortcut();
    DMMemory mem;
    // Adding count keeps the left step from going negative: from position 0 of 3, (0 - 1 + 3) % 3
    // gives 2, the last sibling.
    return model.selectChild(&mem, (position + step + count) % count) != nullptr;
}

} // namespace

bool DataModelImpl::selectRightSibling() {
    return selectSibling(*this, 1);
}

bool DataModelImpl::selectLeftSibling() {
    return selectSibling(*this, -1);
}

// Goes to the parent named in the table, whereas selectPreviousNode goes to the node on top of the
// path. It therefore works with an empty path too, and it always arrives with the kind Menu.
bool DataModelImpl::selectPreviousNodeShortcut() {
    const MenuNodeRow* row = convertIDtoFlatTree(m_id);
    if (row == nullptr || m_menu == NoMenu || row->parent < firstId(m_menu))
        return false;
    m_id = row->parent;
    m_kind = Component::Menu;
    if (m_depth > 0)
        --m_depth;
    return true;
}

// Remembers place, path and cursor of a main menu leaf and answers 0. Anywhere else it answers 2
// and an earlier saved place remains valid.
int DataModelImpl::saveCurrentNode() {
    if (m_menu != MainMenu || !isLeafKind(m_kind))
        return 2;
    m_saved = true;
    m_savedId = m_id;
    m_savedKind = m_kind;
    std::copy(std::begin(m_path), std::end(m_path), std::begin(m_savedPath));
    m_savedDepth = m_depth;
    m_savedSelected = selectedOf(m_id);
    return 0;
}

void DataModelImpl::restoreCurrentNode(GeneratedMenus menu) {
    // The menu is switched in any case; node and path follow only for the main menu with a saved
    // place. The saved place is not used up, so it can be restored again.
    m_menu = menu;
    if (menu != MainMenu || !m_saved)
        return;
    m_id = m_savedId;
    m_kind = m_savedKind;
    std::copy(std::begin(m_savedPath), std::end(m_savedPath), std::begin(m_path));
    m_depth = m_savedDepth;
    // The cursor is put back for parameter leaves only; a calibration leaf keeps whatever its slot
    // holds now.
    if (m_kind == Component::ParameterLeafType)
        selectedOf(m_id) = m_savedSelected;
}

// Shortcut search.

bool DataModelImpl::findShortcutParameter(int low, int high, int& number, int& leaf) const {
    int inRange = -1, inRangeLeaf = -1, below = -1, belowLeaf = -1;
    for (const MenuNodeRow* row = tableBegin(MainMenu); row < tableEnd(MainMenu); ++row) {
        if (row->id == 0)
            continue;
        forVisibleParameters(*row, [&](std::int32_t parameter, int) {
            const int shown = shownNumber(parameter);
            // Looks for the lowest number within low to high and, as a fallback, the highest one
            // below low. Numbers above high are ignored, and for equal numbers the leaf stored
            // first wins because the comparisons are strict.
            if (shown >= low && shown <= high) {
                if (inRange < 0 || shown < inRange) {
                    inRange = shown;
                    inRangeLeaf = row->id;
                }
            } else if (shown < low && shown > below) {
                below = shown;
                belowLeaf = row->id;
            }
            return false;
        });
    }
    if (inRange >= 0) {
        number = inRange;
        leaf = inRangeLeaf;
        return true;
    }
    // Both stay -1 when nothing lies below low either; the caller tests leaf for that.
    number = below;
    leaf = belowLeaf;
    return false;
}

bool DataModelImpl::selectNodeFromParameterNumber(const unsigned short* digits) {
    int low = 0, high = 0, taken = 0;
    for (int i = 0; digits != nullptr && digits[i] != 0 && taken < 4 && i < 8; ++i) {
        const unsigned short c = digits[i];
        if (c == '*') {
            // A star spans 0 to 9 at its place: "12*5" gives 1205 to 1295. It is a plain range, so
            // 1210 also matches. Characters other than digits and stars are skipped without using
            // up one of the four places.
            low = low * 10;
            high = high * 10 + 9;
        } else if (c >= '0' && c <= '9') {
            low = low * 10 + (c - '0');
            high = high * 10 + (c - '0');
        } else {
            continue;
        }
        ++taken;
    }
    // "12" has two places missing and becomes 1200 to 1299.
    for (; taken < 4; ++taken) { // a short entry is open at its missing places
        low *= 10;
        high = high * 10 + 9;
    }
    // shownNumber answers 0 for a slot without a record, so 0 must stay outside the range.
    if (low == 0)
        low = 1;

    int number = -1, leaf = -1;
    const bool withinRange = findShortcutParameter(low, high, number, leaf);
    // True when at most the last place is open: "123" spans 1230 to 1239, a difference of 9, while
    // "12" spans 99.
    const bool lastDigitOpen = high - low <= 9;
    int target = firstId(MainMenu);
    if (leaf >= 0) {
        const MenuNodeRow* row = convertIDtoFlatTree(leaf);
        // Not a test for equality, because the lowest match of a wide range may lie in a higher
        // hundred: "1" spans 1000 to 1999, and a first hit at 1203 gives 12 >= 10.
        const bool sameHundreds = number / 100 >= low / 100;
        // The leaf opens for a hit or a neighbour in the same ten: "1236" with 1233 as the nearest
        // below opens 1233's leaf. "1259" with the same neighbour opens only the menu around that
        // leaf, and "1500" falls back to the main menu's root.
        if (lastDigitOpen && (withinRange || number / 10 == low / 10))
            target = leaf;
        else if (sameHundreds && row != nullptr)
            target = row->parent;
    }

    const MenuNodeRow* row = convertIDtoFlatTree(target);
    // Checked before any member is written, so a failed search leaves the current place untouched.
    if (row == nullptr)
        return false;
    m_menu = MainMenu;
    m_id = target;
    m_kind = row->type;
    setPathToAncestors(target);
    if (isLeafKind(m_kind)) {
        int selected = 0;
        forVisibleParameters(*row, [&](std::int32_t parameter, int position) {
            // Puts the cursor on the number found, as a position among the visible parameters,
            // which is what getSelectedParameter hands out. Without a match it stays on the first.
            if (shownNumber(parameter) != number)
                return false;
            selected = position;
            return true;
        });
        selectedOf(target) = static_cast<std::uint8_t>(selected);
    } else {
        selectedOf(target) = 0;
    }
    return true;
}
