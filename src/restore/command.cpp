// The restore subcommand: its option, the handler that picks the restore
// by the backup file's suffix, and the procedures that hand the
// process-wide state to the work.
#include <string>
#include <vector>

#include "app/root.h"
#include "base/text.h"
#include "restore/daemon.h"
#include "restore/restore.h"

namespace berthstow::restore {

// Filled in by the command line through the pointers that init registers, and read back by
// appOptions.
bool optStart = false;
std::string optExisting;
std::string optName;

cmdline::Command restoreCmd;

namespace {

// Dereferences cli, which main sets just before it executes RootCmd, so this may be called only
// from a handler or later.
EngineDaemon appDaemon() { return EngineDaemon(*cli, ctx); }

// An empty text counts as the option not given and selects refuse, so --existing "" behaves like
// leaving it out. Matching is exact: "Keep" is an error.
Result<Existing> existingOption() {
  if (optExisting.empty()) return Existing::refuse;
  if (optExisting == "keep") return Existing::keep;
  if (optExisting == "replace") return Existing::replace;
  return fail("invalid argument " + quote(optExisting) +
              " for \"--existing\" flag: it takes keep or replace");
}

Result<Options> appOptions() {
  auto existing = existingOption();
  if (!existing) return unexpected(existing.error());
  return Options{.start = optStart, .existing = *existing, .copyName = optName};
}

Status runRestore(cmdline::Command&, const std::vector<std::string>& args) {
  // The options are checked before the arguments, so a bad --existing is reported even when no
  // file is named. The result itself is dropped: the overloads called below build it again from
  // the same globals.
  if (auto options = appOptions(); !options) return unexpected(options.error());
  if (args.empty()) return fail("restore requires a .json or .tar backup");
  const std::string& file = args.front();
  if (file.ends_with(".json")) return restore(file);
  // The form is told by the first bytes; the name only has to say archive.
  for (const char* suffix : {".tar", ".tar.zst", ".tzst", ".tar.gz", ".tgz", ".tar.xz"}) {
    // Each compressed form needs its own suffix, since "x.tar.gz" does not end with ".tar". The
    // comparison is case-sensitive, so "x.TAR" falls through to the error below.
    if (file.ends_with(suffix)) return restoreTar(file);
  }
  return fail("Unknown file type, please provide a .tar or .json file");
}

}  // namespace

// Must run before RootCmd executes, or the subcommand is unknown to it. The command is given the
// addresses of namespace-level variables, which therefore have to outlive the parsing.
void init() {
  restoreCmd.use = "restore <backup file>";
  restoreCmd.shortDescription = "restores a backup of a container";
  restoreCmd.handler = runRestore;
  restoreCmd.boolOption(&optStart, "start", 's', "start restored container");
  restoreCmd.textOption(&optExisting, "existing", 0, "",
                        "keep or replace a volume or bind source that holds data or serves a "
                        "container");
  restoreCmd.textOption(&optName, "name", 0, "",
                        "restore as a copy under this name that touches nothing of the original");
  RootCmd.addCommand(&restoreCmd);
}

// Packs the four parts into a description and leaves its other fields at their defaults, then
// hands it to the overload that takes a daemon.
Result<std::string> createContainer(const std::string& name,
                                    const std::optional<api::ContainerConfig>& config,
                                    const std::optional<api::PortMap>& portMap,
                                    const std::optional<std::vector<api::MountPoint>>& mounts) {
  description::Backup backup;
  backup.Name = name;
  backup.Config = config;
  backup.PortMap = portMap;
  backup.Mounts = mounts;
  EngineDaemon daemon = appDaemon();
  announceContainer(backup);
  return createContainer(daemon, backup);
}

Status startContainer(const std::string& id) {
  EngineDaemon daemon = appDaemon();
  return startContainer(daemon, id);
}

// Reads the option globals at the time of the call and fails before a daemon is built if
// --existing is invalid.
Status restore(const std::string& file) {
  auto options = appOptions();
  if (!options) return unexpected(options.error());
  EngineDaemon daemon = appDaemon();
  return restore(daemon, file, *options);
}

Status restoreTar(const std::string& file) {
  auto options = appOptions();
  if (!options) return unexpected(options.error());
  EngineDaemon daemon = appDaemon();
  return restoreTar(daemon, file, *options);
}

}  // namespace berthstow::restore
