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

// What becomes of a volume or bind source that already holds data or serves
// a container, where the restore would write (existing_data.h).
enum class Existing {
  refuse,   // the restore stops before it creates anything
  keep,     // used as it is; none of the archive's files go into it
  replace,  // emptied, then restored; never while a running container uses it
};

// What the command line asks of one restore.
struct Options {
  bool start = false;  // start the container once everything is restored
  Existing existing = Existing::refuse;
  // When set, the container is restored as a copy under this name, on
  // volumes of its own (copy_name.h).
  std::string copyName{};
};

// Creates the container from a whole record: a description that carries
// the host configuration, networks and volumes gets them back (see
// host_settings.h). A missing bind source is made as a directory, or as an
// empty file when it is in `fileSources`. The `notes` are printed first,
// before anything is asked of the daemon; the restore's first line comes
// before them, from announceContainer, so that it also comes before what a
// restore looks at ahead of the creation. The saved anonymous
// volumes in `anonymousByName` are made again under their saved names. The
// "Old Mount" lines show `oldMounts` when given (a copy's record has mounts
// of its own), else the record's.
Result<std::string> createContainer(
    Daemon& daemon, const description::Backup& backup,
    const std::set<std::string>& fileSources = {}, const std::vector<std::string>& notes = {},
    const std::set<std::string>& anonymousByName = {},
    const std::optional<std::vector<api::MountPoint>>& oldMounts = std::nullopt);
Status startContainer(Daemon& daemon, const std::string& id);
// "Restoring Container:" and the name the container is given.
void announceContainer(const description::Backup& backup);
// From a description file (description_restore.cpp).
Status restore(Daemon& daemon, const std::string& file, const Options& options);
// From an archive (archive_restore.cpp).
Status restoreTar(Daemon& daemon, const std::string& file, const Options& options);

// The command's edge.
extern bool optStart;
extern std::string optExisting;  // "keep" or "replace"; empty for neither
extern std::string optName;      // the copy's name; empty for none
extern cmdline::Command restoreCmd;

// Registers the option of `restore` and attaches it to the root command.
void init();

// The work above on the process-wide engine client and context, with the
// option values as the options. The handler calls restore and restoreTar;
// createContainer and startContainer exist only as the required surface
// (nothing of ours calls them: the work above is what is called and tested).
Result<std::string> createContainer(const std::string& name,
                                    const std::optional<api::ContainerConfig>& config,
                                    const std::optional<api::PortMap>& portMap,
                                    const std::optional<std::vector<api::MountPoint>>& mounts);
Status startContainer(const std::string& id);
Status restore(const std::string& file);
Status restoreTar(const std::string& file);

}  // namespace berthstow::restore
