/*
 * Looks up a user's password hash, with getspnam on the running system or, when a system root is
 * set, by scanning the shadow file found through it. If no entry is found, it returns false and
 * leaves hash unchanged.
 */
#include "toolbox/Shadow.h"

#include "basis/SysPath.h"

#include <cstdio>
#include <mutex>
#include <shadow.h>

bool ZELShadowHash(const std::string& user, std::string& hash) {
    if (user.empty())
        return false;
    if (ZELSysRoot().empty()) {
        // getspnam keeps its result in static storage.
        static std::mutex lock;
        // Held until the hash has been copied, because another lookup would overwrite the entry.
        std::lock_guard<std::mutex> guard(lock);
        const spwd* entry = getspnam(user.c_str());
        if (entry == nullptr || entry->sp_pwdp == nullptr)
            return false;
        hash = entry->sp_pwdp;
        return true;
    }
    FILE* file = std::fopen(ZELSystemPath("/etc/shadow").c_str(), "re");
    if (file == nullptr)
        return false;
    bool found = false;
    spwd entry{};
    char buffer[4096];
    spwd* result = nullptr;
    while (!found && fgetspent_r(file, &entry, buffer, sizeof buffer, &result) == 0 &&
           result != nullptr) {
        if (result->sp_namp != nullptr && user == result->sp_namp) {
            hash = result->sp_pwdp != nullptr ? result->sp_pwdp : "";
            found = true;
        }
    }
    std::fclose(file);
    return found;
}
