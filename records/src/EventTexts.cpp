#include "records/EventTexts.h"

namespace {

constexpr EventMsg::Code AllCodes[] = {
#define ZEL_EVENT_TEXT(code, full, title) code,
#include "EventTexts.inc"
#undef ZEL_EVENT_TEXT
};

constexpr std::size_t RowCount = sizeof AllCodes / sizeof AllCodes[0];

// The lookups binary-search by code and the old-layout lookup takes the first row with a
// number; both rely on this order. The table is stored ordered, so no thread ever needs to sort
// it at run time.
constexpr bool strictlyAscending() {
    for (std::size_t i = 1; i < RowCount; ++i)
        if (AllCodes[i - 1] >= AllCodes[i])
            return false;
    return true;
}

constexpr bool numbersUnique() {
    for (std::size_t i = 0; i < RowCount; ++i)
        for (std::size_t j = i + 1; j < RowCount; ++j)
            if ((AllCodes[i] & 0xFFFu) == (AllCodes[j] & 0xFFFu))
                return false;
    return true;
}

static_assert(RowCount == 189, "the event tables have 189 rows");
static_assert(strictlyAscending(), "event codes must rise strictly from row to row");
static_assert(numbersUnique(), "event numbers must be unique");
static_assert(AllCodes[RowCount - 1] < 0x80000000u, "signed and unsigned code order must agree");

} // namespace

const EventTextRow Formats[] = {
#define ZEL_EVENT_TEXT(code, full, title) {code, full},
#include "EventTexts.inc"
#undef ZEL_EVENT_TEXT
};

const EventTextRow LcpTexts[] = {
#define ZEL_EVENT_TEXT(code, full, title) {code, title},
#include "EventTexts.inc"
#undef ZEL_EVENT_TEXT
};

std::size_t EventMsg::GetNumCodes() {
    return RowCount;
}

EventMsg::Code EventMsg::GetCode(std::size_t row) {
    return Formats[row].code;
}
