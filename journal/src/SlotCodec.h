#pragma once

// The streams through which a file object serialises records into slots and back. One pair per
// file object, kept for its life: building a std::ostream costs more than serialising a record.
// Used by the file object's thread only.

#include <cstddef>
#include <cstring>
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

    protected:
        // One copy per field instead of the base class's general loop.
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            const std::streamsize room = epptr() - pptr();
            const std::streamsize k = n < room ? n : room;
            // Records write their fields two and four bytes at a time.
            if (k == 4)
                std::memcpy(pptr(), s, 4);
            else if (k == 2)
                std::memcpy(pptr(), s, 2);
            else
                std::memcpy(pptr(), s, static_cast<std::size_t>(k));
            pbump(static_cast<int>(k));
            return k;
        }
        std::streamsize xsgetn(char* s, std::streamsize n) override {
            const std::streamsize left = egptr() - gptr();
            const std::streamsize k = n < left ? n : left;
            std::memcpy(s, gptr(), static_cast<std::size_t>(k));
            gbump(static_cast<int>(k));
            return k;
        }
    };

    SpanBuf buf;
    std::istream in;
    std::ostream out;
};

} // namespace JRN
