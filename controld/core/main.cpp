// controld: the controller program of the instrument. It takes no options: any option prints
// the usage and ends with status 2.

#include "Controller.h"
#include "basis/Log.h"
#include "basis/ProgramOptions.h"
#include "basis/StandardDescriptors.h"
#include "basis/SysPath.h"
#include "basis/Thread.h"
#include "records/VersionInfo.h"
#include "toolbox/ExternalTool.h"

#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char** argv) {
    ZELOpenClosedStandardDescriptors();
    if (const int usage = ZELRefuseOptions(argc, argv, "controld"))
        return usage;
    // Off the board and without a sysroot, every fixed path would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("controld"))
        return refused;
    // The start reads the boot environment and the system's name through these; without one
    // it could not go on, so it is named before anything is created or written.
    if (const int missing = ZELRefuseMissingTools("controld", {"fw_printenv", "cat"}))
        return missing;
    Thread::getCurrent()->setName("ZEZ-KAR2204 Main");
    openlog("ZEZ", LOG_CONS | LOG_PERROR, LOG_USER);
    const std::string banner = " \tZEZ_KAR2204 Version: " + VersionInfo::CurrentVersion.asText();
    __dbg(Thread::currentName().c_str(), banner.c_str());

    std::shared_ptr<ZEZ_KAR2204::Controller> controller =
        std::make_shared<ZEZ_KAR2204::Controller>(argc, argv);
    controller->setName("ZEZ_KAR2204 :: Controller");
    controller->init();
    controller->start();
    controller->join();
    return 0;
}
