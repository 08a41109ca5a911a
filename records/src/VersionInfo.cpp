/*
 * Packs a version number and a build date into one 32-bit word, which is all that goes onto the
 * stream. The number sits in the high half and the date in the low half, and the accessors take
 * them apart by division and remainder. The suffix lives beside the word, so deserialize leaves it
 * unchanged.
 */
#include "records/VersionInfo.h"

#include <cstdio>
#include <cstring>

#include "Wire.h"

namespace {

constexpr int CurrentMajor = 1;
constexpr int CurrentMinor = 2;
constexpr int CurrentFix = 7;
constexpr const char* CurrentSuffix = ".1";

unsigned highHalf(std::uint32_t word) {
    return word >> 16;
}

} // namespace

// __DATE__ of this translation unit is the build date of the library.
const VersionInfo VersionInfo::CurrentVersion(CurrentMajor, CurrentMinor, CurrentFix,
                                              static_cast<int>(compileCodeOf(__DATE__)),
                                              CurrentSuffix);

// Version 1.2.7 gives 1600 + 80 + 7 = 1687 for the high half. Minor and fix must each stay below
// 40 and compileCode within 16 bits, or they carry into the neighbouring field.
VersionInfo::VersionInfo(int major, int minor, int fix, int compileCode, const char* suffix)
    : mWord(static_cast<std::uint32_t>(compileCode) +
            (static_cast<std::uint32_t>(major * 1600 + minor * 40 + fix) << 16)),
      mSuffix(suffix ? suffix : "") {}

VersionInfo VersionInfo::fromUInt32(unsigned int word) {
    VersionInfo v;
    v.mWord = word;
    return v;
}

unsigned VersionInfo::compileCodeOf(const char* dateText) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char name[4] = {};
    int day = 0;
    int year = 0;
    if (!dateText || std::sscanf(dateText, "%3s %d %d", name, &day, &year) != 3)
        return 0;
    const char* at = std::strstr(months, name);
    // The offset must be a multiple of 3, which refuses matches across two names, such as "anF" at
    // offset 1.
    if (!at || std::strlen(name) != 3 || (at - months) % 3 != 0)
        return 0;
    unsigned month = static_cast<unsigned>(at - months) / 3;
    // For "Mar 5 2024" the month is 2, which gives 5 + 64 + 124 * 384 = 47685.
    return static_cast<unsigned>(day + month * 32 + (year - 1900) * 384) & 0xFFFFu;
}

int VersionInfo::majorNo() const {
    return static_cast<int>(highHalf(mWord) / 1600);
}
int VersionInfo::minorNo() const {
    return static_cast<int>((highHalf(mWord) % 1600) / 40);
}
int VersionInfo::fixNo() const {
    return static_cast<int>(highHalf(mWord) % 40);
}

// Undoes compileCodeOf, where a year takes 12 * 32 = 384 codes: 47685 yields day 5, month 2 and
// year 124. The result is local midnight of that day.
time_t VersionInfo::compilingDate() const {
    unsigned code = static_cast<unsigned>(compilingCode());
    tm t{};
    t.tm_mday = static_cast<int>(code % 32);
    t.tm_mon = static_cast<int>((code / 32) % 12);
    t.tm_year = static_cast<int>(code / 384);
    t.tm_isdst = 0;
    return mktime(&t);
}

std::string VersionInfo::asText() const {
    char number[40];
    std::snprintf(number, sizeof number, "%d.%d.%d%s", majorNo(), minorNo(), fixNo(), beta());
    char date[40] = {};
    time_t when = compilingDate();
    tm local{};
    // mktime took the date as local time, so it must be converted back as local time too; UTC
    // could show a neighbouring day.
    if (localtime_r(&when, &local))
        std::strftime(date, sizeof date, " (%Y-%m-%d)", &local);
    return std::string(number) + date;
}

void VersionInfo::serialize(std::ostream& os) const {
    recwire::putU32(os, mWord);
}

void VersionInfo::deserialize(std::istream& is) {
    mWord = recwire::getU32(is);
}
