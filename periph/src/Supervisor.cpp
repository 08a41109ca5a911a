#include "periph/Supervisor.h"

#include "basis/SysPath.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace Periph {

namespace {
constexpr const char* COOLER_NODE = "/dev/zelcooler_0_1";
constexpr const char* NULL_NODE = "/dev/null";
} // namespace

void SimpleBoardSuperVisor::openNode(const char* path) {
    std::string resolved = ZELSystemPath(path);
    fd = ::open(resolved.c_str(), O_RDWR | O_CLOEXEC);
    // Descriptor 0 is a valid descriptor (a program started with standard input closed).
    if (fd >= 0)
        fprintf(stderr, "opened driver...!\n");
}

SimpleBoardSuperVisor::SimpleBoardSuperVisor() {
    openNode(COOLER_NODE);
}

SimpleBoardSuperVisor::SimpleBoardSuperVisor(bool deferred) {
    if (deferred) {
        printf(" ********* defering ***********\n");
        openNode(NULL_NODE);
    } else {
        printf(" ********* Real Thing ***********\n");
        openNode(COOLER_NODE);
    }
}

SimpleBoardSuperVisor::~SimpleBoardSuperVisor() {
    if (fd >= 0)
        ::close(fd);
}

int SimpleBoardSuperVisor::CheckValue(Periph::SensorValue v) {
    if (fd < 0) {
        fprintf(stderr, "no fileid\n");
        fflush(stdout);
        return -127;
    }
    float t = v.get();
    ssize_t written = 0;
    if (t < coolerOffBelow)
        written = ::write(fd, "0", 1);
    else if (t > coolerOnAbove)
        written = ::write(fd, "1", 1);
    // The cooler driver has no answer to read back; a failed write is not retried.
    (void)written;
    return 0;
}

} // namespace Periph
