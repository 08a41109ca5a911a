#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

// The receiver of uploads from the service tool. This is its place in the controller's wiring
// only: constructed, initialised, started and quit like the real service, it takes nothing.
class FileReceiver : public Task,
                     public Signaller,
                     public std::enable_shared_from_this<FileReceiver> {
public:
    FileReceiver();
    ~FileReceiver() override;

    void init(std::shared_ptr<Signaller> server);
};
