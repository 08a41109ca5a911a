#pragma once

#include <semaphore.h>

// A named POSIX semaphore, shared between processes by its name ("/name").
class Semaphore {
public:
    // Fixed underlying type: any other value is valid and counts as MutexSemaphore.
    enum SemaphoreType : int {
        BinarySemaphore = 0,   // created with value 0
        MutexSemaphore = 1,    // created with value 1
        CountingSemaphore = 2, // created with the initial argument
    };

    // Opens the named semaphore, creating it with permissions 0600 and the initial value of
    // its type when it does not exist. An unknown type counts as MutexSemaphore. When the
    // semaphore cannot be opened, one log line says so and every wait fails.
    Semaphore(SemaphoreType type, unsigned initial, const char* name);
    // Closes the handle; the name stays.
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocking wait; resumes after interrupts. True when the wait failed, false when taken.
    bool waitBlock();

    // Waits at most seconds (measured on the monotonic clock). True on time-out (at once for
    // 0 seconds, without trying), false when taken.
    bool waitBlock(unsigned seconds);

    // One attempt; true when the semaphore was not taken.
    bool waitNonBlock();

    void signal();

private:
    sem_t* handle;
    [[maybe_unused]] unsigned count; // the value asked for at construction; kept, not read
};
