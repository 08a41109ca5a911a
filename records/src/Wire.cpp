#include "Wire.h"

#include <ios>

namespace recwire {

void putBytes(std::ostream& os, const void* data, std::size_t n) {
    os.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    if (!os)
        throw std::ios_base::failure("record write failed");
}

void getBytes(std::istream& is, void* data, std::size_t n) {
    is.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
    if (!is || static_cast<std::size_t>(is.gcount()) != n)
        throw std::ios_base::failure("record truncated");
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
