#pragma once

// The process-wide named file lock. A path is held by at most one thread of the process (an
// in-process lock) and, when the file exists and can be opened for writing, by this process
// alone among processes (an fcntl write lock on the whole file, advisory).
//
// A bare name and a full path with that base name lock the same entry (a warning asks for
// the full path). There is no nesting count: a second lock by the holding thread returns at
// once and the first unlock releases the path. Any thread may unlock a path.
//
// The lock list is guarded by one internal mutex that is held only for look-ups and list
// changes; waiting for another thread's entry or for another process's record lock never
// happens under it, so other paths can be locked and unlocked meanwhile.

extern "C" {

// Returns when the calling thread holds the path. A path of 4096 characters or more is
// refused with a log line and nothing is locked. A failing record-lock call is logged and
// the path is then held in-process only.
void ZELLockFile(const char* path);

// Releases the path: the record lock, the descriptor and the entry; wakes its waiters. A name
// that matches no entry does nothing.
void ZELUnlockFile(const char* path);

} // extern "C"
