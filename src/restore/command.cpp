// The restore subcommand: its option, the handler that picks the restore
// by the backup file's suffix, and the procedures that hand the
// process-wide state to the work.
#include <string>
#include <vector>

#include "app/root.h"
#include "restore/daemon.h"
#include "restore/restore.h"

namespace berthstow::restore {

// Registers a subcommand whose handler passes its first argument to restore or restoreTar, each of
// which builds a daemon adapter and calls the overload that does the work. init() has to run
// before the command line is parsed, as it binds the flag to optStart and attaches restoreCmd to
// RootCmd. The flag is read only when a restore begins.
bool optStart = false;

cmdline::Command restoreCmd;

namespace {

// Dereferences cli, so the client must be set before a restore is called.
EngineDaemon appDaemon() { return EngineDaemon(*cli, ctx); }

Options appOptions() { return Options{.start = optStart}; }

Status runRestore(cmdline::Command&, const std::vector<std::string>& args) {
  if (args.empty()) return fail("restore requires a .json or .tar backup");
  const std::string& file = args.front();
  // The suffix alone decides, case included: "web.tar" goes to restoreTar, while "web.TAR" and
  // "web.tar.gz" fail before the file is opened.
  if (file.ends_with(".json")) return restore(file);
  if (file.ends_with(".tar")) return restoreTar(file);
  return fail("Unknown file type, please provide a .tar or .json file");
}

}  // namespace

void init() {
  restoreCmd.use = "restore <backup file>";
  restoreCmd.shortDescription = "restores a backup of a container";
  restoreCmd.handler = runRestore;
  restoreCmd.boolOption(&optStart, "start", 's', "start restored container");
  RootCmd.addCommand(&restoreCmd);
}

Result<std::string> createContainer(const std::string& name,
                                    const std::optional<api::ContainerConfig>& config,
                                    const std::optional<api::PortMap>& portMap,
                                    const std::optional<std::vector<api::MountPoint>>& mounts) {
  // Fields not set here keep their defaults.
  description::Backup backup;
  backup.Name = name;
  backup.Config = config;
  backup.PortMap = portMap;
  backup.Mounts = mounts;
  EngineDaemon daemon = appDaemon();
  return createContainer(daemon, backup);
}

Status startContainer(const std::string& id) {
  EngineDaemon daemon = appDaemon();
  return startContainer(daemon, id);
}

Status restore(const std::string& file) {
  EngineDaemon daemon = appDaemon();
  return restore(daemon, file, appOptions());
}

Status restoreTar(const std::string& file) {
  EngineDaemon daemon = appDaemon();
  return restoreTar(daemon, file, appOptions());
}

}  // namespace berthstow::restore
