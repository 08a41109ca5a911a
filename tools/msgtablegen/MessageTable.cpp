/*
 * Builds one text line per selected event code, files it in a slot indexed by message number, and
 * then prints the filled slots in order, which sorts the table without a sort step. Placeholders
 * are rewritten only at printing, on the whole line, so the full text and the short title are both
 * covered. Complaints go to standard error and leave the table output clear of them.
 */
#include "MessageTable.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "records/EventMsg.h"

namespace {

// Valid message numbers are 0 to 499; the number is used directly as an index.
constexpr int NumberSlots = 500;
constexpr const char* ProductName = "KAR2204";

struct TypeName {
    const char* letter;
    const char* name;
};

// Indexed by EventMsg::type(), so the order of the entries matters: type 3 gives "A" and
// "AlarmSet".
const TypeName TypeNames[] = {
    {"N", "Notification"}, {"W", "WarningSet"},   {"W", "WarningCleared"},
    {"A", "AlarmSet"},     {"A", "AlarmCleared"}, {"E", "Engineering"},
};

// Replaces the first occurrence of `what` by "xx" and closes the gap; false when absent.
bool replaceFirst(char* text, const char* what) {
    char* at = std::strstr(text, what);
    if (!at)
        return false;
    std::size_t len = std::strlen(what);
    at[0] = 'x';
    at[1] = 'x';
    // The ranges overlap, hence memmove, and the + 1 takes the terminator along. No placeholder is
    // shorter than "xx", so the text never grows: in "a%.1fb" the "b" moves from index 5 to 3.
    std::memmove(at + 2, at + len, std::strlen(at + len) + 1);
    return true;
}

std::string tableLine(const EventMsg& m) {
    unsigned type = m.type();
    TypeName t = type < sizeof TypeNames / sizeof TypeNames[0]
                     ? TypeNames[type]
                     : TypeName{"?", "UNDEFINED MESSAGE TYPE"};
    return std::to_string(m.number()) + "\t" + t.letter + "\t" + t.name + "\t" + m.asRawText() +
           "\t" + m.asShortText();
}

} // namespace

char* PercentToXX(char* text) {
    // Each replacement removes a '%', so the loop ends. It stops once neither the short forms nor
    // the two with a precision are found.
    for (;;) {
        while (replaceFirst(text, "%d") || replaceFirst(text, "%f") || replaceFirst(text, "%s")) {
        }
        if (!replaceFirst(text, "%.1f") && !replaceFirst(text, "%.0f"))
            break;
    }
    if (std::strchr(text, '%'))
        std::fprintf(stderr, "DID NOT HANDLE %s\n", text);
    return text;
}

int printMessageTable(std::FILE* out) {
    std::fprintf(out, "GENERATING MESSAGES FOR %s\n", ProductName);
    std::fprintf(out, "Number of codes %d\n", static_cast<int>(EventMsg::GetNumCodes()));

    std::string slots[NumberSlots];
    bool used[NumberSlots] = {};
    const float nowhere = std::nanf("");
    for (std::size_t i = 0; i < EventMsg::GetNumCodes(); ++i) {
        EventMsg m(TimeStamp(0), GpsLocation(nowhere, nowhere, nowhere, nowhere),
                   EventMsg::GetCode(i));
        // Keeps sensor types that have bit 2 set, such as 4 (100) and 7 (111); type 3 (011) is
        // skipped.
        if ((m.sensorType() & 4u) == 0)
            continue;
        unsigned number = m.number();
        if (number >= static_cast<unsigned>(NumberSlots)) {
            // The table holds no such number; a line for it has no slot and is left out.
            std::fprintf(stderr, "NUMBER OUT OF RANGE (IDX %d) %d %s\n", static_cast<int>(i),
                         static_cast<int>(number), m.asRawText().c_str());
            continue;
        }
        if (used[number])
            std::fprintf(stderr, "DUPLICATE (IDX %d) %d %s\n", static_cast<int>(i),
                         static_cast<int>(number), m.asRawText().c_str());
        slots[number] = tableLine(m);
        used[number] = true;
    }

    for (int n = 0; n < NumberSlots; ++n) {
        if (!used[n])
            continue;
        std::string& line = slots[n];
        // PercentToXX writes into its argument and needs a terminated string, so it gets a copy
        // with its own 0 byte.
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\0');
        std::fprintf(out, "%s\n", PercentToXX(text.data()));
    }
    return 0;
}

int runMsgtablegen(int argc, char** argv, std::FILE* out) {
    // Arguments other than the two help options are ignored, and the table is printed.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fprintf(out,
                         "Usage: %s\n"
                         "Prints the event table of the sample points, water sensors and the "
                         "system (number, type, text, short title) on standard output.\n",
                         argv[0]);
            return 0;
        }
    }
    return printMessageTable(out);
}
