#pragma once

// Simulated sysfs GPIO lines below a sysroot, as the GPIO functions of libtoolbox see them:
//
//   sys/class/gpio/export, unexport       plain files holding the last number written
//   sys/class/gpio/gpioN/direction, edge  plain files holding the last text written
//   sys/class/gpio/gpioN/value            output lines: a plain file holding the last level
//                                         input lines: a FIFO fed with one '0' or '1' per
//                                         change, and with the present level each time
//                                         someone opens it
//                                         level-only input lines: a plain file holding the
//                                         present level ("0\n" or "1\n")
//
// Imitates: what the product writes and reads through the sysfs files, the edges of input
// lines (one byte per change, which the product's edge wait sees as POLLIN on a FIFO), and the
// present level of an input at any time: as a sysfs value file reads the level at once after
// it is opened, a reader that opens an input line (a program started again while a relay
// trips) finds its present level in the FIFO shortly after its open. As a value file holds no
// history, a line that nobody has open keeps nothing but its last change waiting: a reader
// that opens it later never gets the changes made before as edges.
// A level-only line is the value file as a program sees it right after its open: it reads the
// present level after a seek to its start, as often as it likes, and its edge wait reports
// nothing, so a reader that does not read the level at its start never learns it. Unlike
// sysfs, a change raises no edge either (a plain file cannot raise POLLPRI): the line is for
// tests of what a program knows at its start.
// Leaves out: the kernel's export bookkeeping (the line directories exist before any export),
// active-low, and a second read of the level on one descriptor of a FIFO line without a change
// (a FIFO gives each byte once). Two opens, or two closes, of one line that follow each other
// before this object takes them in count as one (inotify folds them).
//
// Threads: any thread may call the members; a thread of this object follows the opens and
// closes of the input FIFOs and writes the level to each newly opened one. The input levels,
// the count of each line's readers and the FIFO writes are under one lock, so the last byte in
// a FIFO is always the present level; a member that changes a line first takes in the opens
// and closes made until then, so a reader that closed before the call counts as gone.

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class FakeGpio {
public:
    // root: the sysroot directory (for example SysRoot::get().path()).
    explicit FakeGpio(std::string root);
    // Ends the opens' thread and closes the write ends of the input FIFOs; the files stay.
    ~FakeGpio();
    FakeGpio(const FakeGpio&) = delete;
    FakeGpio& operator=(const FakeGpio&) = delete;

    void addOutput(int gpio);
    // The value file becomes a FIFO that this object holds open for writing (so the product's
    // reader never sees the end of the stream). False when it could not be made.
    bool addInput(int gpio);
    // An input line whose value file is a plain file holding its level, with no edges (see
    // above); starts at 0. False when it could not be made.
    bool addLevelInput(int gpio);
    // An input line's level; false when the line is no input or the write failed. A level
    // equal to the present one is written again (an edge the product reports once more).
    // While no reader has a FIFO line open, the bytes of its earlier changes are taken back
    // first.
    bool setInput(int gpio, bool level);
    // The present level of an input line (false before any setInput, and for other lines).
    bool input(int gpio) const;

    // The level in an output line's value file: 0 or 1, -1 when unreadable or empty.
    int output(int gpio) const;
    // The direction and edge texts as written (without the terminating NUL), "" when unset.
    std::string direction(int gpio) const;
    std::string edge(int gpio) const;
    // The last number written to export, "" when none.
    std::string lastExported() const;
    std::string lastUnexported() const;

private:
    struct Input {
        int fd = -1;        // FIFO: its write end, held read-write; level-only: the file
        bool fifo = true;   // a FIFO with edges, or a level-only plain file
        bool level = false; // present level
        int readers = 0;    // FIFO: descriptors open on it, as the opens and closes seen tell
    };
    std::string linePath(int gpio, const char* leaf) const;
    // The line's directory and its direction and edge files; the old value file of a line
    // added again is forgotten (lock held).
    void prepareInput(int gpio);
    // These three with the lock held.
    bool writeLevel(const Input& in) const;
    static void takeBackUnread(const Input& in); // empties a FIFO of what nobody read
    void takeNotices();                          // the opens and closes queued so far
    void watchOpens();                           // the opens' thread
    std::string mRoot;
    mutable std::mutex mMutex;
    std::map<int, Input> mInputs; // gpio -> its line; under mMutex
    std::map<int, int> mWatches;  // inotify watch -> gpio; under mMutex
    int mNotify = -1;             // inotify descriptor: opens of the input FIFOs
    int mStopPipe[2] = {-1, -1};  // written once by the destructor
    std::thread mOpens;
};

} // namespace sim
