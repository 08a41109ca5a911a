#pragma once

// Simulated sysfs GPIO lines below a sysroot, as the GPIO functions of libtoolbox see them:
//
//   sys/class/gpio/export, unexport       plain files holding the last number written
//   sys/class/gpio/gpioN/direction, edge  plain files holding the last text written
//   sys/class/gpio/gpioN/value            output lines: a plain file holding the last level
//                                         input lines: a FIFO fed with one '0' or '1' per
//                                         change, and with the present level each time
//                                         someone opens it
//
// Imitates: what the product writes and reads through the sysfs files, the edges of input
// lines (one byte per change, which the product's edge wait sees as POLLIN on a FIFO), and the
// present level of an input at any time: as a sysfs value file reads the level at once after
// it is opened, a reader that opens an input line (a program started again while a relay
// trips) finds its present level in the FIFO shortly after its open.
// Leaves out: the kernel's export bookkeeping (the line directories exist before any export),
// active-low, and a second read of the level on one descriptor without a change (a FIFO gives
// each byte once).
//
// Threads: any thread may call the members; a thread of this object writes the level to each
// newly opened input line. The input levels and FIFO writes are under one lock, so the last
// byte in a FIFO is always the present level.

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
    // An input line's level; false when the line is no input or the write failed. A level
    // equal to the present one is written again (an edge the product reports once more).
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
        int fd = -1;        // write end of the FIFO, held read-write
        bool level = false; // present level
    };
    std::string linePath(int gpio, const char* leaf) const;
    bool writeLevel(const Input& in) const; // lock held
    void watchOpens();                      // the opens' thread
    std::string mRoot;
    mutable std::mutex mMutex;
    std::map<int, Input> mInputs; // gpio -> its line; under mMutex
    std::map<int, int> mWatches;  // inotify watch -> gpio; under mMutex
    int mNotify = -1;             // inotify descriptor: opens of the input FIFOs
    int mStopPipe[2] = {-1, -1};  // written once by the destructor
    std::thread mOpens;
};

} // namespace sim
