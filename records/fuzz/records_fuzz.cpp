// Reads every record kind from arbitrary bytes and renders what was read. Reading may throw
// (short records, refused sizes); it must never crash, read out of bounds or leak.
//
// Input: byte 0 picks the record kind and the form (low nibble: kind; bit 4: with class header;
// bit 5: base form only, client 0); the rest is the record's bytes.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Log.h"
#include "records/EventMsg.h"
#include "records/LightSourceRecord.h"
#include "records/MeasuredValue.h"
#include "records/MeasurementRecord.h"
#include "records/NetworkInfo.h"
#include "records/Spectrum.h"
#include "records/TestRecord.h"
#include "records/TimeStamp.h"
#include "records/VersionInfo.h"

namespace {

void readRecord(ZELSerializeable& record, ByteStream& in, bool asObject) {
    if (asObject)
        in >> record;
    else
        record.deserialize(in);
}

void exercise(unsigned kind, bool asObject, bool baseOnly, ByteStream& in) {
    float nan = GpsLocation::noPosition();
    switch (kind) {
    case 0: {
        EventMsg m;
        if (baseOnly)
            m.setClient(0);
        readRecord(m, in, asObject);
        (void)m.asText();
        (void)m.asRawText();
        (void)m.asShortText();
        (void)m.typeText();
        (void)m.isValid();
        break;
    }
    case 1: {
        MeasurementRecord r;
        if (baseOnly)
            r.setClient(0);
        readRecord(r, in, asObject);
        char buf[64];
        (void)r.asText();
        (void)r.GetDateText(buf, sizeof buf);
        (void)r.GetTimeText(buf, sizeof buf);
        break;
    }
    case 2: {
        LightSourceRecord r;
        if (baseOnly)
            r.setClient(0);
        readRecord(r, in, asObject);
        (void)r.opTimeAsText();
        break;
    }
    case 3: {
        TestRecord r;
        readRecord(r, in, asObject);
        std::ostringstream out;
        r.asText(out);
        break;
    }
    case 4: {
        zelspectrum s;
        readRecord(s, in, asObject);
        std::ostringstream out;
        for (std::size_t i = 0; i < s.getSize(); ++i)
            out << s[i];
        zelspectrum copy(s);
        (void)copy.getSize();
        break;
    }
    case 5: {
        Temperature t;
        readRecord(t, in, asObject);
        Level level(t, 0, 0);
        readRecord(level, in, asObject);
        break;
    }
    case 6: {
        Concentration c;
        Pressure p;
        Voltage v;
        readRecord(c, in, asObject);
        readRecord(p, in, asObject);
        readRecord(v, in, asObject);
        break;
    }
    case 7: {
        VersionInfo v;
        readRecord(v, in, asObject);
        (void)v.asText();
        break;
    }
    case 8: {
        TimeStamp t;
        GpsLocation g(nan, nan, nan, nan);
        if (baseOnly) {
            t.setClient(0);
            g.setClient(0);
        }
        readRecord(t, in, asObject);
        t.deserialize2(in);
        readRecord(g, in, asObject);
        g.deserialize2(in);
        break;
    }
    default: {
        IPInfo ip;
        CANInfo can;
        readRecord(ip, in, asObject);
        readRecord(can, in, asObject);
        break;
    }
    }
}

} // namespace

// Nearly every input reads a record of another version or an unknown event code, and each
// would print its line ("Major version's dont match", "Failed to find format"): hundreds of
// megabytes in a run. Sanitizer and fuzzer reports do not go through these.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZELLogSetQuiet(true);
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A ByteBuf holds at most 65000 bytes and ends the process beyond that.
    if (size < 1 || size > 60000)
        return 0;
    unsigned selector = data[0];
    ByteBuf buf(data + 1, size - 1);
    ByteStream in(&buf);
    try {
        exercise(selector & 0x0F, (selector & 0x10) != 0, (selector & 0x20) != 0, in);
    } catch (const std::exception&) {
        // Refused input: short records, oversized spectra.
    }
    return 0;
}
