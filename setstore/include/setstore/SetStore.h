#pragma once

// The base class of the host program's controller: a Task (first base) that is also a
// Signaller (second base). The controller supplies its thread body and its start and stop;
// posting, quitting and emitting are the bases'.
//
// The host's start-up order: construct the controller (owned by a std::shared_ptr for the
// life of the program), name its thread, call init() on the creating thread, start() the
// thread (which runs run()) and join() it. Exactly one controller exists per program.

#include "basis/Signaller.h"
#include "basis/Task.h"

class SetStore : public Task, public Signaller {
public:
    // Builds the Task part (idle queue, thread not started), then the Signaller part.
    SetStore();
    // Destroys the Signaller part, then the Task part; the thread must have ended.
    ~SetStore() override;

    // Builds, wires and starts the controller's services; runs on the creating thread.
    virtual void init() = 0;
    // Stops the services and ends the program.
    virtual void stop() = 0;

protected:
    // The body of the controller's thread.
    void run() override = 0;
};
