#include "basis/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

void ZELOpenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            // The lowest free number: fd itself once the lower ones are open.
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}
