#pragma once

// Simulated sysfs GPIO lines below a sysroot, as the GPIO functions of libtoolbox see them:
//
//   sys/class/gpio/export, unexport       plain files holding the last number written
//   sys/class/gpio/gpioN/direction, edge  plain files holding the last text written
//   sys/class/gpio/gpioN/value            output lines: a plain file holding the last level
//                                         input lines: a FIFO fed with one '0' or '1' per change
//
// Imitates: what the product writes and reads through the sysfs files, and the edges of
// input lines (one byte per change, which the product's edge wait sees as POLLIN on a FIFO).
// Leaves out: the kernel's export bookkeeping (the line directories exist before any export),
// active-low, and the level of an input between changes (a FIFO holds only the changes not yet
// read).
//
// Threads: any thread may call the members; the files are not locked.

#include <map>
#include <string>

namespace sim {

class FakeGpio {
public:
    // root: the sysroot directory (for example SysRoot::get().path()).
    explicit FakeGpio(std::string root);
    // Closes the write ends of the input FIFOs; the files stay.
    ~FakeGpio();
    FakeGpio(const FakeGpio&) = delete;
    FakeGpio& operator=(const FakeGpio&) = delete;

    void addOutput(int gpio);
    // The value file becomes a FIFO that this object holds open for writing (so the product's
    // reader never sees the end of the stream). False when it could not be made.
    bool addInput(int gpio);
    // One change of an input line; false when the line is no input or the write failed.
    bool setInput(int gpio, bool level);

    // The level in an output line's value file: 0 or 1, -1 when unreadable or empty.
    int output(int gpio) const;
    // The direction and edge texts as written (without the terminating NUL), "" when unset.
    std::string direction(int gpio) const;
    std::string edge(int gpio) const;
    // The last number written to export, "" when none.
    std::string lastExported() const;
    std::string lastUnexported() const;

private:
    std::string linePath(int gpio, const char* leaf) const;
    std::string mRoot;
    std::map<int, int> mInputs; // gpio -> write end of its FIFO
};

} // namespace sim
