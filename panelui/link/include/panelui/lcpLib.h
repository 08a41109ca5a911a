#pragma once

// The panel link object of the panel application: it runs the panel's power line, serial port,
// start-up and link supervision one step per control() call, and reads and handles everything
// the panel sends on its own dispatcher thread (the panel thread). Each watchdog package from
// the panel is one tick of the whole panel user interface, run inside the read callback.
//
// Link states returned by control():
//   0 start: configure the power line, open the port          -> 3
//   1 restart: open the port again                             -> 3
//   3 initialise the parameter model (two calls)               -> 4
//   4 start the panel protocol (the first call power-cycles)   -> 5
//   5 hand the port to the panel thread                        -> 6
//   6 wait for the panel's first data (the read callback moves on to 8); a panel start without
//     reset line pending                                       -> 7
//   7 start without reset line, at most four tries, then reset -> 1
//   8 running: link watchdog once per call
//
// Threads: control() and watchdogTimerCb() on the caller's thread (the application task),
// readCb() and the (un)registration on the panel thread. The link mutex serialises the port
// steps, the read callback and the watchdog; the link state and the connection status change
// only under it.
//
// Ownership: must be held by a std::shared_ptr (startDispatcher throws std::bad_weak_ptr
// otherwise); the work it posts to its own thread holds the object alive until it ran. The port
// belongs to the dispatcher from its registration on: the frame layer keeps using it for reading
// and writing but lets go of it (releaseDescriptor) whenever the dispatcher closes it, so the
// number is never closed twice. The thread starts at the end of the constructor; the destructor
// quits it first (from another thread: the last reference must not be dropped on the panel
// thread), then closes the port.

#include "basis/Mutex.h"
#include "basis/Signaller.h"
#include "basis/SocketDispatcher.h"

#include <memory>

class lcpLib : public SocketDispatcher,
               public Signaller,
               public std::enable_shared_from_this<lcpLib> {
public:
    lcpLib();
    ~lcpLib() override;

    int control();
    int readCb(int fd);
    void watchdogTimerCb(int);

    int openPort();
    void startDispatcher();
    void registerDispatcher();
    void unregisterDispatcher();
    void _resetLib();
    void closePort();
    void initTimer() {}

    // For diagnostics and tests.
    int linkState();
    int connectionStatus();
    int serialDescriptor();

private:
    // Hands the registered port back for closing: the frame layer forgets it. Link mutex held.
    void releasePort(int fd);
    // Takes the registered port fd off the panel thread's poll table, which closes it.
    void dropPort(int fd);
    // The reset of the link: the registered port is closed on the panel thread, the frame layer
    // goes back to its state before start-up. Link mutex held.
    void resetLocked();
    // The read callback's work once a hang-up is ruled out. Link mutex held.
    int readLocked(int fd);
    // A zero-length read of the port, as the callback makes outside the running states.
    int probe(int fd);

    int serialFd = -1;
    int state = 0;
    int retries = 0;
    bool dataSeen = false;
    int status = -1;
    // The descriptor registered with the panel thread, -1 when none.
    int registeredFd = -1;
    Mutex linkMutex;
};
