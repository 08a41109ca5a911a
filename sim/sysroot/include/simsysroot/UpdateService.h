#pragma once

// The stand-in of the device's software-update service on $ZEL_SYSROOT/tmp/swus.
//
// It speaks the service's side of the hand-over: on each connection it sends the ready byte
// "1", reads the request (the kind word, one blank, the path of the file to install, a NUL)
// and answers "1", the service's "done" (it installs nothing, and never answers "2" or "3",
// which would end the controller). Each request is recorded in $ZEL_SYSROOT/sim/tools.log
// as a call of the tool "swus" with the kind and the path as its arguments
// (FakeDevice::toolCalls("swus")); a request cut short (no NUL within 5 s, or the peer gone)
// is recorded with the text it sent as its one argument after "cut-short", and not answered.
//
// One thread serves the connections one after another, from the constructor to the
// destructor, which removes the socket.
#include <string>
#include <thread>

namespace sim {

class UpdateService {
public:
    explicit UpdateService(const std::string& root);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // False, with the reason printed on standard error, when the socket could not be bound.
    bool listening() const { return listenFd >= 0; }
    const std::string& socketPath() const { return path; }

private:
    void serve();
    void answer(int fd);

    std::string root;
    std::string path;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
};

} // namespace sim
