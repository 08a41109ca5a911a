/*
 * Turns the words after "zelsim ctl" into one request line for a running instrument's control
 * socket, prints the reply and derives the exit status from it. Help and mistakes in the options
 * are dealt with first, so they need no instrument; then the sysroot is chosen, and the words are
 * joined and sent. The status is 2 when nothing was sent because of the command line or the
 * sysroot, 1 when the reply reports an error, and 0 otherwise.
 */
#include "simlauncher/Ctl.h"

#include "simlauncher/Instrument.h"
#include "simlauncher/Launcher.h"

#include <climits>
#include <ostream>
#include <unistd.h>

namespace sim {

std::string ctlHelp() {
    // The lines after Instrument::help() are the verbs that the launcher's control handler answers
    // itself before it passes a line on to Instrument::command, so a verb added there needs its
    // line here.
    return std::string("usage: zelsim ctl [--root SYSROOT] COMMAND\n"
                       "the instrument: SYSROOT, else $ZELSIM_ROOT, else the one running "
                       "below /tmp\n"
                       "commands:\n") +
           Instrument::help() +
           "measure start|stop|mode              ask the controller as a service tool does\n"
           "events                               the controller's event log as text\n"
           "measurements                         the controller's measurement log as text\n"
           "screen [--png FILE]                  the panel's screen, or as a PNG\n"
           "key NAME|help                        press and release a panel key (help: every "
           "name)\n"
           "leds                                 the panel's LEDs, one line each\n"
           "usb insert|remove|ls                 the USB stick: put in, take out (its files "
           "kept), list\n";
}

int ctlMain(const std::vector<std::string>& args, const char* envRoot,
            const std::string& searchDir, std::ostream& out, std::ostream& err) {
    std::string given;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        // --root is taken out wherever it stands, even after the command; given twice, the last
        // one counts.
        if (args[i] != "--root") {
            words.push_back(args[i]);
        } else if (i + 1 < args.size() && !args[i + 1].empty()) {
            given = args[++i];
        } else {
            err << "zelsim ctl: --root needs a sysroot (try zelsim ctl help)\n";
            return 2;
        }
    }
    // The help is ctl's own: it needs no instrument.
    if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") {
        out << ctlHelp();
        return 0;
    }
    if (words[0][0] == '-') {
        err << "zelsim ctl: unknown option " << words[0] << " (try zelsim ctl help)\n";
        return 2;
    }
    std::string why;
    const std::string root = instrumentRoot(given, envRoot, searchDir, why);
    if (root.empty()) {
        err << "zelsim ctl: " << why << "\n";
        return 2;
    }
    // A file for the screen picture is named from where the command runs.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
        // The launcher writes the picture and has a working directory of its own: run in /home/u,
        // "screen --png a.png" is sent as "screen --png /home/u/a.png". If getcwd fails, the name
        // goes out as typed.
        if (words[i] == "screen" && words[i + 1] == "--png" && !words[i + 2].empty() &&
            words[i + 2][0] != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) != nullptr)
                words[i + 2] = std::string(cwd) + "/" + words[i + 2];
        }
    }
    std::string command;
    for (const auto& w : words)
        command += (command.empty() ? "" : " ") + w;
    // A key waits for the panel's status screen, the logs may be long: a generous bound.
    const std::string reply =
        ControlServer::request(ControlServer::socketIn(root), command, 60000);
    out << reply;
    // An "error:" counts at the start of the reply or of a later line, but not in the middle of
    // one.
    return reply.rfind("error:", 0) == 0 || reply.find("\nerror:") != std::string::npos ? 1 : 0;
}

} // namespace sim
