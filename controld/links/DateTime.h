#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

class ConfDb;

// The date and time service. This is its place in the controller's wiring only: constructed,
// initialised, started and quit like the real service, it keeps no time.
class DateTime : public Task, public Signaller, public std::enable_shared_from_this<DateTime> {
public:
    DateTime();
    ~DateTime() override;

    void init(std::shared_ptr<Signaller> server, std::shared_ptr<Signaller> panel,
              std::shared_ptr<ConfDb> parameters);
};
