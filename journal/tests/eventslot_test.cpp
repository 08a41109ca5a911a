// The event slot built straight into bytes must be the very bytes the record's own
// serialisation writes, for every combination of the extension clients.

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "journal/EventFile.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace eventslot_test {

namespace {

std::vector<unsigned char> streamed(const EventMsg& e) {
    std::ostringstream os;
    e.serialize(os);
    const std::string s = os.str();
    std::vector<unsigned char> bytes(JRN::EventFile::RecordSize, 0);
    EXPECT_LE(s.size(), bytes.size());
    std::copy(s.begin(), s.end(), bytes.begin());
    return bytes;
}

// Into a slot that held other bytes: the encoder writes every byte, zeros where the record
// writes none.
std::vector<unsigned char> direct(const EventMsg& e) {
    std::vector<unsigned char> bytes(JRN::EventFile::RecordSize, 0xA5);
    JRN::EventTraits::encodeSlot(e, bytes.data());
    return bytes;
}

TEST(EventSlotEncoding, MatchesTheRecordsSerialisationForEveryClientCombination) {
    struct Case {
        const char* what;
        unsigned short client, stampClient, placeClient;
    };
    const Case cases[] = {
        {"full form", 62, 14, 22},         {"base form only", 0, 14, 22},
        {"no stamp extension", 62, 0, 22}, {"no place extension", 62, 14, 0},
        {"no inner extensions", 62, 0, 0}, {"odd clients", 1, 7, 9},
    };
    for (const Case& c : cases) {
        EventMsg e(TimeStamp(-123456789), GpsLocation(1.5f, -2.25f, std::nanf(""), 1e30f),
                   0x70002023);
        e.timeStamp.nanoseconds = 999999999;
        e.setInt32(0, -7);
        e.data[1] = 0xDEADBEEF;
        e.data[3] = 0x80000001;
        e.setClient(c.client);
        e.timeStamp.setClient(c.stampClient);
        e.location.setClient(c.placeClient);
        EXPECT_EQ(streamed(e), direct(e)) << c.what;
    }
}

TEST(EventSlotEncoding, AWrittenRecordReadsBackEqual) {
    EventMsg e(TimeStamp(1700000000), GpsLocation(3.0f, 4.0f, 5.0f, 6.0f), 0x70002023);
    e.setInt32(0, 42);
    const std::vector<unsigned char> bytes = direct(e);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    EventMsg back;
    back.deserialize(in);
    EXPECT_EQ(e.timeStamp.seconds, back.timeStamp.seconds);
    EXPECT_EQ(e.code, back.code);
    EXPECT_EQ(42, back.int32(0));
    EXPECT_EQ(streamed(e), direct(back));
}

} // namespace

} // namespace eventslot_test
