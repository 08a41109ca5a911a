/*
 * Sets up the configuration object's four parameter sets, its task and its timers, which share one
 * pool, and offers small path and printing helpers. The task is only created here; init starts it
 * after loading the files. The three path buffers are static, so all instances share them.
 */
#include "setstore/ConfZez.h"

#include <cstdarg>
#include <cstring>
#include <string>

char ConfZez::USER_TXT[ConfZez::PathSize];
char ConfZez::CURRENT_TXT[ConfZez::PathSize];
char ConfZez::FACTORY_TXT[ConfZez::PathSize];

ConfZez::ConfZez() : ConfZez(TimerPool::instance()) {}

ConfZez::ConfZez(TimerPool* pool)
    : task(std::make_shared<Task>()), User(std::make_shared<ConfDb>("User", true)),
      Current(std::make_shared<ConfDb>("Current", true)),
      Factory(std::make_shared<ConfDb>("Factory", true)),
      Customized(std::make_shared<ConfDb>("Customized", true)), mActivating(false),
      mEditSaveTimer("ConfigurationEdit", pool), mActiveSaveTimer("ConfigurationActive", pool),
      mBlocked(false), mHooks(nullptr), mPool(pool), mPaceTimer("ConfigurationPace", pool),
      mPacer(PaceIntervalMs) {
    LogName("ConfZez");
}

// Members go in reverse order of declaration: the links, the timers, the sets, the task
// reference; then the Signaller part unbinds what is left.
ConfZez::~ConfZez() = default;

bool ConfZez::isActivating() const {
    return mActivating.load();
}

// While set, copies into the active set are dropped and an edit request is answered with the value
// in force.
void ConfZez::block(bool blocked) {
    mBlocked.store(blocked);
}

int ConfZez::PrintMsg(FILE* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measuring uses up an argument list, so it works on a copy and the original remains for the
    // real formatting.
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    if (log != nullptr)
        fputs(text.c_str(), log);
    return printf("%s", text.c_str());
}

void ConfZez::GetStorageFile(char* buffer, unsigned long length) {
    if (buffer == nullptr || length == 0)
        return;
    const size_t n = strnlen(CURRENT_TXT, PathSize);
    // Leaves room for the terminator: a 20-character path in an 8-byte buffer keeps 7.
    const size_t kept = n < length - 1 ? n : length - 1;
    memcpy(buffer, CURRENT_TXT, kept);
    buffer[kept] = '\0';
}
