// sigprocd: the signal processor. Runs the sample points, reads the water sensors and the
// board inputs and publishes to the controller on /tmp/cnt_spe_sock.

#include "SpeOptions.h"
#include "speApp.h"

#include "basis/StandardDescriptors.h"
#include "basis/SysPath.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    // A closed standard descriptor would otherwise become an ADC node or the controller link.
    ZELOpenClosedStandardDescriptors();
    // The options come first: -h and an unknown option touch no device, socket or file.
    const sigprocd::SpeOptions options = sigprocd::parseSpeOptions(argc, argv, std::cout);
    if (options.action == sigprocd::SpeOptions::Action::Exit)
        return 0;
    // Off the board and without a sysroot, every fixed path would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("sigprocd"))
        return refused;

    auto app = std::make_shared<sigprocd::speApp>();
    app->setSimulation(options.simulation);
    app->init();
    if (options.testTrios) {
        app->testModBusRTU();
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(0); // the link, ADC and PAH threads still run: no orderly teardown
    }
    app->start();
    app->speAppThread();
}
