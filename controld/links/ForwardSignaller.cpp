/*
 * Gates emission on `blocked`; forwardSignal tests it again, since an override of __signal might
 * not.
 */
#include "ForwardSignaller.h"

void ForwardSignaller::__signal(unsigned short id, const Var& value)
{
    if (blocked)
        return;
    Signaller::__signal(id, value);
}

void ForwardSignaller::forwardSignal(unsigned short id, const Var& value)
{
    if (blocked)
        return;
    __signal(id, value);
}
