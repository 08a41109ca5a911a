#include "basis/Signal.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct SignalEntry {
    int id;
    char const* name;
};

// Built from the same table as the enumeration, so name and value cannot
// drift apart. The runs are listed in ascending order, hence so is this.
constexpr SignalEntry kSignalTable[] = {
#define ZEL_SIGNAL_RUN(name, start) {Signal::name, #name},
#define ZEL_SIGNAL(name) {Signal::name, #name},
#include "basis/SignalNames.inc"
#undef ZEL_SIGNAL
#undef ZEL_SIGNAL_RUN
};

constexpr bool strictlyAscending() {
    for (std::size_t i = 1; i < std::size(kSignalTable); ++i) {
        if (kSignalTable[i - 1].id >= kSignalTable[i].id) {
            return false;
        }
    }
    return true;
}

static_assert(std::size(kSignalTable) == 667, "the vocabulary has 667 names");
static_assert(strictlyAscending(), "runs must be listed in ascending order without overlap");

} // namespace

std::string Signal::getName(int id) {
    auto const* end = std::end(kSignalTable);
    auto const* it = std::lower_bound(std::begin(kSignalTable), end, id,
                                      [](SignalEntry const& e, int value) { return e.id < value; });
    if (it != end && it->id == id) {
        return it->name;
    }
    std::fputs("Trying to get string name for signal that does not exist!\n", stderr);
    return std::string();
}
