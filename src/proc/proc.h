// Starting a program with an argument list and no shell, its standard
// streams on /dev/null, and waiting for it to exit.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace berthstow::proc {

// argv[0] names the program: looked up in PATH when it holds no "/", used as
// a path otherwise. The child inherits the environment and the working
// directory. Errors: `exec: "NAME": executable file not found in $PATH`,
// "exit status N", "signal: NAME" (lower-case conventional names such as
// "killed", "terminated"), and an exec failure's own text.
//
// The program runs in a process group of its own. SIGINT, SIGTERM or
// SIGHUP to this process (see base/interrupt.h) ends the wait: the group
// gets SIGTERM (SIGKILL after ten seconds), the program is reaped, and the
// error is "interrupted by SIGTERM while waiting for NAME".
Status run(const std::vector<std::string>& argv);

}  // namespace berthstow::proc
