// The backup of one container or of every listed container, given the
// daemon, the options and the state a backup keeps while it runs.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/daemon.h"
#include "backup/options.h"
#include "base/result.h"
#include "tar/tar.h"

namespace berthstow::backup {

// Every path the walks of one container visited, in walk order.
using PathList = std::vector<std::string>;

// Where a backup keeps the paths that JSON mode collects, and the writer of
// the archive being written; the command passes its process-wide ones.
struct RunState {
  PathList& paths;
  std::unique_ptr<tar::Writer>& tw;
};

// Backs up the container that ID names (as typed, or a listed full ID):
// the paths are emptied first and, in JSON mode, hold its walked paths after.
Status backup(Daemon& daemon, const Options& options, RunState state, const std::string& ID);
// Backs up every listed container in the daemon's order; the first failure
// ends it.
Status backupAll(Daemon& daemon, const Options& options, RunState state);
// The repository tag, from the image list, of the image that a bare
// reference or an image ID names; a reference with a tag, a digest or a
// port comes back as it is, and the daemon is not asked.
Result<std::string> getFullImageName(Daemon& daemon, const std::string& imageName);
// The walk callback of JSON mode.
Status collectFile(const Options& options, PathList& paths, const std::string& path,
                   const struct stat* info, const Error* err);

}  // namespace berthstow::backup
