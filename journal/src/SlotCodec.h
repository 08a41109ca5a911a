#pragma once

// The streams through which a file object serialises records into slots and back. One pair per
// file object, kept for its life: building a std::ostream costs more than serialising a record.
// Used by the file object's thread only.

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>

namespace JRN {

class SlotCodec {
public:
    SlotCodec() : in(&buf), out(&buf) {}

    SlotCodec(const SlotCodec&) = delete;
    SlotCodec& operator=(const SlotCodec&) = delete;

    // The streams over `size` bytes at data: reads stop at the end, writes beyond it fail.
    std::istream& reader(unsigned char* data, std::size_t size) {
        buf.span(data, size);
        in.clear();
        return in;
    }
    std::ostream& writer(unsigned char* data, std::size_t size) {
        buf.span(data, size);
        out.clear();
        return out;
    }

private:
    class SpanBuf : public std::streambuf {
    public:
        void span(unsigned char* data, std::size_t size) {
            char* p = reinterpret_cast<char*>(data);
            setg(p, p, p + size);
            setp(p, p + size);
        }
    };

    SpanBuf buf;
    std::istream in;
    std::ostream out;
};

} // namespace JRN
