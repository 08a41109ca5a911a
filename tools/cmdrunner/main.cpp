// cmdrunner: writes the hardware clock on the controller's request. Takes no options and runs
// until it is killed.

#include "SystemCaller.h"

#include "basis/SysPath.h"
#include "basis/Thread.h"

#include <memory>

int main() {
    // Off the board and without a sysroot, the hardware clock would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("cmdrunner"))
        return refused;
    Thread::getCurrent()->setName("cmdrunner");

    auto caller = std::make_shared<systemCaller>();
    caller->setName("SystemCallerThread");
    caller->init();
    caller->start();
    caller->join(); // the task never ends
    return 0;
}
