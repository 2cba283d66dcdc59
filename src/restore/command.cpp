// The restore subcommand: its option and the handler that picks the restore
// by the backup file's suffix.
#include <string>
#include <vector>

#include "app/root.h"
#include "restore/restore.h"

namespace berthstow::restore {

bool optStart = false;

cmdline::Command restoreCmd;

namespace {

Status runRestore(cmdline::Command&, const std::vector<std::string>& args) {
  if (args.empty()) return fail("restore requires a .json or .tar backup");
  const std::string& file = args.front();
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

}  // namespace berthstow::restore
