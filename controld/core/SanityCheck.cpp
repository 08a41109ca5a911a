/*
 * Scans the file once, keeping the latest tail for each of two zone names, and chooses between
 * them only after the loop, so a Normal line wins wherever it stands. The uptime function shares
 * no state with this.
 */
#include "SanityCheck.h"

#include <cstdio>
#include <cstring>
#include <sys/sysinfo.h>

namespace ZEZ_KAR2204 {

namespace {

constexpr const char* kNotAvailable = "Memory fragmentation details not available";
constexpr int kLineSize = 130; // one read of at most 129 characters

// Copies what follows `word` in line into text; false when line does not contain it.
bool tailAfter(const char* line, const char* word, char* text) {
    const char* at = std::strstr(line, word);
    if (at == nullptr)
        return false;
    std::snprintf(text, kLineSize, "%s", at + std::strlen(word));
    return true;
}

} // namespace

std::string fragmentationText(const std::string& buddyinfoPath) {
    std::FILE* file = std::fopen(buddyinfoPath.c_str(), "r");
    if (file == nullptr)
        return kNotAvailable;
    char line[kLineSize];
    char normal[kLineSize] = "";
    char dma[kLineSize] = "";
    while (std::fgets(line, sizeof line, file) != nullptr) {
        tailAfter(line, "Normal", normal);
        // Matches a substring, so a DMA32 line counts too and its tail begins with 32.
        tailAfter(line, "DMA", dma);
    }
    std::fclose(file);
    if (normal[0] != '\0')
        return normal;
    if (dma[0] != '\0')
        return dma;
    std::fputs("Failed to read buddyinfo\n", stderr);
    return kNotAvailable;
}

int uptimeSeconds() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    // The mask keeps the low 32 bits: 4294967301 seconds would give 5.
    return static_cast<int>(static_cast<unsigned long>(info.uptime) & 0xFFFFFFFFul);
}

} // namespace ZEZ_KAR2204
