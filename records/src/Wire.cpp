#include "Wire.h"

#include <ios>

namespace recwire {

// Fields go straight to the stream buffer: a record is written a few bytes at a time, and the
// sentry that std::ostream::write builds per call costs more than the copy itself.
void putBytes(std::ostream& os, const void* data, std::size_t n) {
    std::streambuf* sb = os.rdbuf();
    const auto want = static_cast<std::streamsize>(n);
    if (!os.good() || sb == nullptr || sb->sputn(static_cast<const char*>(data), want) != want) {
        os.setstate(std::ios_base::badbit); // throws by itself on a stream with exceptions on
        throw std::ios_base::failure("record write failed");
    }
}

void getBytes(std::istream& is, void* data, std::size_t n) {
    std::streambuf* sb = is.rdbuf();
    const auto want = static_cast<std::streamsize>(n);
    if (!is.good() || sb == nullptr || sb->sgetn(static_cast<char*>(data), want) != want) {
        is.setstate(std::ios_base::failbit | std::ios_base::eofbit);
        throw std::ios_base::failure("record truncated");
    }
}

void skip(std::istream& is, std::size_t n) {
    char scratch[256];
    while (n > 0) {
        std::size_t part = n < sizeof scratch ? n : sizeof scratch;
        getBytes(is, scratch, part);
        n -= part;
    }
}

} // namespace recwire
