#pragma once

// The check that every parameter descriptor holds. Database calls only validate(); the
// concrete kinds (ranges, choice lists, addresses) belong to the configuration table's
// library. This base accepts every value and answers both setRange overloads by doing
// nothing.
//
// Validators hold no mutable state after construction: validate() may run on any thread and
// concurrently.

class Var;

class Validator {
public:
    Validator() = default;

    // True when `value` is acceptable. No side effect. A kind that converts the value raises
    // what the conversion raises.
    virtual bool validate(const Var& value);

    // Each kind answers only the overload of its own number type; the others do nothing.
    virtual void setRange(int min, int max);
    virtual void setRange(float min, float max);

    virtual ~Validator();
};
