// Loads arbitrary bytes as a settings file. Loading may refuse the input with
// std::logic_error; anything else (a crash, another exception, a sanitizer report) is a fault.
// A dictionary that loaded is also written back out as text and read again; writing may refuse
// values that have no JSON form (a real beyond the float range reads as an infinity) with
// std::logic_error too.

#include "basis/Dictionary.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

std::string scratchDir() {
    char pattern[] = "/tmp/zdfuzz.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) {
        std::abort();
    }
    return dir;
}

const std::string& dir() {
    static const std::string path = scratchDir();
    static const bool cleanupRegistered = [] {
        std::atexit([] {
            ::unlink((path + "/in.txt").c_str());
            ::rmdir(path.c_str());
        });
        return true;
    }();
    (void)cleanupRegistered;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = dir() + "/in.txt";
    if (FILE* f = std::fopen(input.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        std::abort();
    }

    Dictionary d;
    try {
        d.load(input);
    } catch (const std::logic_error&) {
        return 0;
    }
    (void)d.getVersion();
    try {
        // The text form maps values as the file does, without a sync per input.
        const std::string text = d.toString();
        Dictionary again;
        again.fromString(text);
        if (again.keys() != d.keys() || again.getVersion() != d.getVersion()) {
            std::abort(); // what was saved must load back to the same keys and version
        }
    } catch (const std::logic_error&) {
    }
    return 0;
}
