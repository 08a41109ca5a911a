#include "basis/SysPath.h"

#include <cstdlib>

namespace {

std::string readSysRoot() {
    const char* root = std::getenv("ZEL_SYSROOT");
    if (root == nullptr || root[0] != '/')
        return {};
    std::string r(root);
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (r == "/")
        return {};
    return r;
}

} // namespace

const std::string& ZELSysRoot() {
    static const std::string root = readSysRoot();
    return root;
}

std::string ZELSystemPath(std::string_view path) {
    const std::string& root = ZELSysRoot();
    if (root.empty() || path.empty() || path.front() != '/')
        return std::string(path);
    std::string out;
    out.reserve(root.size() + path.size());
    out.append(root);
    out.append(path);
    return out;
}
