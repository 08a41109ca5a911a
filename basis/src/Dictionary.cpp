#include "basis/Dictionary.h"

#include "basis/FileSystem.h"
#include "basis/Log.h"

#include <jansson.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace {

struct JsonText {
    char* text;
    ~JsonText() { std::free(text); }
};

std::shared_ptr<json_t> adopt(json_t* object) {
    return std::shared_ptr<json_t>(object, [](json_t* o) { json_decref(o); });
}

std::string directoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Replaces the file at path by one holding exactly `size` bytes of `data`: a temporary file in
// the same directory is written, synced and renamed over the old one, then the directory is
// synced so that the new name reaches the medium too. A crash at any point leaves either the
// old file or the new one under path. A stray temporary file may remain after a crash; it
// never carries the settings file's name. Throws "dump file" (after one log line naming the
// failed step) and leaves the old file in place on every failure.
void replaceFile(const std::string& path, const char* data, std::size_t size) {
    if (path.empty()) {
        ZELLogMsg(LogToStderr, "Dictionary: no file to save to");
        throw std::logic_error("dump file");
    }
    static std::atomic<unsigned> sequence{0};
    const std::string temporary =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1));

    // Mode 0666 before the umask, as the settings files always had.
    int fd = ZELFile::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        ZELLogMsg(LogToStderr, "Dictionary: cannot create %s: %s", temporary.c_str(),
                  std::strerror(errno));
        throw std::logic_error("dump file");
    }
    const char* failedStep = nullptr;
    if (!ZELFile::writeAll(fd, data, size)) {
        failedStep = "write";
    } else if (ZELFile::fsync(fd) != 0) {
        failedStep = "sync";
    }
    int savedErrno = errno;
    if (::close(fd) != 0 && failedStep == nullptr) {
        failedStep = "close";
        savedErrno = errno;
    }
    if (failedStep == nullptr && ZELFile::rename(temporary.c_str(), path.c_str()) != 0) {
        failedStep = "rename";
        savedErrno = errno;
    }
    if (failedStep != nullptr) {
        ZELFile::unlink(temporary.c_str());
        ZELLogMsg(LogToStderr, "Dictionary: %s of %s failed: %s", failedStep, path.c_str(),
                  std::strerror(savedErrno));
        throw std::logic_error("dump file");
    }

    const std::string directory = directoryOf(path);
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        ZELLogMsg(LogToStderr, "Dictionary: cannot open directory %s to sync %s: %s",
                  directory.c_str(), path.c_str(), std::strerror(errno));
        throw std::logic_error("dump file");
    }
    // Some file systems cannot sync a directory (EINVAL); their renames need no sync.
    if (ZELFile::fsync(dirFd) != 0 && errno != EINVAL) {
        savedErrno = errno;
        ::close(dirFd);
        ZELLogMsg(LogToStderr, "Dictionary: sync of directory %s failed: %s", directory.c_str(),
                  std::strerror(savedErrno));
        throw std::logic_error("dump file");
    }
    ::close(dirFd);
}

// A real of a file lies in float range (JSON has no NaN or infinity). One beyond it would load
// as an infinity that no later save can write.
bool realFitsFloat(double value) {
    return std::fabs(value) <= static_cast<double>(FLT_MAX);
}

} // namespace

Dictionary::Dictionary() : mVersion(0) {}

Dictionary::~Dictionary() = default;

bool Dictionary::set(std::string key, const Var& value) {
    MutexLocker locker(mLock);
    if (key == VersionKey) {
        mVersion = value.toInt32Type();
    }
    auto found = mEntries.find(key);
    if (found == mEntries.end()) {
        mEntries.emplace(std::move(key), value);
        return true;
    }
    // Same type first: comparing values of different types is reported as a misuse.
    if (found->second.type == value.type && found->second == value) {
        return false;
    }
    found->second = value;
    return true;
}

Var Dictionary::get(std::string key) const {
    MutexLocker locker(mLock);
    auto found = mEntries.find(key);
    if (found == mEntries.end()) {
        throw std::logic_error("no such key: " + key);
    }
    return found->second;
}

bool Dictionary::has(std::string key) const {
    MutexLocker locker(mLock);
    return mEntries.count(key) != 0;
}

void Dictionary::remove(std::string key) {
    MutexLocker locker(mLock);
    mEntries.erase(key);
}

void Dictionary::clear() {
    MutexLocker locker(mLock);
    mEntries.clear();
}

std::vector<std::string> Dictionary::keys() const {
    MutexLocker locker(mLock);
    std::vector<std::string> result;
    result.reserve(mEntries.size());
    for (const auto& entry : mEntries) {
        result.push_back(entry.first);
    }
    return result;
}

int Dictionary::getVersion() const {
    return mVersion;
}

void Dictionary::setVersion(int version) {
    mVersion = version;
}

void Dictionary::SetFile(std::string path) {
    mFile = std::move(path);
}

std::string Dictionary::GetFile() const {
    return mFile;
}

void Dictionary::load(std::string path) {
    json_error_t error;
    json_t* root = json_load_file(path.c_str(), 0, &error);
    if (root == nullptr) {
        throw std::logic_error(error.text);
    }
    constructDB(adopt(root));
}

void Dictionary::fromString(const std::string& text) {
    MutexLocker locker(mLock);
    json_error_t error;
    json_t* root = json_loads(text.c_str(), 0, &error);
    if (root == nullptr) {
        throw std::logic_error(error.text);
    }
    std::shared_ptr<json_t> owner = adopt(root);
    mergeLocked(owner.get());
}

void Dictionary::constructDB(std::shared_ptr<json_t> root) {
    MutexLocker locker(mLock);
    mergeLocked(root.get());
}

void Dictionary::mergeLocked(json_t* root) {
    mEntries.erase(VersionKey);
    if (!json_is_object(root)) {
        throw std::logic_error("root is not an object");
    }
    const char* key;
    json_t* value;
    json_object_foreach(root, key, value) {
        add_map(key, value);
    }
    auto version = mEntries.find(VersionKey);
    // A version beyond Int32 names no version: 0, as for a file without one.
    mVersion = version == mEntries.end() || version->second.type == Var::Int64Type
                   ? 0
                   : version->second.toInt32Type();
}

void Dictionary::add_map(std::string key, json_t* value) {
    Var stored;
    switch (json_typeof(value)) {
    case JSON_INTEGER: {
        // Int32 where it fits; a number beyond it is kept whole as Int64, never cut to its low
        // 32 bits, so that whoever checks it sees the number the file holds.
        const json_int_t integer = json_integer_value(value);
        if (integer >= std::numeric_limits<std::int32_t>::min() &&
            integer <= std::numeric_limits<std::int32_t>::max())
            stored = Var(static_cast<int>(integer));
        else
            stored = Var(static_cast<long>(integer));
        break;
    }
    case JSON_REAL: {
        const double real = json_real_value(value);
        if (!realFitsFloat(real)) {
            // Refused for this key alone: the key keeps the value it had before the load.
            ZELLogMsg(LogToStderr, "Dictionary: %s = %g lies outside the float range, refused",
                      key.c_str(), real);
            return;
        }
        stored = Var(static_cast<float>(real));
        break;
    }
    case JSON_TRUE:
        stored = Var(true);
        break;
    case JSON_FALSE:
        stored = Var(false);
        break;
    case JSON_STRING:
        stored = Var(std::string(json_string_value(value), json_string_length(value)));
        break;
    case JSON_NULL:
        throw std::logic_error("JSON_NULL: TODO");
    case JSON_ARRAY:
        throw std::logic_error("JSON_ARRAY: TODO");
    case JSON_OBJECT:
        throw std::logic_error("JSON_OBJECT: obj inside obj");
    default:
        throw std::logic_error("no coversion implemented");
    }
    mEntries.insert_or_assign(std::move(key), stored);
}

void Dictionary::add_json(json_t* object, const char* key, const Var& value) {
    json_t* member = nullptr;
    const char* refusal = nullptr;
    switch (value.type) {
    case Var::Int32Type:
        member = json_integer(value.toInt32Type());
        refusal = "set new int";
        break;
    case Var::FloatType:
        member = json_real(static_cast<double>(value.toFloatType()));
        refusal = "set new float";
        break;
    case Var::DoubleType:
        member = json_real(value.toDoubleType());
        refusal = "set new double";
        break;
    case Var::BoolType:
        member = json_boolean(value.toBoolType());
        refusal = "set new bool";
        break;
    case Var::StringType:
        member = json_string(value.toStringType().c_str());
        refusal = "set new string";
        break;
    default:
        throw std::logic_error("no coversion implemented");
    }
    // json_real refuses NaN and infinities, json_string text that is not UTF-8, and
    // json_object_set_new a key that is not UTF-8 (it releases the member then).
    if (member == nullptr || json_object_set_new(object, key, member) != 0) {
        throw std::logic_error(refusal);
    }
}

std::shared_ptr<json_t> Dictionary::constructRoot() const {
    MutexLocker locker(mLock);
    std::shared_ptr<json_t> root = adopt(json_object());
    if (!root) {
        throw std::logic_error("dump file");
    }
    for (const auto& entry : mEntries) {
        add_json(root.get(), entry.first.c_str(), entry.second);
    }
    return root;
}

void Dictionary::SaveToFile(const std::string& path) const {
    std::shared_ptr<json_t> root = constructRoot();
    JsonText text{json_dumps(root.get(), JSON_INDENT(4))};
    if (text.text == nullptr) {
        throw std::logic_error("dump file");
    }
    replaceFile(path, text.text, std::strlen(text.text));
}

void Dictionary::save() const {
    SaveToFile(mFile);
}

std::string Dictionary::toString() const {
    std::shared_ptr<json_t> root = constructRoot();
    JsonText text{json_dumps(root.get(), 0)};
    if (text.text == nullptr) {
        throw std::logic_error("dump file");
    }
    return text.text;
}
