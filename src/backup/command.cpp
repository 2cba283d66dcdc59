#include <string>
#include <vector>

#include "app/root.h"
#include "backup/backup.h"

namespace berthstow::backup {

std::string optLaunch;
bool optTar = false;
bool optAll = false;
bool optStopped = false;
bool optVerbose = false;
std::vector<std::string> paths;
std::unique_ptr<tar::Writer> tw;

cmdline::Command backupCmd;

namespace {

Status runBackup(cmdline::Command&, const std::vector<std::string>& args) {
  if (optAll) return backupAll();
  if (!args.empty()) return backup(args.front());
  return fail("backup requires the ID of a container");
}

}  // namespace

void init() {
  backupCmd.use = "backup [container-id]";
  backupCmd.shortDescription = "creates a backup of a container";
  backupCmd.handler = runBackup;
  backupCmd.textOption(&optLaunch, "launch", 'l', "",
                       "launch external program with file-list as argument");
  backupCmd.boolOption(&optTar, "tar", 't', "create tar backups");
  backupCmd.boolOption(&optAll, "all", 'a', "backup all running containers");
  backupCmd.boolOption(&optStopped, "stopped", 's',
                       "in combination with --all: also backup stopped containers");
  backupCmd.boolOption(&optVerbose, "verbose", 'v', "print detailed backup progress");
  RootCmd.addCommand(&backupCmd);
}

}  // namespace berthstow::backup
