#pragma once

#include "basis/Signaller.h"

// A signaller that can be muted. Base of the alarm server and of every server of controld,
// and the type of each server's `out` signaller toward its peer.
//
// `blocked` is written only at construction (nothing sets it afterwards), so reading it from
// any thread needs no lock.
class ForwardSignaller : public Signaller {
public:
    ForwardSignaller() = default;
    ~ForwardSignaller() override = default;

    // The Signaller emission, or nothing while blocked.
    void __signal(unsigned short id, const Var& value) override;

    // Re-emits through the virtual __signal, so that a subclass's override (one that takes
    // its own lock, say) is honoured. Nothing while blocked.
    void forwardSignal(unsigned short id, const Var& value);

protected:
    bool blocked = false;
};
