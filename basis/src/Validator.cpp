/*
 * Accepts every value and ignores any range it is given.
 */
#include "basis/Validator.h"

bool Validator::validate(const Var&) {
    return true;
}

void Validator::setRange(int, int) {}

void Validator::setRange(float, float) {}

Validator::~Validator() = default;
