#include "simlauncher/StatusLine.h"

#include <sys/ioctl.h>

namespace sim {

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
    std::string out = clear();
    const std::vector<std::string> lines = fit(fields, width);
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "" : "\n") + lines[i];
    shown = static_cast<int>(lines.size());
    return out;
}

std::string StatusBlock::clear() {
    std::string out = "\r";
    if (shown > 1)
        out += "\033[" + std::to_string(shown - 1) + "A";
    out += "\033[J"; // everything from the block's first line down
    shown = 0;
    return out;
}

int terminalWidth(int fd, int fallback) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return fallback;
}

} // namespace sim
