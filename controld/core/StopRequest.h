#pragma once

#include <functional>

namespace ZEZ_KAR2204 {

// The stop signals of controld (SIGHUP and SIGABRT). Their handler only records the request
// in a pipe; a watcher thread reads it and hands the stop to the callback, which posts it to
// the controller's own thread. So the ordered stop never runs inside a signal handler and
// never on a thread the operating system happened to pick.
//
// install() runs once per process (later calls do nothing) and installs the handler with
// SA_RESTART. Until then the signals keep their default action.
class StopRequest {
public:
    static void install(std::function<void()> onStop);

    // Records a stop request as the handler does; any thread, async-signal-safe.
    static void record();
};

} // namespace ZEZ_KAR2204
