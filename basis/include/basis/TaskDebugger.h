#pragma once

#include <cstdint>

class Task;

// A liveness aid: registered tasks are pinged every 500 ms by the thread "Task debugger"; each
// ping runs on the task's own thread and records when the task answered (milliseconds of the
// process timer pool). A stuck task stops answering; once its last answer is mPingTimeout ms
// old it is no longer pinged, so pings do not pile up in its queue. Pinging resumes when it
// answers again.
//
// Only running tasks with mPingEnabled are pinged. The debugger thread starts with the first
// registration and ends as soon as it finds the registry empty; it is not started again.
// A task must be unregistered before it is destroyed (the registry holds a plain pointer).
namespace TaskDebugger {

// Enters (or re-enters) the task with last answer = now; starts the debugger thread on the
// first call.
void registerTask(Task* task);

// Removes the task; an unregistered task is ignored.
void unregisterTask(Task* task);

// The ping's answer, on the task's thread: sets the task's last answer to now when it is
// registered.
void pong(Task* task);

// The task's last answer in pool milliseconds; false when the task is not registered.
bool lastAnswer(Task* task, uint32_t& ms);

} // namespace TaskDebugger
