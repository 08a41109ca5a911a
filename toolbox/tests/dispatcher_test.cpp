// The poll-based descriptor dispatcher.

#include "toolbox/FdDispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Drives the descriptor dispatcher with pipes as event sources: a byte written to a Pipe makes its
// read end ready, and the next Dispatch runs the callback registered for it. The callbacks take
// that byte out and count the call in the Calls object handed over as their argument, which the
// tests then compare.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void post() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    int readEnd() const { return fds[0]; }
    int fds[2];
};

struct Calls {
    int count = 0;
    int result = 0;
};

// Takes one byte per call, so one post() is used up and the pipe is ready again only after
// another. The return value comes from Calls::result, which lets a test choose a failing callback.
int countCall(int fd, fd_dispatcher*, void* arg) {
    char c;
    (void)!read(fd, &c, 1);
    auto* calls = static_cast<Calls*>(arg);
    ++calls->count;
    return calls->result;
}

int unregisterSelf(int fd, fd_dispatcher* d, void* arg) {
    char c;
    (void)!read(fd, &c, 1);
    ++static_cast<Calls*>(arg)->count;
    unregisterDispatch(d, fd);
    return 0;
}

TEST(Dispatcher, CountFollowsTheHighestDescriptor) {
    fd_dispatcher* d = construct_dispatcher();
    EXPECT_EQ(dispatchCount(d), 0);
    // A null argument will do here because this test never dispatches; countCall would dereference
    // it.
    EXPECT_EQ(registerDispatch(d, 3, countCall, nullptr), 0);
    EXPECT_EQ(registerDispatch(d, 7, countCall, nullptr), 0);
    // Highest registered descriptor plus one, not the number of entries: 7 gives 8, and once 7 is
    // gone 3 gives 4.
    EXPECT_EQ(dispatchCount(d), 8);
    unregisterDispatch(d, 7);
    EXPECT_EQ(dispatchCount(d), 4);
    unregisterDispatch(d, 3);
    EXPECT_EQ(dispatchCount(d), 0);
    EXPECT_EQ(registerDispatch(d, 255, countCall, nullptr), 0);
    EXPECT_EQ(dispatchCount(d), 256);
    EXPECT_EQ(registerDispatch(d, -1, countCall, nullptr), -1); // never registered
    EXPECT_EQ(dispatchCount(d), 256);
    DispatchDestruct(d);
}

TEST(DispatcherDeathTest, DescriptorBeyondTheTableEndsTheProcess) {
    fd_dispatcher* d = construct_dispatcher();
    // The death statement runs in a child process, so the parent's dispatcher stays usable and
    // still has to be destroyed.
    EXPECT_DEATH(registerDispatch(d, 256, countCall, nullptr),
                 "Maximum filedescriptor exceeded, bailing out!");
    destruct_dispatcher(d);
}

TEST(Dispatcher, RunsReadyCallbacksAndDropsFailingOnes) {
    Pipe a;
    Pipe b;
    Calls ca;
    Calls cb{0, -1};
    fd_dispatcher* d = construct_dispatcher();
    registerDispatch(d, a.readEnd(), countCall, &ca);
    registerDispatch(d, b.readEnd(), countCall, &cb);
    a.post();
    b.post();
    Dispatch(d);
    EXPECT_EQ(ca.count, 1);
    EXPECT_EQ(cb.count, 1);
    // The callback that returned -1 is not called again.
    a.post();
    b.post();
    Dispatch(d);
    EXPECT_EQ(ca.count, 2);
    EXPECT_EQ(cb.count, 1);
    destruct_dispatcher(d);
}

TEST(Dispatcher, CallbackMayUnregisterItselfAndClosedDescriptorsAreDropped) {
    Pipe a;
    Calls ca;
    fd_dispatcher* d = construct_dispatcher();
    registerDispatch(d, a.readEnd(), unregisterSelf, &ca);
    a.post();
    EXPECT_EQ(Dispatch(d), 0);
    EXPECT_EQ(ca.count, 1);

    // A descriptor closed behind the dispatcher's back is dropped rather than polled for ever.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Calls cp;
    registerDispatch(d, p[0], countCall, &cp);
    close(p[0]);
    close(p[1]);
    // poll reports a closed descriptor as invalid at once, so this call returns although no byte
    // was posted.
    EXPECT_EQ(Dispatch(d), 0);
    EXPECT_EQ(cp.count, 0);
    destruct_dispatcher(d);
}

} // namespace
