#pragma once

// The panel's own text table lives in namespace lcp: libbasis has a key/value Dictionary of its
// own in the global namespace and paneld links both.
namespace lcp {
class Dictionary;
} // namespace lcp

#include <cstdint>

namespace lcp {

// The panel's text table: menu names, parameter names and choice texts, looked up by a text id
// of the ParameterID number space. All members are class-wide.
class Dictionary {
public:
    struct Row {
        std::uint32_t id;
        const char* text;
        const char* menuNumber;
    };
    static constexpr int kRows = 170;
    static constexpr std::uint32_t kEndId = 65535;

    static const Row menuTextList[kRows];
    static int dictionaryMenuSize;
    static int menu1TextKey[kRows];
    static int menu1IdKey[kRows];
    static unsigned char CurrentDictionary;
    static unsigned char DefaultDictionary;
    static unsigned char m_height[6];

    // Copies the text of id (or of the fallback row) into buf, at most n characters.
    static bool getTextAuto(int id, unsigned short* buf, unsigned n);
    static void initiate();
    static unsigned char* getCurrentDictionary() { return &CurrentDictionary; }
    static unsigned char* getDefaultDictionary() { return &DefaultDictionary; }
};

// A generated map of screen ids to their title and help text ids, sorted by id.
struct TextMapRow {
    std::int32_t id;
    std::int32_t title;
    std::int32_t help;
};

class SystemTextText {
public:
    static const TextMapRow* find(int id);
};

} // namespace lcp

// Unit texts of the parameters' unit ids 0..13.
class Dimensions {
public:
    static constexpr int kUnits = 14;
    // The index of the unit's text; 0 for ids outside 0..13.
    static int find(int unitId);
    // The UTF-16 text of a unit id (empty text for ids outside 0..13).
    static const unsigned short* text(int unitId);
};
