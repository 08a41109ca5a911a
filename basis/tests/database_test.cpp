/*
 * Exercises a parameter table that finds entries by numeric id, stores values by name and
 * announces changes as signals. TestTable supplies six parameters, Recorder collects what the
 * table emits, and bytesOf and record convert between values and raw record bytes. Values enter
 * through setValue, handleParam, the copy methods or load, and the tests check what is stored,
 * what is announced and what is refused. Local misuse such as an unknown id throws, whereas a bad
 * received record is logged and dropped.
 */
#include "basis/Database.h"

#include "basis/ByteBuf.h"
#include "basis/Connection.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace database_test {

namespace {

// Accepts Int32 values within an inclusive range; the table's own range validators live with
// the configuration table.
class RangeCheck : public Validator {
public:
    RangeCheck(int min, int max) : min(min), max(max) {}
    bool validate(const Var& value) override {
        // Needs an Int32 value. The bounds are inclusive, so with 0 and 100 both ends pass and 101
        // fails.
        const int v = value.toInt32Type();
        return min <= v && v <= max;
    }

private:
    int min;
    int max;
};

// Gives parameters without a range the plain base Validator, with a separate object per
// description.
std::shared_ptr<Validator> any() {
    return std::make_shared<Validator>();
}

class TestTable : public Database {
public:
    using Dictionary::setVersion;

    // validateReceived selects how handleParam treats incoming values: true checks them like
    // setValue, false stores them unchecked.
    explicit TestTable(const char* name = "Test", bool validateReceived = true)
        : Database(name, validateReceived) {
        // Descriptions are listed by ascending id, and their positions are what index returns, so
        // 300 is at 5. Ids 1 and 300 are the read-only ones. The gaps between ids give the lookup
        // tests values that are missing inside the range.
        descs.emplace_back(1, true, Var::Int32Type, true, "ConfigurationVersion", any(),
                           "Configuration DB version ID", "");
        descs.emplace_back(10, true, Var::Int32Type, false, "Level",
                           std::make_shared<RangeCheck>(0, 100), "Level", "%");
        descs.emplace_back(20, true, Var::FloatType, false, "Gain", any(), "Gain", "");
        descs.emplace_back(150, true, Var::Int32Type, false, "Count", any(), "Count", "");
        descs.emplace_back(200, true, Var::StringType, false, "Name", any(), "Name", "");
        descs.emplace_back(300, false, Var::StringType, true, "Status", any(), "Status", "");
        // Values can be set only after the descriptions exist, because setValue looks the id up
        // there. The tests below count on these starting values.
        setValue(1, Var(13));
        setValue(10, Var(50));
        setValue(20, Var(1.5f));
        setValue(150, Var(0));
        setValue(200, Var(std::string("abc")));
        setValue(300, Var(std::string("idle")));
    }
};

// Has no descriptions, so that a lookup in an empty table can be tested.
class EmptyTable : public Database {
public:
    EmptyTable() : Database("Empty", true) {}
};

struct Emission {
    unsigned short id;
    Var value;
};

// Records every signal of a database in the emitting thread.
class Recorder {
public:
    // The handler captures this, so the recorder must not be copied or moved, and the database
    // must emit nothing once the recorder is gone.
    explicit Recorder(Database& db) {
        db.bind(
            std::make_shared<DirectConnection>(Signal::ANY, [this](Var value, unsigned short id) {
                // The handler receives the value first and the id second; Emission stores them the
                // other way round.
                seen.push_back({id, value});
            }));
    }
    std::vector<Emission> seen;
};

std::vector<uint8_t> bytesOf(const Var& value) {
    // Held in a local so that both pointers below refer to the same living buffer. Only the
    // written bytes are taken, not the capacity.
    ByteBuf buffer = value.toByteBufType();
    return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.bytesWritten());
}

// The reverse of bytesOf. An empty vector still yields a buffer value of length 0, which parse
// treats differently from an empty Var.
Var record(const std::vector<uint8_t>& bytes) {
    return Var(ByteBuf(bytes.data(), bytes.size()));
}

// Returns a marker text when nothing is thrown, so a comparison with the expected message fails
// readably. Exceptions not derived from std::logic_error pass through and fail the test.
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

std::string tempPath(const std::string& name) {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zdb.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    // An empty result means that no directory could be made; callers have to check it before use.
    return dir == nullptr ? std::string() : std::string(dir) + "/" + name;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file goes first because rmdir removes only an empty directory. The directory is the path up
// to its last slash, so nothing else may be left in it.
void removeTemp(const std::string& path) {
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

} // namespace

TEST(ParameterRecord, BytesOfInt32AndStringParameters) {
    // A record starts with the id in two little-endian bytes, 0x96 0x00 for 150. The byte at index
    // 7 is the value type, indexes 8 and 9 hold the payload length, and the payload starts at
    // index 10.
    EXPECT_EQ(bytesOf(ParameterValueRecord(150, Var(5)).toVar()),
              (std::vector<uint8_t>{0x96, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00,
                                    0x05, 0x00, 0x00, 0x00}));
    // The length is 4 for "abc" because the terminating zero byte is part of the payload.
    EXPECT_EQ(bytesOf(ParameterValueRecord(200, Var(std::string("abc"))).toVar()),
              (std::vector<uint8_t>{0xc8, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 0x04, 0x00,
                                    0x61, 0x62, 0x63, 0x00}));
    // Ids above 0x7fff travel as their u16 bit pattern.
    EXPECT_EQ(
        bytesOf(ParameterValueRecord(-2, Var(true)).toVar()),
        (std::vector<uint8_t>{0xfe, 0xff, 0x05, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x01}));
}

TEST(ParameterRecord, ParseRefusesShortAndMalformedRecords) {
    const std::vector<uint8_t> good = {0x96, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00,
                                       0x01, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00};
    ParameterValueRecord out;
    ASSERT_EQ(ParameterValueRecord::parse(record(good), out), ParameterValueRecord::Status::Ok);
    EXPECT_EQ(out.id, 150);
    EXPECT_TRUE(out.value == Var(5));

    using Status = ParameterValueRecord::Status;
    struct Case {
        const char* what;
        Var payload;
        Status status;
    };
    // Gives the first n bytes of the good record; n must not exceed its 14 bytes.
    auto cut = [&](std::size_t n) { return record({good.begin(), good.begin() + n}); };
    std::vector<uint8_t> badType = good;
    badType[7] = 12;
    std::vector<uint8_t> netType = good;
    netType[7] = 8;
    std::vector<uint8_t> huge = good;
    // Only four payload bytes follow, so the announced length has to be compared with what is left
    // before anything is read.
    huge[8] = 0xff;
    huge[9] = 0xff; // 65535 payload bytes announced
    std::vector<uint8_t> withTail = good;
    // Bytes after the announced payload are ignored, so this record still parses as Ok.
    withTail.push_back(0xaa);
    // Written for a real fault: an Int32 carried in eight bytes was read as its low four, so
    // 4294968296 arrived as 1000. A number fills exactly its width.
    const std::vector<uint8_t> wideInt32 = {0x96, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08,
                                            0x00, 0xe8, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> wideBool = {0x96, 0x00, 0x05, 0x01, 0x00, 0x00,
                                           0x00, 0x06, 0x02, 0x00, 0x01, 0x01};
    // The two announced bytes are present, so this is not a truncation; it is refused because an
    // Int32 needs four.
    const std::vector<uint8_t> shortInt32 = {0x96, 0x00, 0x05, 0x01, 0x00, 0x00,
                                             0x00, 0x01, 0x02, 0x00, 0x05, 0x00};
    const std::vector<Case> cases = {
        {"no bytes", cut(0), Status::Truncated},
        {"half an id", cut(1), Status::Truncated},
        {"id only", cut(2), Status::Truncated},
        {"header cut", cut(5), Status::Truncated},
        {"no length", cut(8), Status::Truncated},
        {"payload cut", cut(12), Status::Truncated},
        {"oversized length", record(huge), Status::Truncated},
        {"type number 12", record(badType), Status::UnknownType},
        {"type number 8", record(netType), Status::UnknownType},
        {"empty frame value", Var(), Status::NotABuffer},
        {"a number", Var(5), Status::NotABuffer},
        {"bytes after the payload", record(withTail), Status::Ok},
        {"int32 in eight bytes", record(wideInt32), Status::NoConversion},
        {"bool in two bytes", record(wideBool), Status::NoConversion},
        {"int32 in two bytes", record(shortInt32), Status::NoConversion},
    };
    for (const Case& c : cases) {
        // Starts with id 7 so that a refused parse can be seen to leave the caller's id alone.
        ParameterValueRecord r(7, Var(std::string("unchanged")));
        EXPECT_EQ(ParameterValueRecord::parse(c.payload, r), c.status) << c.what;
        if (c.status != Status::Ok) {
            EXPECT_EQ(r.id, 7) << c.what;
        }
    }

    short id = 0;
    // parseId needs just the first two bytes, so it succeeds on a prefix that parse reports as
    // truncated.
    EXPECT_TRUE(ParameterValueRecord::parseId(cut(2), id));
    EXPECT_EQ(id, 150);
    EXPECT_FALSE(ParameterValueRecord::parseId(cut(1), id));
    EXPECT_FALSE(ParameterValueRecord::parseId(Var(), id));
}

TEST(DatabaseValues, SetValueChecksTypeAndValidator) {
    TestTable db;
    Recorder rec(db);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(db.setValue(20, Var(2))); // Int32 for a Float parameter
    // The type is compared before the range matters: 50 would lie within 0 to 100, but a float is
    // refused for an Int32 parameter.
    EXPECT_FALSE(db.setValue(10, Var(50.0f)));
    EXPECT_FALSE(db.setValue(10, Var(101)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Wrong type setting for parameter id 20\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Wrong type setting for parameter id 10\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to validate parameter id 10\n"), std::string::npos) << err;
    EXPECT_TRUE(db.getValue(20) == Var(1.5f));
    EXPECT_TRUE(db.getValue(10) == Var(50));
    // A refused value must leave both the stored value and the listeners untouched.
    EXPECT_TRUE(rec.seen.empty());

    EXPECT_TRUE(db.validate(10, Var(100)));
    EXPECT_FALSE(db.validate(10, Var(-1)));
    EXPECT_TRUE(db.getValue(10) == Var(50)); // validate stores nothing
}

TEST(DatabaseValues, OnlyARealChangeIsAnnounced) {
    TestTable db;
    Recorder rec(db);

    EXPECT_TRUE(db.setValue(150, Var(5)));
    // One change produces two signals in a fixed order: first the full record, then the bare id as
    // a short.
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].id, Signal::PARAMETER_CHANGED);
    EXPECT_EQ(bytesOf(rec.seen[0].value),
              (std::vector<uint8_t>{0x96, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00,
                                    0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(rec.seen[1].id, Signal::PARAMETER_CHANGED_ID);
    EXPECT_TRUE(rec.seen[1].value == Var(short(150)));

    // Setting the value already stored returns false and emits nothing, so false does not by
    // itself mean that the value was refused.
    EXPECT_FALSE(db.setValue(150, Var(5)));
    EXPECT_EQ(rec.seen.size(), 2u);

    // An announcement without a change.
    db.triggerChange(200);
    ASSERT_EQ(rec.seen.size(), 4u);
    EXPECT_EQ(rec.seen[2].id, Signal::PARAMETER_CHANGED);
    EXPECT_EQ(rec.seen[3].id, Signal::PARAMETER_CHANGED_ID);
    EXPECT_TRUE(rec.seen[3].value == Var(short(200)));

    rec.seen.clear();
    db.triggerChangeAll();
    std::vector<short> ids;
    for (const Emission& e : rec.seen) {
        // Each announcement comes as a pair; keeping only the id signals gives one entry per
        // parameter, in table order.
        if (e.id == Signal::PARAMETER_CHANGED_ID) {
            ids.push_back(e.value.toInt16Type());
        }
    }
    EXPECT_EQ(ids, (std::vector<short>{1, 10, 20, 150, 200, 300}));
    // Six parameters with two signals each make 12.
    EXPECT_EQ(rec.seen.size(), 12u);
}

TEST(DatabaseLookup, UnknownIdsAreReportedAndRefused) {
    TestTable db;
    Recorder rec(db);
    struct Case {
        short id;
        const char* text;
    };
    // 15 lies in the gap between 10 and 20, and 301 is just past the last id, which gets the other
    // wording. Ids below the first one count as not found.
    const std::vector<Case> cases = {
        {0, "Database(Test): Invalid parameter ID (0) - not found!"},
        {15, "Database(Test): Invalid parameter ID (15) - not found!"},
        {301, "Database(Test): Invalid parameter ID (301) - out of range!"},
        {-5, "Database(Test): Invalid parameter ID (-5) - not found!"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(thrownText([&] { db.setValue(c.id, Var(1)); }), c.text);
        EXPECT_EQ(thrownText([&] { db.getValue(c.id); }), c.text);
        EXPECT_EQ(thrownText([&] { db.triggerChange(c.id); }), c.text);
        EXPECT_EQ(thrownText([&] { db.index(c.id); }), c.text);
        const std::string err = testing::internal::GetCapturedStderr();
        // The same text is written to stderr with a prefix before it reaches the caller as an
        // exception.
        EXPECT_NE(err.find(std::string("Cannot find parameter - ") + c.text + "\n"),
                  std::string::npos)
            << err;
    }
    EXPECT_TRUE(rec.seen.empty());
    // The table goes on working.
    EXPECT_EQ(db.index(300), 5);
    EXPECT_EQ(db.getName(20), "Gain");
    EXPECT_EQ(db.findDesc(150).name, "Count");
    EXPECT_EQ(db.descCount(), 6);
    EXPECT_EQ(db.desc(0).id, 1);
    EXPECT_TRUE(db.setValue(150, Var(9)));

    EmptyTable empty;
    EXPECT_EQ(thrownText([&] { empty.getValue(1); }), "no descs");
}

TEST(DatabaseValues, MissingStoredValueAndWholeTableCheck) {
    TestTable db;
    EXPECT_NO_THROW(db.validate());
    db.set("Level", Var(150)); // straight into the dictionary, past the validator
    // The check over the whole table catches what set let through: 150 is outside the 0 to 100 of
    // Level.
    EXPECT_EQ(thrownText([&] { db.validate(); }), "Not valid value:'150' for key: 'Level'");
    // The description of Gain stays, so id 20 is still found and the failure comes from the
    // missing stored value.
    db.remove("Gain");
    EXPECT_EQ(thrownText([&] { db.getValue(20); }), "no such key: Gain");
    EXPECT_EQ(thrownText([&] { db.triggerChangeAll(); }), "no such key: Gain");
}

TEST(DatabaseCopy, CopiesAnnounceOnlyChanges) {
    TestTable target("Current");
    TestTable source("User");
    Recorder rec(target);

    source.set("ConfigurationVersion", Var(13));
    // The two tables now differ in version alone. copyFrom takes the version over but neither
    // lists nor announces it.
    source.setVersion(4);
    EXPECT_TRUE(target.copyFrom(source).empty());
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(target.getVersion(), 4);

    source.setValue(300, Var(std::string("busy")));
    source.setValue(150, Var(3));
    source.setValue(10, Var(7));
    source.setVersion(13);
    // Copies the writable parameters and leaves read-only ones alone: 300 keeps "idle" although
    // the source has "busy". The version is still taken over, and the two changed ids give the
    // four signals counted below.
    EXPECT_EQ(target.copyFromReadOnly(source), (List<short>{10, 150}));
    EXPECT_TRUE(target.getValue(300) == Var(std::string("idle")));
    EXPECT_EQ(target.getVersion(), 13);
    EXPECT_EQ(rec.seen.size(), 4u);

    EXPECT_TRUE(target.copyFromList(source, {}).empty());
    target.setVersion(2);
    // Only the listed ids are considered, read-only or not. 10 is already 7 on both sides, so it
    // is not reported, and the version stays at 2.
    EXPECT_EQ(target.copyFromList(source, {300, 10}), (List<short>{300}));
    EXPECT_TRUE(target.getValue(300) == Var(std::string("busy")));
    EXPECT_EQ(target.getVersion(), 2);

    source.setValue(150, Var(4));
    // 150 is now the only parameter that differs; the version differs too, 2 against 13, but is
    // not part of the result.
    EXPECT_EQ(target.copyFrom(source), (List<short>{150}));
}

TEST(DatabaseReceive, HandleParamStoresCheckedValues) {
    TestTable db;
    Recorder rec(db);

    db.handleParam(ParameterValueRecord(150, Var(42)).toVar());
    EXPECT_TRUE(db.getValue(150) == Var(42));
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].id, Signal::PARAMETER_CHANGED);

    rec.seen.clear();
    testing::internal::CaptureStderr();
    db.handleParam(ParameterValueRecord(20, Var(3)).toVar());   // wrong type
    db.handleParam(ParameterValueRecord(10, Var(101)).toVar()); // rejected
    // setValue would throw for an unknown id; here it must not escape, since the record comes from
    // outside.
    db.handleParam(ParameterValueRecord(400, Var(1)).toVar());  // unknown id
    db.handleParam(Var(std::string("not a record")));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_TRUE(db.getValue(20) == Var(1.5f));
    EXPECT_TRUE(db.getValue(10) == Var(50));
}

TEST(DatabaseReceive, UncheckedStoreEmitsOnlyTheId) {
    TestTable db("Test", false);
    Recorder rec(db);
    // Stores an Int32 in a Float parameter: with checking off, neither type nor validator is
    // consulted, and listeners get the id without the record.
    db.handleParam(ParameterValueRecord(20, Var(3)).toVar());
    EXPECT_TRUE(db.getValue(20) == Var(3));
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].id, Signal::PARAMETER_CHANGED_ID);
    EXPECT_TRUE(rec.seen[0].value == Var(short(20)));

    // Even without checks an equal value is not announced again.
    db.handleParam(ParameterValueRecord(20, Var(3)).toVar());
    EXPECT_EQ(rec.seen.size(), 1u);
}

// A short record from a peer used to escape handleParam as a stream failure and end the
// program; it is now refused with one log line.
TEST(DatabaseReceive, ShortOrMalformedRecordIsRefused) {
    const std::vector<uint8_t> good = {0x96, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00,
                                       0x01, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00};
    std::vector<uint8_t> badType = good;
    badType[7] = 12;
    // Parsing comes before the choice between checked and unchecked storing, so both modes must
    // refuse the same records.
    for (bool validated : {true, false}) {
        TestTable db("Test", validated);
        Recorder rec(db);
        // Tries each proper prefix, from 0 to 13 bytes; the full 14 bytes would be a valid record.
        for (std::size_t n = 0; n < good.size(); ++n) {
            testing::internal::CaptureStderr();
            EXPECT_NO_THROW(db.handleParam(record({good.begin(), good.begin() + n}))) << n;
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("Database(Test): refused parameter record: truncated record"),
                      std::string::npos)
                << n << ": " << err;
        }
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(db.handleParam(record(badType)));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rec.seen.empty());
        EXPECT_TRUE(db.getValue(150) == Var(0));
    }
}

TEST(DatabaseSave, StrayKeysAreDroppedForGood) {
    const std::string path = tempPath("user.txt");
    ASSERT_FALSE(path.empty());
    {
        // The inner scope closes the file, so its content is on disk before load reads it.
        std::ofstream out(path);
        out << "{\"Count\": 8, \"Obsolete\": 1, \"ConfigurationVersion\": 13}";
    }
    TestTable db;
    db.load(path);
    // load keeps keys the table has no description for; save is what removes them, from memory as
    // well as from the file.
    EXPECT_TRUE(db.has("Obsolete"));
    db.save(path);
    EXPECT_FALSE(db.has("Obsolete"));
    const std::string text = readFile(path);
    EXPECT_EQ(text.find("Obsolete"), std::string::npos) << text;
    // Count comes from the file and the parameters it did not mention keep their starting values.
    // Keys are written in alphabetical order, with no newline after the closing brace.
    EXPECT_EQ(text, "{\n    \"ConfigurationVersion\": 13,\n    \"Count\": 8,\n    \"Gain\": 1.5,\n"
                    "    \"Level\": 50,\n    \"Name\": \"abc\",\n    \"Status\": \"idle\"\n}");
    removeTemp(path);
}

} // namespace database_test
