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
// A write that fails (a full disk) is retried after a pause that doubles up to a bound, and is
// logged once per episode of failures; meanwhile GetNewFile does not wait for the spare.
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
    // or its directory is not the creator's, when the creator does not run, when the spare
    // cannot be grown for now (its writes fail), or when the rename fails (logged).
    bool GetNewFile(const char* path);

    // Ends and joins the thread. A spare being grown is left as it is (the next run resumes
    // it). A stopped creator does not restart.
    void Stop();

    // The pauses after a failed write, in milliseconds: the first, doubled after each further
    // failure up to the longest. By default 1 s up to 60 s.
    void setRetryPauses(long firstMs, long maxMs);
    // Ends the pause after a failed write at once (tests step the retries by hand).
    void retryWriteNow();
    // Waits until at least `count` writes have failed since construction, or `timeoutMs` has
    // passed; returns the number of failed writes.
    unsigned waitForFailedWrites(unsigned count, int timeoutMs);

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
    // After a failed write (errno `error`): logs the first failure of an episode, lets a waiting
    // writer give up, and pauses before the retry; false when the creator was stopped.
    bool waitAfterFailedWrite(int error);
    // After a write that succeeded: ends a failure episode, with a log line.
    void endFailedWrites();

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
    pthread_cond_t failedCond; // signalled by the thread after each failed write
    // A failure episode: writes fail (a full disk) and have not succeeded since. GetNewFile
    // then returns false at once instead of waiting for the spare.
    bool writeFailing = false;
    bool retryNow = false;
    unsigned failedWrites = 0;
    long firstRetryPauseMs = 1000;
    long maxRetryPauseMs = 60000;
    long retryPauseMs = 1000;

    // Guards sReservedCreate and sEmergencyCreate across all creators of the process.
    static pthread_mutex_t sLock;
    // The creator thread that holds the growing ticket; 0 when none.
    static pthread_t sReservedCreate;
    // The writer that waits in GetNewFile; 0 when none. Nothing else reads it.
    static pthread_t sEmergencyCreate;
};
