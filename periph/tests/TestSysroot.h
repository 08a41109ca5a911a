#pragma once

// One private sysroot per test process, made before any platform path is resolved (the
// resolver reads ZEL_SYSROOT once). A death-test child re-executed by GoogleTest inherits the
// parent's sysroot through PERIPH_TEST_SYSROOT and leaves its removal to the parent.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace periphtest {

class TestSysroot {
public:
    static const std::string& path() {
        static TestSysroot root;
        return root.dir;
    }

    // The resolved path of a platform path, e.g. "/dev/ads1256_0.48".
    static std::string at(const std::string& platformPath) { return path() + platformPath; }

private:
    TestSysroot() {
        const char* inherited = std::getenv("PERIPH_TEST_SYSROOT");
        if (inherited != nullptr && inherited[0] == '/') {
            dir = inherited;
        } else {
            char tmpl[] = "/tmp/zelph.XXXXXX";
            if (mkdtemp(tmpl) == nullptr)
                throw std::runtime_error("mkdtemp failed");
            dir = tmpl;
            owner = true;
            setenv("PERIPH_TEST_SYSROOT", dir.c_str(), 1);
        }
        setenv("ZEL_SYSROOT", dir.c_str(), 1);
        std::filesystem::create_directories(dir + "/dev");
        std::filesystem::create_directories(dir + "/sys/class/hwmon/hwmon0");
    }
    ~TestSysroot() {
        if (owner) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    std::string dir;
    bool owner = false;
};

} // namespace periphtest
