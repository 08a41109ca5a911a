// cmdrunner: writes the hardware clock on the controller's request. Takes no options (any
// option prints the usage and ends with status 2) and runs until it is killed.

#include "SystemCaller.h"

#include "basis/ProgramOptions.h"
#include "basis/StandardDescriptors.h"
#include "basis/SysPath.h"
#include "basis/Thread.h"

#include <memory>

int main(int argc, char** argv) {
    // A closed standard descriptor would otherwise become the controller link, and the
    // tool's output would be written into it.
    ZELOpenClosedStandardDescriptors();
    if (const int usage = ZELRefuseOptions(argc, argv, "cmdrunner"))
        return usage;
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
