#pragma once

// The concrete validators that the configuration parameter table attaches to its parameters.
// Each reads the value through the Var conversion of its kind (toInt32Type, toFloatType,
// toStringType) and lets a failed conversion's std::logic_error pass. None changes after
// construction except through setRange, which the system never calls; validate() has no side
// effect and may run on any thread concurrently.

#include "basis/Validator.h"
#include "basis/Var.h"

#include <string>
#include <vector>

// Inclusive signed 32-bit range, checked on the number as written: an Int64Type value or a
// decimal text is compared whole, so a number that the 32-bit type cannot hold is out of
// every range instead of being cut (Int64) or clamped (text) into one first. Other types go
// through toInt32Type.
class IntValidator : public Validator {
public:
    IntValidator(int min, int max);
    bool validate(const Var& value) override;
    void setRange(int min, int max) override;
    using Validator::setRange; // the float overload does nothing

private:
    int min;
    int max;
};

// Inclusive float range; NaN is outside every range.
class FloatValidator : public Validator {
public:
    FloatValidator(float min, float max);
    bool validate(const Var& value) override;
    void setRange(float min, float max) override;
    using Validator::setRange; // the int overload does nothing

private:
    float min;
    float max;
};

// One of a fixed list of texts, compared byte for byte (case-sensitive, no trimming). An empty
// list accepts nothing.
class ChoiceValidator : public Validator {
public:
    explicit ChoiceValidator(std::vector<std::string> choices);
    bool validate(const Var& value) override;

private:
    std::vector<std::string> choices;
};

// An IPv4 address in dotted-quad form: four decimal numbers 0 to 255 separated by dots, each
// of one to three digits without a leading zero ("0" itself is fine), nothing before, between
// or after. The empty text is accepted too: the status parameters that hold DHCP-assigned
// addresses are empty until the device has one. These values end up in the network unit and
// the boot environment, so nothing else may pass.
class IpValidator : public Validator {
public:
    IpValidator() = default;
    bool validate(const Var& value) override;

    // The check on a plain text, for callers that hold no Var.
    static bool isDottedQuad(const std::string& text);
};
