#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

// Every command of "zelsim ctl", one line each: the instrument's fault commands, then the
// launcher's own (the service tool's requests, the logs, the panel).
std::string ctlHelp();

// "zelsim ctl [--root SYSROOT] COMMAND [ARGS...]". help, --help and -h, and no command at all,
// print ctlHelp() to out with status 0, whether no instrument, one or several run: only a
// command that acts on an instrument looks for one, through instrumentRoot() (envRoot: the
// value of ZELSIM_ROOT, may be null; searchDir: where running sysroots are looked for), and
// prints its reply to out. Status: 0; 1 when the reply is an error; 2 when no instrument could
// be chosen or the command line is not understood (the reason goes to err).
int ctlMain(const std::vector<std::string>& args, const char* envRoot,
            const std::string& searchDir, std::ostream& out, std::ostream& err);

} // namespace sim
