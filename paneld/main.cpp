// paneld: the panel application. Drives the local control panel through the panel library
// and links it to the controller on /tmp/cnt_lcp_sock. No options (any option prints the usage
// and ends with status 2), no configuration file, no signal handlers of its own; nothing asks it
// to end. Its settings, the panel password and the unlock key combination, come from the
// environment (PanelPassword.h).

#include "LcpAppIf.h"
#include "PanelModel.h"
#include "PanelPassword.h"
#include "lcpApp.h"

#include "basis/Log.h"
#include "basis/ProgramOptions.h"
#include "basis/StandardDescriptors.h"
#include "basis/SysPath.h"
#include "basis/Thread.h"
#include "panelui/lcpLib.h"
#include "records/VersionInfo.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char** argv) {
    ZELOpenClosedStandardDescriptors();
    if (const int usage = ZELRefuseOptions(argc, argv, "paneld"))
        return usage;
    // Off the board and without a sysroot, every fixed path would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("paneld"))
        return refused;
    Thread::getCurrent()->setName("LCP Main");
    openlog("LCP", LOG_CONS | LOG_PERROR, LOG_USER);
    const std::string banner =
        std::string(" ") + "\t" + "LCP Version: " + VersionInfo::CurrentVersion.asText();
    __dbg(Thread::currentName().c_str(), banner.c_str());

    applyPanelPasswordSetting(std::getenv(PanelPasswordVariable));
    applyPanelUnlockComboSetting(std::getenv(PanelUnlockComboVariable));

    auto lib = std::make_shared<lcpLib>();
    auto app = std::make_shared<lcpApp>();
    LcpAppIfConfig config;
    config.model = makeParamDataModel();
    auto link = std::make_shared<LcpAppIf>(config);
    app->setName("LcpApp");
    lib->setName("LcpLIB");
    link->setName("LcpAppIF");

    link->init();
    app->init([lib] { return lib->control(); }, link);

    link->start();
    lib->start();
    app->start();

    app->join();
    lib->join();
    link->join();
    app->quit();
    app.reset();
    lib.reset();
    link.reset();
    return 0;
}
