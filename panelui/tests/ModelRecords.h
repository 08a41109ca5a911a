#pragma once
// The model's records of the parameters and its shared state, for tests that set or read them
// directly.

#include <cstdint>

#include "panelui/ParamData.h"

namespace paneltest {

inline Parameter& rec(int id) {
    return *param::recordById(static_cast<std::uint32_t>(id));
}

// The model's shared state as before its start: no table, no active read-out, mode 0, no
// record looked up last.
inline void resetModelState() {
    ParamData::paramVtor.clear();
    ParamData::activeParameter = 0;
    ParamData::activeParameterStatus = false;
    ParamData::mode = 0;
    ParamData::lastParameter = nullptr;
}

} // namespace paneltest
