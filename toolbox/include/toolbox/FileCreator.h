#pragma once

#include <cstddef>
#include <pthread.h>
#include <string>

// Keeps one fully sized spare file ready in a directory, so that a writer that needs a new
// file of that size renames the spare into place and never waits for space to be allocated.
//
// Its own thread grows the spare ("<dir>/<name>", mode 0600) by writing one zero byte at the
// end of each step of twice the directory's preferred block size. In background mode each step
// is synced and followed by up to five pauses of 2 s, and only one creator of the process (the
// holder of the growing ticket) grows at a time. A writer waiting in GetNewFile switches its
// creator to emergency mode: no ticket, no pauses, no syncs, until the spare is complete. A
// spare left from an earlier run is reused, grown or cut to the length.
//
// Threads: the constructor starts the creator's thread; GetNewFile and Stop may be called from
// any thread. The ready flag, the pause length and the running flag change only under the
// creator's mutex.
class FileCreator {
public:
    // Starts the thread at once. A spare path of 1024 characters or more is refused with a log
    // line; the creator then never runs and GetNewFile returns false.
    FileCreator(const char* name, const char* dir, size_t length);
    // Stops the thread when Stop has not been called.
    ~FileCreator();

    FileCreator(const FileCreator&) = delete;
    FileCreator& operator=(const FileCreator&) = delete;

    // Moves the complete spare to path, waiting (in emergency mode) while it is not complete,
    // and lets the thread start the next spare. False, with nothing done, when path has no '/'
    // or its directory is not the creator's, when the creator does not run, or when the rename
    // fails (logged).
    bool GetNewFile(const char* path);

    // Ends and joins the thread. A spare being grown is left as it is (the next run resumes
    // it). A stopped creator does not restart.
    void Stop();

private:
    static constexpr long kBackgroundPauseS = 2;
    static constexpr int kMaxPauses = 5;
    static constexpr size_t kSparePathSize = 1024;

    static void* FileCreatorLoop(void* self);
    void FileLoop();
    // Grows the open spare to its length; false when the creator was stopped meanwhile.
    bool growSpare(int fd, size_t stepSize);
    // Pauses up to the pause length while it stays non-zero and the creator runs; called and
    // returns with the mutex held.
    void pauseLocked();

    static bool GetTicket();
    static void ReleaseTicket();
    static void SetEmergency();
    static void ClearEmergency();

    pthread_mutexattr_t mutexAttr;
    pthread_condattr_t condAttr;
    pthread_mutex_t mutex;
    pthread_cond_t readyCond; // signalled by the thread when the spare is complete
    pthread_cond_t takenCond; // signalled by the writer after the move, by Stop, and when the
                              // pause length drops to 0
    bool running = false;
    size_t length;
    std::string dir;
    char spare[kSparePathSize];
    bool ready = false;
    long pauseS = kBackgroundPauseS;
    pthread_t thread{};
    bool threadStarted = false;
    bool stopped = false;

    // Guards sReservedCreate and sEmergencyCreate across all creators of the process.
    static pthread_mutex_t sLock;
    // The creator thread that holds the growing ticket; 0 when none.
    static pthread_t sReservedCreate;
    // The writer that waits in GetNewFile; 0 when none. Nothing else reads it.
    static pthread_t sEmergencyCreate;
};
