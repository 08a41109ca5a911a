// The panel's parameter records: one static record per row, built when the library is loaded.

#include "panelui/ParamData.h"

#include <unordered_map>

namespace param {
namespace {

// The fields stand in the order of the initialisers below and are handed to the Parameter
// constructor in that same order, so moving one means changing all three places. The first row,
// {12, 110, 9, 3, 2}, is id 12 shown as number 110, data type 9, a list, with access 2.
struct Row {
    std::uint32_t id;
    std::uint32_t number;
    std::uint32_t type;
    std::uint32_t kind; // 0 choice, 1 value, 3 list
    std::uint32_t access;
};

// id, shown number, data type, value kind, access.
constexpr Row kRows[] = {
    {12, 110, 9, 3, 2},   {14, 130, 9, 1, 1},   {15, 140, 26, 0, 0},  {24, 410, 9, 1, 1},
    {25, 420, 9, 1, 1},   {26, 430, 9, 1, 1},   {27, 440, 9, 1, 1},   {29, 511, 9, 0, 0},
    {30, 521, 26, 0, 0},  {31, 531, 26, 0, 0},  {32, 541, 26, 0, 0},  {33, 551, 26, 0, 0},
    {34, 561, 26, 0, 0},  {36, 611, 26, 0, 0},  {37, 621, 26, 0, 0},  {46, 622, 24, 0, 1},
    {47, 623, 26, 0, 0},  {48, 624, 26, 0, 0},  {49, 625, 24, 0, 1},  {50, 626, 26, 0, 0},
    {51, 627, 26, 0, 0},  {52, 628, 24, 0, 1},  {53, 629, 26, 0, 0},  {54, 630, 23, 0, 0},
    {55, 631, 24, 0, 1},  {56, 632, 26, 0, 0},  {38, 633, 26, 0, 0},  {57, 634, 24, 0, 1},
    {58, 635, 26, 0, 0},  {59, 636, 25, 1, 0},  {60, 637, 24, 0, 1},  {61, 638, 23, 0, 0},
    {62, 639, 24, 0, 1},  {63, 640, 26, 0, 0},  {39, 641, 26, 0, 0},  {64, 642, 24, 0, 1},
    {65, 643, 26, 0, 0},  {66, 644, 25, 1, 0},  {67, 645, 24, 0, 1},  {68, 646, 26, 0, 0},
    {69, 647, 25, 1, 0},  {70, 648, 23, 0, 0},  {71, 649, 24, 0, 1},  {72, 650, 26, 0, 0},
    {40, 651, 26, 0, 0},  {44, 731, 26, 0, 0},  {125, 735, 9, 1, 0},  {126, 736, 9, 1, 0},
    {127, 737, 9, 1, 0},  {128, 738, 9, 1, 0},  {129, 739, 9, 1, 0},  {130, 740, 9, 1, 0},
    {131, 741, 9, 1, 0},  {132, 742, 9, 1, 0},  {133, 743, 9, 1, 0},  {134, 744, 9, 1, 0},
    {135, 745, 9, 1, 0},  {136, 746, 9, 1, 0},  {137, 747, 9, 1, 0},  {138, 748, 9, 1, 0},
    {139, 221, 2, 1, 0},  {140, 711, 3, 1, 0},  {141, 721, 3, 1, 0},  {142, 751, 20, 1, 0},
    {143, 749, 22, 1, 0}, {144, 750, 22, 1, 0}, {148, 311, 8, 1, 0},  {149, 312, 8, 1, 0},
    {150, 313, 8, 1, 0},  {151, 314, 26, 0, 0}, {152, 315, 9, 1, 0},  {153, 316, 9, 0, 0},
    {154, 317, 9, 1, 1},  {155, 121, 9, 0, 0},  {162, 0, 9, 1, 0},    {163, 0, 9, 1, 0},
    {164, 0, 9, 1, 0},    {167, 211, 9, 0, 0},  {168, 231, 9, 0, 0},  {169, 241, 9, 0, 0},
    {173, 754, 18, 1, 0}, {174, 755, 18, 1, 0}, {175, 756, 18, 1, 0}, {176, 757, 18, 1, 0},
    {177, 758, 18, 1, 0}, {178, 759, 18, 1, 0}, {179, 760, 18, 1, 0},
};

std::vector<Parameter> buildRecords() {
    std::vector<Parameter> v;
    v.reserve(std::size(kRows));
    for (const Row& r : kRows)
        v.emplace_back(r.id, r.number, r.type, r.kind, r.access);
    return v;
}

std::vector<Parameter>& records() {
    // Built on the first call and not resized afterwards, which keeps the pointers handed out by
    // allRecords() and recordById() valid. Adding a record at run time could move the vector's
    // storage and leave them dangling.
    static std::vector<Parameter> recs = buildRecords();
    return recs;
}

} // namespace

// Stands outside the table, so allRecords() does not contain it and recordById() has to test for
// it before using the index.
Parameter noParam(124, 0, 18, 0, 0);

const std::vector<Parameter*>& allRecords() {
    static const std::vector<Parameter*> all = [] {
        std::vector<Parameter*> v;
        for (Parameter& p : records())
            v.push_back(&p);
        return v;
    }();
    return all;
}

// Takes the internal id, not the shown number: 130 finds the row shown as 740, while the row shown
// as 130 has id 14. An id without a row gives nullptr, which callers must check.
Parameter* recordById(std::uint32_t id) {
    if (id == noParam.id)
        return &noParam;
    // Looked up for every read-out at each panel tick: an index, built once, in place of a
    // walk through the whole table. A repeated identifier finds its first record.
    static const std::unordered_map<std::uint32_t, Parameter*> byId = [] {
        // The shown number could not serve as the key, since ids 162, 163 and 164 share number 0.
        std::unordered_map<std::uint32_t, Parameter*> index;
        for (Parameter* p : allRecords())
            index.emplace(p->id, p);
        return index;
    }();
    const auto found = byId.find(id);
    return found != byId.end() ? found->second : nullptr;
}

} // namespace param
