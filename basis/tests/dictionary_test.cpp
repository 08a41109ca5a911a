/*
 * Checks Dictionary from the outside: the JSON it writes, what it accepts back, its entry and
 * version rules, and saving under kills and threads. The file tests work in a TempDir, put a file
 * there, and compare raw bytes, loaded values or the text of the std::logic_error that thrownText
 * catches. Error texts are compared whole in nearly every case, so rewording a message in
 * Dictionary breaks tests here. The crash test depends on a static initializer: the test program
 * starts itself again, and that child saves in a loop, reporting over a pipe, until the parent
 * kills it.
 */
#include "basis/Dictionary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace dictionary_test {

namespace {

// A fresh directory under /tmp per test, removed with its files afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal. The result points into this local array, hence the copy into path.
        char pattern[] = "/tmp/zdict.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = made;
    }
    ~TempDir() {
        // rmdir succeeds only on an empty directory, so the files go first. unlink does not remove
        // directories: a test that creates a subdirectory would leave both behind.
        for (const std::string& name : files()) {
            ::unlink((path + "/" + name).c_str());
        }
        ::rmdir(path.c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Names come in readdir order, which is unspecified. Comparing the result with a vector is
    // therefore sound only while one file is expected; sort it before comparing more. A directory
    // that cannot be opened gives an empty list.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
        }
        return names;
    }

    std::string path;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a missing file
// shows up as a mismatch with the expected text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is closed by its destructor on return, so the bytes are in the file before the caller
// loads it. Write errors are not reported.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Checks type and text at once: only std::logic_error is turned into text, and another exception
// type passes through and fails the test. When the action succeeds, the fixed text at the end
// differs from the expected message, so the comparison fails readably.
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace

TEST(DictionaryFile, BytesOfSavedDictionaries) {
    struct Case {
        const char* what;
        std::function<void(Dictionary&)> fill;
        const char* bytes;
    };
    // The nearest float to 0.1 is 0.100000001490116..., and widening to double keeps that value.
    // With 17 significant digits it prints as 0.10000000149011612, not as 0.1.
    const std::vector<Case> cases = {
        {"empty", [](Dictionary&) {}, "{}"},
        {"version key only", [](Dictionary& d) { d.set("ConfigurationVersion", Var(13)); },
         "{\n    \"ConfigurationVersion\": 13\n}"},
        {"float 0.1 widened to double, 17 digits", [](Dictionary& d) { d.set("Gain", Var(0.1f)); },
         "{\n    \"Gain\": 0.10000000149011612\n}"},
        {"every writable type, ascending key order",
         [](Dictionary& d) {
             // Set from e down to a, so the ascending output cannot come from insertion order.
             d.set("e", Var(std::string("a\"b")));
             d.set("d", Var(true));
             d.set("c", Var(0.5));
             d.set("b", Var(1.0f));
             d.set("a", Var(-5));
         },
         "{\n    \"a\": -5,\n    \"b\": 1.0,\n    \"c\": 0.5,\n    \"d\": true,\n"
         "    \"e\": \"a\\\"b\"\n}"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Dictionary d;
        c.fill(d);
        // The cases share one file name, so from the second case on the save also has to replace
        // an existing file completely.
        const std::string path = dir.file("set.txt");
        d.SaveToFile(path);
        EXPECT_EQ(readFile(path), c.bytes) << c.what;
    }
    // Nothing but the settings file is left in the directory.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"set.txt"});
}

TEST(DictionaryFile, OneLineText) {
    Dictionary d;
    // This form has no line breaks or indent, unlike the file form, which puts each entry on its
    // own line after four blanks.
    EXPECT_EQ(d.toString(), "{}");
    d.set("b", Var(false));
    d.set("a", Var(7));
    EXPECT_EQ(d.toString(), "{\"a\": 7, \"b\": false}");
}

TEST(DictionaryFile, SaveThatCannotBuildLeavesTheFileUnchanged) {
    struct Case {
        const char* what;
        std::string key;
        Var value;
        // Compared letter for letter, including the spelling "coversion" that the library throws.
        const char* error;
    };
    // NaN and infinity have no JSON number form, and the byte 0xFF never occurs in UTF-8. The
    // message names the type of the value even when the key is at fault: the bad key with an Int32
    // value gives "set new int".
    const std::vector<Case> cases = {
        {"NaN float", "Gain", Var(std::nanf("")), "set new float"},
        {"infinite double", "Gain", Var(HUGE_VAL), "set new double"},
        {"text not UTF-8", "Name", Var(std::string("\xff")), "set new string"},
        {"key not UTF-8", std::string("\xff"), Var(1), "set new int"},
        {"Int16 has no JSON form", "Small", Var(short(1)), "no coversion implemented"},
        {"Int64 has no JSON form", "Big", Var(1L), "no coversion implemented"},
    };
    TempDir dir;
    const std::string path = dir.file("current.txt");
    for (const Case& c : cases) {
        Dictionary d;
        d.set("Count", Var(3));
        // A good save comes first, so there is a file that the refused save could damage.
        d.SaveToFile(path);
        const std::string before = readFile(path);

        // set accepts the value; the refusal comes only when the JSON is built. That is why saving
        // and toString throw the same text, and why the save must build its text before it touches
        // the file.
        d.set(c.key, c.value);
        EXPECT_EQ(thrownText([&] { d.SaveToFile(path); }), c.error) << c.what;
        EXPECT_EQ(thrownText([&] { d.toString(); }), c.error) << c.what;
        EXPECT_EQ(readFile(path), before) << c.what;
    }
    // A refused save leaves no temporary file behind either.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"current.txt"});
}

TEST(DictionaryFile, FailedWriteThrowsAndKeepsTheOldFile) {
    TempDir dir;
    Dictionary d;
    d.set("Count", Var(3));
    // The directory "missing" does not exist, so no file can be created at this path.
    EXPECT_EQ(thrownText([&] { d.SaveToFile(dir.file("missing/current.txt")); }), "dump file");
    EXPECT_EQ(thrownText([&] { d.save(); }), "dump file"); // no file registered

    // save() has no path argument and writes to the file registered here. The same call threw two
    // lines earlier, when none was registered.
    d.SetFile(dir.file("current.txt"));
    EXPECT_EQ(d.GetFile(), dir.file("current.txt"));
    d.save();
    EXPECT_EQ(readFile(dir.file("current.txt")), "{\n    \"Count\": 3\n}");
}

TEST(DictionaryFile, SavedValuesLoadBackAsTheirJsonKinds) {
    TempDir dir;
    const std::string path = dir.file("set.txt");
    Dictionary out;
    // 1.0f is written as 1.0; the decimal point is what makes it load as a real again, while -7
    // without one loads as Int32.
    out.set("f", Var(1.0f));
    out.set("d", Var(0.5));
    out.set("i", Var(-7));
    out.set("b", Var(true));
    out.set("s", Var(std::string("text")));
    out.SaveToFile(path);

    Dictionary in;
    in.load(path);
    EXPECT_EQ(in.keys(), (std::vector<std::string>{"b", "d", "f", "i", "s"}));
    EXPECT_EQ(in.get("f").type, Var::FloatType);
    EXPECT_EQ(in.get("f").toFloatType(), 1.0f);
    EXPECT_EQ(in.get("d").type, Var::FloatType); // a double comes back as a float
    // 0.5 is exact in both float and double, so plain equality holds. A value such as 0.1 would be
    // rounded on the way to float.
    EXPECT_EQ(in.get("d").toFloatType(), 0.5f);
    EXPECT_TRUE(in.get("i") == Var(-7));
    EXPECT_TRUE(in.get("b") == Var(true));
    EXPECT_TRUE(in.get("s") == Var(std::string("text")));
}

TEST(DictionaryLoad, MembersAndRefusals) {
    struct Case {
        const char* what;
        const char* text;
        const char* error; // null: loads
    };
    // The texts show two stages. A scalar root, empty text or cut-off text already fails in the
    // parser; an array root or a null, array or object member parses well and is refused
    // afterwards.
    const std::vector<Case> cases = {
        {"u32 beyond Int32", "{\"u\": 4294967295}", nullptr},
        {"null member", "{\"a\": 1, \"n\": null}", "JSON_NULL: TODO"},
        {"array member", "{\"a\": 1, \"n\": [1]}", "JSON_ARRAY: TODO"},
        {"nested object", "{\"a\": 1, \"n\": {\"x\": 1}}", "JSON_OBJECT: obj inside obj"},
        {"array root", "[1, 2]", "root is not an object"},
        {"scalar root", "5", "'[' or '{' expected near '5'"},
        {"empty text", "", "'[' or '{' expected near end of file"},
        {"cut off", "{\"a\": 1", "'}' expected near end of file"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file("in.txt");
        writeFile(path, c.text);
        Dictionary d;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(d.load(path)) << c.what;
        } else {
            EXPECT_EQ(thrownText([&] { d.load(path); }), c.error) << c.what;
        }
        // The same text goes through fromString as well, into a fresh Dictionary, so file and
        // string loading must agree in result and message.
        Dictionary s;
        if (c.error == nullptr) {
            EXPECT_NO_THROW(s.fromString(c.text)) << c.what;
        } else {
            EXPECT_EQ(thrownText([&] { s.fromString(c.text); }), c.error) << c.what;
        }
    }

    Dictionary d;
    d.fromString("{\"u\": 4294967295, \"r\": 2.5, \"t\": true, \"s\": \"x\"}");
    // Written for a real fault: an integer beyond Int32 was cut to its low 32 bits (so
    // 4294967295 read as -1), and a checked range then saw a number the file did not hold.
    EXPECT_EQ(d.get("u").type, Var::Int64Type);
    EXPECT_EQ(d.get("u").toInt64Type(), 4294967295L);
    Dictionary edges;
    // The two limits of Int32 stay Int32, and 2147483648, one above the upper limit, becomes
    // Int64. The version 4294967309 is 2^32 + 13.
    edges.fromString("{\"lo\": -2147483648, \"hi\": 2147483647, \"over\": 2147483648, "
                     "\"ConfigurationVersion\": 4294967309}");
    EXPECT_TRUE(edges.get("lo") == Var(INT32_MIN));
    EXPECT_TRUE(edges.get("hi") == Var(INT32_MAX));
    EXPECT_TRUE(edges.get("over") == Var(2147483648L));
    // A version beyond Int32 names none; cut to 32 bits it would have read as 13.
    EXPECT_EQ(edges.getVersion(), 0);
    EXPECT_TRUE(d.get("r") == Var(2.5f));
    EXPECT_TRUE(d.get("t") == Var(true));
    EXPECT_TRUE(d.get("s") == Var(std::string("x")));
}

// Written for a real fault: 1e300 loaded as infinity, and every later save of the set threw,
// so no change of that set was kept again.
TEST(DictionaryLoad, RealOutsideFloatRangeIsRefusedForItsKeyAlone) {
    TempDir dir;
    const std::string path = dir.file("set.txt");
    // The largest float is about 3.4e38, so 1e300 and -1e300 cannot be held. 1e-300 lies far below
    // the smallest float and rounds to 0.
    writeFile(path, "{\"Gain\": 1e300, \"Offset\": -1e300, \"Tiny\": 1e-300, \"Other\": 2.5}");
    Dictionary d;
    // Values set beforehand show what a refused member does: the entry in memory stays as it was,
    // the load does not throw, and the other members are still merged.
    d.set("Gain", Var(1.5f));
    d.set("Offset", Var(-4.0f));
    d.load(path);
    EXPECT_TRUE(d.get("Gain") == Var(1.5f));
    EXPECT_TRUE(d.get("Offset") == Var(-4.0f));
    EXPECT_TRUE(d.get("Tiny") == Var(0.0f)); // an underflow is a value: 0
    EXPECT_TRUE(d.get("Other") == Var(2.5f));

    // Infinity has no JSON form, so this save works only because the load stored none. It also
    // replaces the 1e300 in the file with the kept 1.5.
    EXPECT_NO_THROW(d.SaveToFile(path));
    Dictionary again;
    again.load(path);
    EXPECT_TRUE(again.get("Gain") == Var(1.5f));
    EXPECT_TRUE(again.get("Other") == Var(2.5f));
}

TEST(DictionaryLoad, MissingFileThrowsTheLibraryText) {
    TempDir dir;
    Dictionary d;
    d.set("keep", Var(1));
    const std::string text = thrownText([&] { d.load(dir.file("none.txt")); });
    EXPECT_NE(text.find("unable to open"), std::string::npos) << text;
    // The failure comes before the merge, so the earlier entry is still there.
    EXPECT_EQ(d.keys(), std::vector<std::string>{"keep"});
}

TEST(DictionaryLoad, MergesAndTakesTheFilesVersion) {
    Dictionary d;
    // Gives the load something to drop: a text without a version must reset both the entry and the
    // number, not leave 7 standing for content it no longer describes.
    d.set("ConfigurationVersion", Var(7));
    d.set("old", Var(1));
    d.set("a", Var(1));

    d.fromString("{\"a\": 2, \"b\": 3}");
    EXPECT_EQ(d.getVersion(), 0); // the file has no version
    EXPECT_FALSE(d.has("ConfigurationVersion"));
    EXPECT_TRUE(d.get("old") == Var(1)); // not named by the file: kept
    EXPECT_TRUE(d.get("a") == Var(2));
    EXPECT_TRUE(d.get("b") == Var(3));

    // The last value is deliberately the smaller one, which tells "last wins" apart from "highest
    // wins".
    d.fromString("{\"ConfigurationVersion\": 13, \"ConfigurationVersion\": 12}");
    EXPECT_EQ(d.getVersion(), 12); // duplicate members: the last one wins
    EXPECT_TRUE(d.get("ConfigurationVersion") == Var(12));
}

TEST(DictionaryLoad, RefusedMemberStopsTheMerge) {
    Dictionary d;
    d.set("ConfigurationVersion", Var(9));
    d.set("zzz", Var(0));
    // Members are merged in text order: a is stored, n throws, and zzz is not reached. Nothing is
    // rolled back.
    EXPECT_EQ(thrownText([&] { d.fromString("{\"a\": 1, \"n\": null, \"zzz\": 5}"); }),
              "JSON_NULL: TODO");
    EXPECT_TRUE(d.get("a") == Var(1));   // before the refused member: merged
    EXPECT_TRUE(d.get("zzz") == Var(0)); // after it: not merged
    // The version entry is already removed when the merge stops, but the number is not yet
    // replaced. After a refused load the two can therefore disagree: no entry, yet getVersion()
    // still gives 9.
    EXPECT_FALSE(d.has("ConfigurationVersion"));
    EXPECT_EQ(d.getVersion(), 9);

    // A parse error touches nothing.
    EXPECT_THROW(d.fromString("{\"zzz\": "), std::logic_error);
    EXPECT_TRUE(d.get("zzz") == Var(0));
}

TEST(DictionaryEntries, SetGetRemoveAndTheVersionKey) {
    Dictionary d;
    EXPECT_TRUE(d.keys().empty());
    // set returns whether the stored entry changed, and a difference in type alone counts as a
    // change.
    EXPECT_TRUE(d.set("k", Var(5)));
    EXPECT_FALSE(d.set("k", Var(5)));   // equal, same type
    EXPECT_TRUE(d.set("k", Var(5.0f))); // same number, other type: replaced
    EXPECT_EQ(d.get("k").type, Var::FloatType);
    EXPECT_TRUE(d.set("k", Var(6.0f)));

    EXPECT_EQ(thrownText([&] { d.get("absent"); }), "no such key: absent");
    EXPECT_FALSE(d.has("absent"));

    EXPECT_EQ(d.getVersion(), 0);
    EXPECT_TRUE(d.set("ConfigurationVersion", Var(3)));
    EXPECT_EQ(d.getVersion(), 3);
    // The version number is kept apart from the entry, so removing the entry does not reset it;
    // clear() further down leaves it alone too.
    d.remove("ConfigurationVersion");
    EXPECT_EQ(d.getVersion(), 3);
    // The number is converted from the text, while the entry itself stays a string.
    d.set("ConfigurationVersion", Var(std::string("11")));
    EXPECT_EQ(d.getVersion(), 11);
    // No Float => Int32 conversion: nothing is stored, the version stays.
    EXPECT_THROW(d.set("ConfigurationVersion", Var(4.0f)), std::logic_error);
    EXPECT_EQ(d.getVersion(), 11);
    EXPECT_TRUE(d.get("ConfigurationVersion") == Var(std::string("11")));

    d.set("B", Var(1));
    d.set("a", Var(1));
    // Keys sort by character code, so the capitals B and C come before a and k.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"B", "ConfigurationVersion", "a", "k"}));
    // Removing an absent key is not an error.
    d.remove("nothing");
    d.clear();
    EXPECT_TRUE(d.keys().empty());
    EXPECT_EQ(d.getVersion(), 11);
}

// The crash test's child: started as this same program with ZEL_TEST_SAVE_LOOP naming the
// file, it saves two alternating contents forever and writes one byte to the descriptor in
// ZEL_TEST_SAVE_LOOP_FD after each save. It runs before the test runner starts and never
// returns to it.
namespace {

// Makes the file large, so that a kill has a good chance of landing inside a save. The version and
// tail entries come on top, giving the 3002 keys the parent expects.
constexpr int LoopEntries = 3000;

// Leaves the process only through _exit or a signal, so no exit handlers or static destructors of
// the test program run in the child. Code 2 means an exception, code 3 a failed progress write.
[[noreturn]] void runSaveLoop(const char* path, int progressFd) {
    try {
        Dictionary d;
        for (int i = 0; i < LoopEntries; ++i) {
            d.set("key" + std::to_string(i), Var(i));
        }
        for (int n = 0;; ++n) {
            // Odd saves carry a long tail, even ones a short one: a file mixing two saves
            // cannot pass the check.
            d.set("ConfigurationVersion", Var(n));
            d.set("tail", Var(std::string(n % 2 ? 20000 : 1, 'x')));
            d.SaveToFile(path);
            // Sent only after SaveToFile has returned, so each byte the parent reads stands for
            // one finished save. Once the parent is gone the pipe has no reader, and this write
            // ends the child.
            if (::write(progressFd, "s", 1) != 1) {
                ::_exit(3);
            }
        }
    } catch (...) {
        ::_exit(2);
    }
}

// Exists for its initializer, which runs before main and so diverts the child before the test
// runner starts. In a normal run the variables are unset and it just yields false.
const bool saveLoopChild = [] {
    const char* path = std::getenv("ZEL_TEST_SAVE_LOOP");
    const char* fd = std::getenv("ZEL_TEST_SAVE_LOOP_FD");
    if (path != nullptr && fd != nullptr) {
        runSaveLoop(path, std::atoi(fd));
    }
    return false;
}();

} // namespace

// A save cut off by a crash must leave the old or the new file, never part of one.
TEST(DictionarySave, KilledWhileSavingLeavesAWholeFile) {
    TempDir dir;
    const std::string path = dir.file("current.txt");
    // The directory outlives the rounds, so from the second round on the child starts by replacing
    // the file that the killed child before it left.
    for (int round = 0; round < 6; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // Strings and arrays are built before the fork. After it the child calls only close,
        // execve and _exit, which are allowed even if another thread held a lock, for example in
        // the allocator, at the moment of the fork.
        std::string pathVar = "ZEL_TEST_SAVE_LOOP=" + path;
        std::string fdVar = "ZEL_TEST_SAVE_LOOP_FD=" + std::to_string(pipeFds[1]);
        char* childEnv[] = {pathVar.data(), fdVar.data(), nullptr};
        // Linux resolves this link to the running program, so the child is this same test binary
        // whatever its path or working directory.
        char exe[] = "/proc/self/exe";
        char* childArgs[] = {exe, nullptr};
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            ::execve(exe, childArgs, childEnv);
            ::_exit(4);
        }
        ::close(pipeFds[1]);

        // Let the child complete a few saves (more each round), then kill it in the middle of
        // the next one.
        const int wanted = 2 + round * 3;
        // wanted runs through 2, 5, 8, 11, 14 and 17. seen counts bytes, and one read may deliver
        // several when saves were quicker than the parent.
        int seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen < wanted && std::chrono::steady_clock::now() < deadline) {
            // The wait is cut into steps of one second so that the deadline is checked again even
            // if a stuck child sends nothing.
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) {
                char buf[64];
                ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
                // End of file is reported only once no write end is open, which is why the parent
                // closes its own copy after the fork.
                if (n <= 0) {
                    break; // the child ended
                }
                seen += static_cast<int>(n);
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pipeFds[0]);
        // Checked only after the kill, the wait and the close, so a failing assertion leaves no
        // running child and no open descriptor.
        ASSERT_GE(seen, wanted) << "the saving child did not make progress";
        // Shows that the child was still saving when killed; an exit with code 2, 3 or 4 would not
        // count as ended by a signal.
        ASSERT_TRUE(WIFSIGNALED(status));

        Dictionary loaded;
        ASSERT_NO_THROW(loaded.load(path)) << "round " << round;
        EXPECT_EQ(loaded.keys().size(), static_cast<std::size_t>(LoopEntries + 2));
        EXPECT_TRUE(loaded.get("key" + std::to_string(LoopEntries - 1)) == Var(LoopEntries - 1));
        const int version = loaded.getVersion();
        // With wanted = 5, the saves of versions 0 to 4 are known to be finished, so the file
        // holds at least version 4. It may hold a later one if the child got further before the
        // kill.
        EXPECT_GE(version, wanted - 1);
        EXPECT_EQ(loaded.get("tail").toStringType().size(), version % 2 ? 20000u : 1u);

        // Temporary files of killed saves may be left; they never carry the settings name.
        for (const std::string& name : dir.files()) {
            if (name != "current.txt") {
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test. Leftovers are then deleted, so the next round sees only its own.
                EXPECT_EQ(name.rfind("current.txt.tmp.", 0), 0u) << name;
                ::unlink(dir.file(name).c_str());
            }
        }
    }
}

TEST(DictionaryThreads, SavesAndReadsWhileAnotherThreadWrites) {
    TempDir dir;
    Dictionary d;
    d.set("ConfigurationVersion", Var(0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 1; n <= 300; ++n) {
            d.set("ConfigurationVersion", Var(n));
            // A key lives for 12 steps: k1 is set at n = 1 and removed at n = 13, since (13 + 5) %
            // 17 = 1. The set of keys thus keeps changing under the reader, and at the end k0 to
            // k11 remain.
            d.set("k" + std::to_string(n % 17), Var(static_cast<float>(n)));
            d.remove("k" + std::to_string((n + 5) % 17));
        }
        done = true;
    });
    int lastVersion = 0;
    // How often this runs depends on scheduling, possibly not at all. The checks after the join
    // hold either way.
    while (!done) {
        d.SaveToFile(dir.file("s.txt"));
        const int version = d.getVersion();
        // The writer only counts upwards, so a version that falls would mean a wrong read.
        EXPECT_GE(version, lastVersion);
        lastVersion = version;
        (void)d.keys();
    }
    // Only after the join are the contents final, so the exact version and key list can be
    // compared.
    writer.join();
    Dictionary loaded;
    d.SaveToFile(dir.file("s.txt"));
    loaded.load(dir.file("s.txt"));
    EXPECT_EQ(loaded.getVersion(), 300);
    EXPECT_EQ(loaded.keys(), d.keys());
}

} // namespace dictionary_test
