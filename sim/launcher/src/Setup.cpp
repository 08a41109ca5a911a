#include "simlauncher/Setup.h"

#include <crypt.h>
#include <cstdlib>

namespace sim {

namespace {

bool parseMs(const std::string& text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 24L * 3600 * 1000)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

std::string launchUsage() {
    return "usage: zelsim [--sampling-ms MS] [--settling-ms MS] [--step-ms MS] [--no-autostart]\n"
           "              [--without PROGRAM]...\n"
           "       zelsim ctl --root SYSROOT COMMAND...   (zelsim ctl --root SYSROOT help)\n";
}

LaunchOptions parseLaunchOptions(const std::vector<std::string>& args) {
    LaunchOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--no-autostart") {
            o.autoStart = false;
        } else if (a == "--without" && hasValue) {
            o.without.push_back(args[++i]);
        } else if ((a == "--sampling-ms" || a == "--settling-ms" || a == "--step-ms") && hasValue) {
            int& target = a == "--sampling-ms"   ? o.samplingMs
                          : a == "--settling-ms" ? o.settlingMs
                                                 : o.stepMs;
            if (!parseMs(args[++i], target)) {
                o.error = a + " takes a number of milliseconds, not '" + args[i] + "'";
                return o;
            }
        } else {
            o.error = "unknown option '" + a + "'";
            return o;
        }
    }
    return o;
}

std::string demoSettings(const LaunchOptions& o) {
    std::string s = "{\n";
    s += "    \"AutoStartEnabled\": " + std::string(o.autoStart ? "true" : "false") + ",\n";
    for (int p = 1; p <= 4; ++p)
        s += "    \"InfoTPA" + std::to_string(p) + "Enable\": true,\n";
    s += "    \"SamplingTime\": " + std::to_string(o.samplingMs) + ",\n";
    s += "    \"SettlingTime\": " + std::to_string(o.settlingMs) + ",\n";
    s += "    \"ConfigurationVersion\": 13\n}\n";
    return s;
}

std::string demoShadow(const std::string& password) {
    std::string out;
    for (const char* user : {"root", "service"}) {
        crypt_data data{};
        const std::string salt = std::string("$6$zelsim") + user + "$";
        const char* hash = crypt_r(password.c_str(), salt.c_str(), &data);
        out += std::string(user) + ":" + (hash != nullptr && hash[0] != '*' ? hash : "!") +
               ":19000:0:99999:7:::\n";
    }
    return out;
}

const std::vector<ProgramEntry>& programTable() {
    static const std::vector<ProgramEntry> table = {
        {"controld", "controld/controld"}, {"sigprocd", "sigprocd/sigprocd"},
        {"modbusd", "modbusd/modbusd"},    {"cmdrunner", "tools/cmdrunner/cmdrunner"},
        {"paneld", "paneld/paneld"},
    };
    return table;
}

std::map<std::string, std::string> programEnvironment(const std::string& root) {
    return {
        {"ZEL_SYSROOT", root},
        {"ZEL_SETTINGS_DIR", root + "/settings"},
        {"ZEL_DATA_DIR", root + "/data"},
        {"ZEL_FACTORY_DIR", root + "/factory"},
        {"ZEL_DATA_BACKUP_DIR", root + "/backup"},
    };
}

} // namespace sim
