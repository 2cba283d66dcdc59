// Commands run inside a container around its backup, with their output
// printed line by line under the container's name.
#pragma once

#include <string>
#include <vector>

#include "backup/daemon.h"
#include "base/result.h"

namespace berthstow::backup {

// Split at every single space: two adjacent spaces give an empty word.
// Nothing quotes; a user who wants a shell writes "sh -c ...".
std::vector<std::string> splitAtSpaces(const std::string& line);

// Runs `command` (split as above) in the container `id` and prints what it
// writes, each line as "<name>: <line>" (standard output's on standard
// output, standard error's on standard error). Fails when it cannot be
// run or exits non-zero: "<label> in <name>: exit status N".
Status runInContainer(Daemon& daemon, const std::string& id, const std::string& name,
                      const std::string& label, const std::string& command);

}  // namespace berthstow::backup
