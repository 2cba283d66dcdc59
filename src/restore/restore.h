// The restore subcommand: recreating a container from a backup description
// or a backup archive, and writing an archive's saved paths back.
//
// The work takes the daemon and the options as arguments; the command's
// edge (command.cpp) reads the process-wide option, engine client and
// context once and passes them in.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/result.h"
#include "cmdline/command.h"
#include "description/description.h"
#include "restore/daemon.h"

namespace berthstow::restore {

// What the command line asks of one restore.
struct Options {
  bool start = false;  // start the container once everything is restored
};

// Creates the container from a whole record: a description that carries
// the host configuration, networks and volumes gets them back (see
// host_settings.h). A missing bind source is made as a directory, or as an
// empty file when it is in `fileSources`.
Result<std::string> createContainer(Daemon& daemon, const description::Backup& backup,
                                    const std::set<std::string>& fileSources = {});
Status startContainer(Daemon& daemon, const std::string& id);
// From a description file (description_restore.cpp).
Status restore(Daemon& daemon, const std::string& file, const Options& options);
// From an archive (archive_restore.cpp).
Status restoreTar(Daemon& daemon, const std::string& file, const Options& options);

// The command's edge.
extern bool optStart;
extern cmdline::Command restoreCmd;

// Registers the option of `restore` and attaches it to the root command.
void init();

// The work above on the process-wide engine client and context, with
// `optStart` as the options.
Result<std::string> createContainer(const std::string& name,
                                    const std::optional<api::ContainerConfig>& config,
                                    const std::optional<api::PortMap>& portMap,
                                    const std::optional<std::vector<api::MountPoint>>& mounts);
Status startContainer(const std::string& id);
Status restore(const std::string& file);
Status restoreTar(const std::string& file);

}  // namespace berthstow::restore
