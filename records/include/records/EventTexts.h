#pragma once

// The two event text tables: for every event code its full printf text (Formats) and its short
// panel title (LcpTexts). Both have EventMsg::GetNumCodes() rows, the same codes in the same
// ascending order, each code once; the number field (bits 0-11) is unique as well. They are
// built from one data table at compile time, are read-only and shared by every thread.

#include <cstddef>

#include "records/EventMsg.h"

struct EventTextRow {
    EventMsg::Code code;
    const char* text;
};

extern const EventTextRow Formats[];
extern const EventTextRow LcpTexts[];

// Data kind (bits 12-19) of a current-layout code.
constexpr unsigned eventDataKindOf(EventMsg::Code code) {
    return (code >> 12) & 0xFFu;
}
