// Hostile bytes on the PAH sensor's line, through the driver's packet reader: any start, size
// code, header, escaping, end byte and packet type, cut off anywhere. The reader must never
// read or write past its packet buffer, and what it stores must stay a value the sensor can
// report (0 to 500 ug/l) and texts that fit their 10-byte buffers.
//
// Input: the bytes the sensor sends; then the line ends, so no read waits for a time-out.

#include "basis/Log.h"
#include "probes/zuzuviZov.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Runs the task's packet reader on the calling thread over a descriptor of the harness. The
// task's own thread polls only its wake-up pipe meanwhile (the port is closed to it).
class zuzuviZovReaderHarness {
public:
    static void readAll(zuzuviZov& sensor, int fd) {
        sensor.pollSet[1].fd = fd;
        int waiting = 0;
        while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            sensor.pollSet[1].revents = 0;
            sensor.readPacket();
        }
        sensor.pollSet[1].fd = -1;
    }
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZELLogSetQuiet(true); // every stray byte would log "Looking for start byte"
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0; // more than the socket pair is sure to hold unread
    static zuzuviZov* sensor = zuzuviZov::init();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    size_t sent = 0;
    while (sent < size) {
        const ssize_t w = write(fds[1], data + sent, size - sent);
        if (w <= 0)
            std::abort();
        sent += static_cast<size_t>(w);
    }
    shutdown(fds[1], SHUT_WR);
    zuzuviZovReaderHarness::readAll(*sensor, fds[0]);
    close(fds[0]);
    close(fds[1]);

    const float pah = zuzuviZov::GetPAH();
    if (!(pah >= 0.0f && pah <= 500.0f))
        std::abort();
    char text[10];
    for (bool (*get)(char*) : {&zuzuviZov::GetSerialNumber, &zuzuviZov::GetFirmwareVersion}) {
        get(text); // with the port closed an identity query sends nothing
        if (memchr(text, '\0', sizeof text) == nullptr)
            std::abort();
    }
    return 0;
}
