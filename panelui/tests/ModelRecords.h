#pragma once
// The model's record of a parameter, for tests that set or read it directly.

#include <cstdint>

#include "panelui/ParamData.h"

namespace paneltest {

inline Parameter& rec(int id) {
    return *param::recordById(static_cast<std::uint32_t>(id));
}

} // namespace paneltest
