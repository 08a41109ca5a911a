// zelsim_panel: the simulated panel for a person at a terminal. It publishes the panel line and
// the power line below a sysroot (the argument, or $ZEL_SYSROOT) and takes one command a line
// on standard input; "help" lists them.

#include "simpanel/Panel.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The keys are not listed here: the help command appends Panel::keyTable() to this text, so a key
// added to that table appears in the help by itself.
const char* kHelp = "commands:\n"
                    "  press <key|0xWORD>     press (the key word goes out before the next tick)\n"
                    "  release                release every key\n"
                    "  click <key|0xWORD>     press, then release\n"
                    "  hold <key|0xWORD> <n>  press and release after n watchdog answers\n"
                    "  leds | contrast | state\n"
                    "  screen                 the display as text\n"
                    "  png <file>             the display as a PNG\n"
                    "  raw <hex bytes...>     send bytes as they stand (garbage, wrong lengths)\n"
                    "  silent on|off          stop or resume talking\n"
                    "  identity <version> <display type> <product>   used from the next power-up\n"
                    "  powerup                send a power-up package now\n"
                    "  quit\n"
                    "keys (names joined by + are held together):\n";

// Takes what Panel::keyWord takes: a key name, names joined by +, or a number with a C prefix, so
// 0x10 is 16 and 010 is 8. When it returns false, word is unchanged.
bool parseWord(const std::string& text, uint16_t& word) {
    return sim::panel::Panel::keyWord(text, word);
}

} // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("ZEL_SYSROOT");
    // An argument wins over the environment even when it is empty, and then fails the check below.
    const std::string root = argc > 1 ? argv[1] : (env != nullptr ? env : "");
    if (root.empty() || root[0] != '/') {
        std::fprintf(stderr, "usage: zelsim_panel <sysroot directory> (or set ZEL_SYSROOT)\n");
        return 2;
    }
    // The constructor starts the panel's own thread, so the panel talks to the host while this
    // loop waits for input.
    sim::panel::Panel panel(root);
    if (!panel.ok()) {
        std::fprintf(stderr, "zelsim_panel: the panel line could not be set up\n");
        return 1;
    }
    std::printf("panel line %s/dev/ttymxc1 -> %s, power line %s/sys/class/gpio/gpio51/value\n",
                root.c_str(), panel.devicePath().c_str(), root.c_str());
    // Standard output may be a pipe and so fully buffered; without the flush a reader would not
    // see the paths before the first command.
    std::fflush(stdout);

    std::string line;
    // End of input stops the program just as quit does, and panel's destructor then ends the
    // thread.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        uint16_t word = 0;
        std::string arg;
        if (command.empty()) {
            continue;
        } else if (command == "quit") {
            break;
        } else if (command == "help") {
            std::fputs((kHelp + sim::panel::Panel::keyTable()).c_str(), stdout);
        } else if ((command == "press" || command == "click" || command == "hold") && (in >> arg) &&
                   parseWord(arg, word)) {
            // A missing or unknown key makes the condition above false, so such a command falls
            // through to the last branch.
            if (command == "hold") {
                int n = 0;
                in >> n;
                // A missing count arrives as 0, which hold() raises to one answer.
                panel.hold(word, n);
            } else {
                panel.press(word);
                if (command == "click")
                    panel.release();
            }
        } else if (command == "release") {
            panel.release();
        } else if (command == "leds") {
            const auto leds = panel.leds();
            for (size_t i = 0; i < leds.size(); ++i)
                std::printf("%zu:%u%s", i, leds[i], i + 1 < leds.size() ? " " : "\n");
        } else if (command == "contrast") {
            // After a power-on this prints -1 until the host sends a contrast package.
            std::printf("%d\n", panel.contrast());
        } else if (command == "state") {
            std::printf("powered %d, power-ups %zu, watchdogs %zu, answers %zu, bad frames %zu\n",
                        panel.powered() ? 1 : 0, panel.powerUps(), panel.watchdogsSent(),
                        panel.answers(), panel.badHostFrames());
        } else if (command == "screen") {
            std::fputs(panel.screenText().c_str(), stdout);
        } else if (command == "png" && (in >> arg)) {
            std::printf(panel.savePng(arg) ? "written %s\n" : "cannot write %s\n", arg.c_str());
        } else if (command == "raw") {
            std::vector<uint8_t> bytes;
            // Each word is read as hex and cut to its low byte: "E7 4 0 2" sends a whole watchdog
            // frame, and 1FF sends FF.
            while (in >> arg)
                bytes.push_back(static_cast<uint8_t>(std::strtoul(arg.c_str(), nullptr, 16)));
            panel.sendRaw(bytes);
        } else if (command == "silent" && (in >> arg)) {
            panel.setSilent(arg == "on");
        } else if (command == "identity") {
            int v = 0, d = 0, p = 0;
            // All three numbers must parse, or the identity stays as it was. Each is cut to a
            // byte, so 257 becomes 1.
            if (in >> v >> d >> p)
                panel.setIdentity(
                    {static_cast<uint8_t>(v), static_cast<uint8_t>(d), static_cast<uint8_t>(p)});
        } else if (command == "powerup") {
            // Does nothing while the power line is off.
            panel.powerUpNow();
        } else {
            std::printf("unknown or incomplete command (try help)\n");
        }
        // Lets a program that drives this one through pipes read each reply before it sends the
        // next command.
        std::fflush(stdout);
    }
    return 0;
}
