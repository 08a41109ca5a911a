// The update service's stand-in on tmp/swus: the service's side of the hand-over, and the
// record of each request.

#include "simsysroot/FakeDevice.h"
#include "simsysroot/UpdateService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// One client connection to the service.
class Client {
public:
    explicit Client(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return fd >= 0; }
    // What one read brings within 5 s: "" on the end of the stream or the deadline.
    std::string readOnce() {
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        if (::poll(&p, 1, 5000) != 1)
            return "";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void close() {
        ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

TEST(UpdateServiceTest, GreetsTakesTheRequestAnswersDoneAndRecordsIt) {
    const sim::FakeDevice& device = sim::FakeDevice::process();
    device.populate();
    sim::UpdateService service(device.root());
    ASSERT_TRUE(service.listening());
    EXPECT_EQ(service.socketPath(), device.path("/tmp/swus"));

    struct Case {
        const char* what;
        std::string request; // sent after the greeting
        bool closeAfter;     // the client closes without its NUL
        std::vector<std::string> recorded;
        const char* answer;
    };
    const Case cases[] = {
        {"a bundle from the panel", std::string("raucbundle /tmp/zel-bundle-zel-var-dart-1.raucb") + '\0',
         false, {"swus", "raucbundle", "/tmp/zel-bundle-zel-var-dart-1.raucb"}, "1"},
        {"a data image", std::string("data /tmp/DataImage-2.tar") + '\0', false,
         {"swus", "data", "/tmp/DataImage-2.tar"}, "1"},
        // Last: the connection that waits for it stays open until the service ends.
        {"cut short", "linux /tmp/zIm", true, {"swus", "cut-short", "linux /tmp/zIm"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.clearToolCalls();
        Client client(service.socketPath());
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(client.readOnce(), "1") << "the ready byte";
        ASSERT_TRUE(client.send(c.request));
        if (c.closeAfter) {
            client.close();
            // Connections are served one after another: the next greeting comes only once the
            // cut request is recorded.
            Client next(service.socketPath());
            ASSERT_TRUE(next.ok());
            EXPECT_EQ(next.readOnce(), "1");
        } else {
            // The record is written before the answer.
            EXPECT_EQ(client.readOnce(), c.answer);
        }
        const std::vector<sim::ToolCall> calls = device.toolCalls("swus");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().argv, c.recorded);
    }
}

} // namespace
