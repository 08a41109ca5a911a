#pragma once

#include <string>
#include <vector>

namespace sim {

// The launcher's status on a terminal: its fields (" | " between them) fitted to the
// terminal's width, on as many lines as they need, and each refresh drawn over the last one,
// so that the block stays where it is however often it is refreshed. A plain value; one
// thread at a time.
class StatusBlock {
public:
    // The fields on lines of fewer than width columns: as many fields on a line as fit, a
    // field wider than a whole line cut short with "...". ASCII fields (one column a byte).
    static std::vector<std::string> fit(const std::vector<std::string>& fields, int width);
    // What puts the fitted fields in place of the block drawn before; the cursor stays at the
    // end of its last line.
    std::string redraw(const std::vector<std::string>& fields, int width);
    // What removes the block, so that a message printed next takes its place (the next
    // redraw starts below that message). width is the terminal's now: a terminal made
    // narrower since the block was drawn wraps its longer lines anew (as most terminals and
    // tmux do), so each takes as many rows as it now needs; 0 takes one row a line.
    std::string clear(int width = 0);

private:
    std::vector<size_t> shown; // the lengths of the block's lines on the terminal now
};

// The width of the terminal on fd, or fallback when fd is none.
int terminalWidth(int fd, int fallback = 80);

} // namespace sim
