#pragma once

// A software version packed in one u32 word:
//   bits 16-31  major * 1600 + minor * 40 + fix   (so minor and fix are 0 to 39)
//   bits  0-15  compile code: day + month * 32 + (year - 1900) * 384, month 0 (Jan) to 11
// Byte form: the word (4 bytes); no extension.
//
// VersionInfo::CurrentVersion is the running software's version (1.2.7, suffix ".1") with the
// build date of this library; it is built when the library is loaded and never changes.

#include <cstdint>
#include <ctime>
#include <string>

#include "basis/Serializeable.h"

class VersionInfo : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 138;
    static constexpr std::uint32_t ClassVersion = 1;

    static const VersionInfo CurrentVersion;

    // Word 0.
    VersionInfo() = default;
    // word = compileCode + ((major * 1600 + minor * 40 + fix) << 16). `suffix` is the text
    // beta() returns (null counts as empty); it is copied.
    VersionInfo(int major, int minor, int fix, int compileCode, const char* suffix);

    static VersionInfo fromUInt32(unsigned int word);

    // The compile code of a compiler date text "Mmm dd yyyy" (the form of __DATE__), kept in
    // 16 bits; 0 when the text does not have that form.
    static unsigned compileCodeOf(const char* dateText);

    unsigned int word() const { return mWord; }
    int majorNo() const;
    int minorNo() const;
    int fixNo() const;
    int compilingCode() const { return static_cast<int>(mWord & 0xFFFFu); }
    const char* beta() const { return mSuffix.c_str(); }
    // Local midnight of the compile date (mktime, daylight-saving flag 0).
    time_t compilingDate() const;
    // "%d.%d.%d%s" of major, minor, fix and beta(), then " (%Y-%m-%d)" of compilingDate() in
    // local time; each part is cut to 39 characters.
    std::string asText() const;

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return ClassVersion; }
    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}

private:
    std::uint32_t mWord = 0;
    std::string mSuffix = ".1";
};
