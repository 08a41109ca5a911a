#pragma once

// The system's ordered list of values (vector behaviour: append at the end, iterate in
// order). List<short> carries parameter ids between the parameter database and its
// activation hooks.

#include <vector>

template <typename T> class List : public std::vector<T> {
public:
    using std::vector<T>::vector;
};
