/*
 * Draws a status block that replaces itself on a terminal. redraw first erases the old block
 * through clear, then prints the lines from fit and records their lengths in shown, from which the
 * next clear works out how far to go up.
 */
#include "simlauncher/StatusLine.h"

#include <sys/ioctl.h>

namespace sim {

// Fills lines greedily in field order. Width 9 leaves room for 8, so "abcdefghijkl" becomes
// "abcde...". The minimum of 7 keeps room - 3 from wrapping below zero.
std::vector<std::string> StatusBlock::fit(const std::vector<std::string>& fields, int width) {
    // The last column stays free: a line that fills it leaves some terminals one line lower.
    const size_t room = static_cast<size_t>(width > 8 ? width - 1 : 7);
    const std::string between = " | ";
    std::vector<std::string> lines;
    for (std::string field : fields) {
        if (field.size() > room)
            field = field.substr(0, room - 3) + "...";
        if (!lines.empty() && lines.back().size() + between.size() + field.size() <= room)
            lines.back() += between + field;
        else
            lines.push_back(field);
    }
    return lines;
}

std::string StatusBlock::redraw(const std::vector<std::string>& fields, int width) {
    std::string out = clear(width);
    const std::vector<std::string> lines = fit(fields, width);
    for (size_t i = 0; i < lines.size(); ++i) {
        out += (i == 0 ? "" : "\n") + lines[i];
        shown.push_back(lines[i].size());
    }
    return out;
}

std::string StatusBlock::clear(int width) {
    size_t rows = 0;
    // Rounds up to the rows a line takes at the present width: 141 characters at width 70 take 3.
    for (size_t length : shown)
        rows += width > 0 && length > static_cast<size_t>(width)
                    ? (length + static_cast<size_t>(width) - 1) / static_cast<size_t>(width)
                    : 1;
    std::string out = "\r";
    if (rows > 1)
        out += "\033[" + std::to_string(rows - 1) + "A";
    out += "\033[J"; // everything from the block's first line down
    shown.clear();
    return out;
}

int terminalWidth(int fd, int fallback) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return fallback;
}

} // namespace sim
