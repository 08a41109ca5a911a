// modbusd: the ModBus TCP server of the instrument. Reads its options, opens syslog, builds
// its two tasks, starts them and waits; nothing asks it to end.

#include "ModBusIf.h"

#include "basis/Log.h"
#include "basis/StandardDescriptors.h"
#include "basis/SysPath.h"
#include "basis/Thread.h"
#include "records/VersionInfo.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char** argv) {
    ZELOpenClosedStandardDescriptors();
    // The thread name and the banner touch no device, socket or file, so they come before the
    // options as the program has always done.
    Thread::getCurrent()->setName("ModBus Main");
    const std::string banner =
        std::string(" ") + "\t" + "modbusd Version: " + VersionInfo::CurrentVersion.asText();
    __dbg(Thread::currentName().c_str(), banner.c_str());

    bool debug = false;
    std::string address;
    bool haveAddress = false;
    int opt;
    while ((opt = getopt(argc, argv, "dhi:")) != -1) {
        switch (opt) {
        case 'd':
            debug = true;
            break;
        case 'i':
            address = optarg;
            haveAddress = true;
            break;
        case 'h':
            std::printf("Tolvane ZEL HVR ModBus Server .... modbusd\n");
            std::printf("-h     : Gives this help\n");
            std::printf("-d     : Print received/sent packets in hexadecimal (bytes) \n");
            std::printf("-i IP  : Connect to ZEZ running on IP address\n");
            return 0;
        case '?':
            break; // unknown options are ignored
        default:
            return 0;
        }
    }

    // -h touches nothing, so it is answered anywhere. Off the board and without a sysroot,
    // every fixed path would be this machine's own.
    if (const int refused = ZELRefuseOffPlatform("modbusd"))
        return refused;
    // After the refusal, which syslog would otherwise copy to standard error a second time.
    openlog("MODBUSD", LOG_CONS | LOG_PERROR, LOG_USER);

    auto server = std::make_shared<modBusSrv>();
    std::shared_ptr<ModBusIf> modbus;
    try {
        modbus = std::make_shared<ModBusIf>();
    } catch (const std::exception& e) {
        // Its dispatcher could not be made (too many descriptors open): a modbusd that cannot
        // serve says so and ends, rather than hang silently. syslog copies the line to standard
        // error; priority "error", so that it is not broadcast to every terminal.
        ::syslog(LOG_USER | LOG_ERR, "modbusd: cannot start: %s", e.what());
        return 1;
    }
    server->setName("ModBusServer");
    modbus->setName("ModBusIF");
    modbus->init(debug, haveAddress ? address.c_str() : nullptr);

    modbus->start();
    server->start();
    server->join();
    modbus->join();
    server->quit();
    return 0;
}
