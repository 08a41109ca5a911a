// Lookups of the panel text table, its menu index, the screen text map and the unit texts.

#include "panelui/PanelTexts.h"

#include "panelui/DataModel.h"
#include "panelui/Font.h"

#include <algorithm>
#include <iterator>

namespace lcp {

int Dictionary::dictionaryMenuSize = 0;
int Dictionary::menu1TextKey[Dictionary::kRows] = {};
int Dictionary::menu1IdKey[Dictionary::kRows] = {};
unsigned char Dictionary::CurrentDictionary = 0;
unsigned char Dictionary::DefaultDictionary = 0;
unsigned char Dictionary::m_height[6] = {9, 5, 9, 12, 20, 12};

namespace {

// The row of id, searching up to the end row; -1 when the id is not there.
int rowOf(std::uint32_t id) {
    // A linear search that stops at the kEndId row, so rows behind it are not reached and kEndId
    // itself is never found.
    for (int r = 0; r < Dictionary::kRows; ++r) {
        if (Dictionary::menuTextList[r].id == Dictionary::kEndId)
            return -1;
        if (Dictionary::menuTextList[r].id == id)
            return r;
    }
    return -1;
}

} // namespace

bool Dictionary::getTextAuto(int id, unsigned short* buf, unsigned n) {
    int r = rowOf(static_cast<std::uint32_t>(id));
    // An unknown id falls back to the row whose number is the count of menu ids found by
    // initiate(). Before initiate() has run that is row 0.
    if (r < 0)
        r = dictionaryMenuSize;
    // The count can reach kRows when the table is full of menu ids, and then there is no fallback
    // row to read.
    if (r < 0 || r >= kRows)
        return false;
    const char* text = menuTextList[r].text;
    if (buf == nullptr || text == nullptr)
        return false;
    Unicode::strncpy(buf, text, n);
    return true;
}

void Dictionary::initiate() {
    int count = 0;
    // Walks the menu id range 10 to 179, the same bounds as in LCPMenu::menuLimits, and packs the
    // rows it finds at the front of both key tables.
    for (int k = 10; k <= 179; ++k) {
        // The default goes in before the lookup because count never exceeds k - 10, so a later
        // default cannot overwrite a packed row. If 10 and 12 exist but 11 does not, the row of 12
        // replaces the 160 in slot 1, and slot 2 keeps its 160.
        menu1TextKey[k - 10] = 160;
        const int r = rowOf(static_cast<std::uint32_t>(k));
        if (r >= 0) {
            menu1TextKey[count] = r;
            menu1IdKey[count] = r;
            ++count;
        }
    }
    dictionaryMenuSize = count;
    // Fills the menu node table too, so this one call prepares both the texts and the tree.
    LCPMenu::buildMenu1();
}

namespace {

// Screen ids and the text ids of their titles and help texts. Rows without known texts carry
// the text id 0, which reads as the empty fallback text.
constexpr TextMapRow kSystemTexts[] = {
    {0, 76, 7543}, {1, 77, 7545}, {2, 73, 0},  {3, 84, 0},  {4, 85, 0},  {5, 0, 0},   {6, 0, 0},
    {7, 86, 0},    {8, 0, 0},     {9, 0, 0},   {10, 0, 0},  {11, 0, 0},  {12, 0, 0},  {13, 0, 0},
    {14, 0, 0},    {15, 0, 0},    {16, 0, 0},  {17, 0, 0},  {18, 0, 0},  {19, 0, 0},  {20, 0, 0},
    {21, 0, 0},    {22, 0, 0},    {23, 0, 0},  {24, 0, 0},  {25, 0, 0},  {26, 0, 0},  {27, 0, 0},
    {28, 0, 0},    {29, 0, 0},    {30, 0, 0},  {31, 0, 0},  {32, 0, 0},  {33, 0, 0},  {34, 0, 0},
    {35, 0, 0},    {36, 0, 0},    {37, 0, 0},  {38, 0, 0},  {39, 0, 0},  {40, 0, 0},  {41, 0, 0},
    {42, 0, 0},    {45, 0, 0},    {46, 0, 0},  {47, 0, 0},  {48, 0, 0},  {49, 0, 0},  {50, 0, 0},
    {51, 0, 0},    {52, 0, 0},    {53, 0, 0},  {87, 0, 0},  {88, 0, 0},  {89, 0, 0},  {180, 0, 0},
    {181, 0, 0},   {182, 0, 0},   {183, 0, 0}, {184, 0, 0}, {185, 0, 0}, {186, 0, 0}, {187, 0, 0},
    {188, 0, 0},   {189, 0, 0},   {190, 0, 0}, {208, 0, 0}, {209, 0, 0}, {210, 0, 0}, {211, 0, 0},
    {212, 0, 0},   {213, 0, 0},   {214, 0, 0}, {215, 0, 0}, {216, 0, 0}, {217, 0, 0}, {218, 0, 0},
    {219, 0, 0},
};
// Checks the number of rows only. The ids must also stay in ascending order, because find() does a
// binary search.
static_assert(std::size(kSystemTexts) == 78);

} // namespace

const TextMapRow* SystemTextText::find(int id) {
    const auto* end = std::end(kSystemTexts);
    // The ids have gaps, so an id is not a row index. Looking for 43 lands on the row of 45, and
    // the comparison below turns that into nullptr.
    const auto* it = std::lower_bound(std::begin(kSystemTexts), end, id,
                                      [](const TextMapRow& r, int v) { return r.id < v; });
    return it != end && it->id == id ? it : nullptr;
}

} // namespace lcp

namespace {

// The unit texts; an id reaches its text through two index tables.
const unsigned short kNone[] = {0};
const unsigned short kPpm[] = {'p', 'p', 'm', 0};
// 0xB0 is the degree sign as a UTF-16 unit, written as a number so it does not depend on the
// source encoding.
const unsigned short kCelsius[] = {0xB0, 'C', 0};
const unsigned short kKelvin[] = {'K', 0};
const unsigned short kBar[] = {'b', 'a', 'r', 0};
const unsigned short kAtm[] = {'a', 't', 'm', 0};
const unsigned short kSecond[] = {'s', 0};
const unsigned short kDegree[] = {0xB0, 0};
const unsigned short kBara[] = {'b', 'a', 'r', 'a', 0};
const unsigned short kBarg[] = {'b', 'a', 'r', 'g', 0};
const unsigned short kMbarg[] = {'m', 'b', 'a', 'r', 'g', 0};
const unsigned short kMicrogram[] = {0xB5, 'g', '/', 'L', 0};
const unsigned short kFnu[] = {'F', 'N', 'U', 0};
const unsigned short kBlank[] = {' ', 0};

// The order matters, since the index tables below refer to these positions.
const unsigned short* const m_unit_table[] = {kNone,  kPpm,       kCelsius, kKelvin, kBar,
                                              kAtm,   kSecond,    kDegree,  kBara,   kBarg,
                                              kMbarg, kMicrogram, kFnu,     kBlank};
// Both index tables map each position to itself at present: unit 11 gives 11, then 11 again, and
// so the text kMicrogram.
constexpr int m_dimension_map_table[Dimensions::kUnits] = {0, 1, 2, 3,  4,  5,  6,
                                                           7, 8, 9, 10, 11, 12, 13};
constexpr int m_unit_table_idx[Dimensions::kUnits] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

} // namespace

int Dimensions::find(int unitId) {
    // An id out of range becomes 0, the empty text, so text() returns a usable pointer for any id.
    if (unitId < 0 || unitId >= kUnits)
        return 0;
    return m_unit_table_idx[m_dimension_map_table[unitId]];
}

const unsigned short* Dimensions::text(int unitId) {
    return m_unit_table[find(unitId)];
}
