#pragma once

// One parameter's descriptor in a Database table. Copied by value freely; copies share the
// validator. It holds no default value: the table class stores every default with
// Database::setValue after adding its descriptors.

#include "basis/Validator.h"
#include "basis/Var.h"

#include <memory>
#include <string>

struct ParameterDesc {
    ParameterDesc(short id, bool spareFlag, Var::Type type, bool readOnly, std::string name,
                  std::shared_ptr<Validator> validator, std::string description, std::string unit);

    short id;         // links and requests address the parameter by it
    bool spareFlag;   // kept for the table; no operation reads it
    Var::Type type;   // the only type a value of this parameter may have
    bool readOnly;    // a status parameter: Database::copyFromReadOnly does not copy it
    std::string name; // key in the Dictionary and in settings files
    std::shared_ptr<Validator> validator; // never null in a table
    std::string description;
    std::string unit;
};
