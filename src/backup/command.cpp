/*
 * Connects the backup command line to the functions that do the work. init() fills in backupCmd
 * and points its options at the variables below; the handler copies them into one Options value,
 * so that value is what the work is given. The handler and the wrappers that need the engine build
 * an EngineDaemon from the process-wide cli and ctx, so cli must be set before they run. They pass
 * paths and tw on as the state that outlives a single call.
 */
#include <string>
#include <vector>

#include "app/root.h"
#include "backup/archive.h"
#include "backup/backup.h"
#include "backup/container_backup.h"
#include "backup/engine_daemon.h"
#include "backup/hold.h"
#include "backup/outputs.h"
#include "base/output.h"

namespace berthstow::backup {

std::string optLaunch;
bool optTar = false;
bool optAll = false;
bool optStopped = false;
bool optVerbose = false;
std::vector<std::string> optFilter;
std::string optOutput;
bool optPause = false;
bool optStop = false;
std::string optCompress;
std::vector<std::string> paths;
std::unique_ptr<tar::Writer> tw;

cmdline::Command backupCmd;

namespace {

// The parser has set the option variables by the time anything runs.
Options currentOptions() {
  // The values are matched by position, so this order has to follow the members of Options: two
  // neighbouring flags that change places would still compile.
  return Options{optLaunch, optTar,    optAll,   optStopped, optVerbose,
                 optFilter, optOutput, optPause, optStop,    optCompress};
}

Status runBackup(cmdline::Command&, const std::vector<std::string>& args) {
  const Options options = currentOptions();
  // The stream carries the archive alone, from the first line on: an error
  // refusing the option goes where the user looks while the pipe runs.
  if (options.output == kStandardOutput) output::toStandardError();
  // A filter chooses among the listed containers; a named one is not listed.
  if (!options.filters.empty() && !options.all) return fail("--filter requires --all");
  // All refusals of an option combination in this handler come before the daemon object is made,
  // so no container is looked up for them.
  if (auto st = checkHoldOptions(options); !st) return st;
  if (!options.all && args.empty()) return fail("backup requires the ID of a container");
  EngineDaemon daemon(*cli, ctx);
  // With --all the arguments are not looked at, even if one is an ID. Without it the check above
  // guarantees that front() has an element, and further arguments are not used.
  if (options.all) return backupAll(daemon, options, {paths, tw});
  return backup(daemon, options, {paths, tw}, args.front());
}

}  // namespace

// Has to run before the command line is parsed, since RootCmd knows the subcommand only after the
// last call here.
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
  backupCmd.listOption(&optFilter, "filter", 'f', "KEY=VALUE",
                       "in combination with --all: only the containers the daemon lists for this "
                       "filter (repeatable)");
  backupCmd.textOption(&optOutput, "output", 'o', "",
                       "write the backup into this directory (- for standard output with --tar)");
  backupCmd.boolOption(&optPause, "pause", 'p', "pause the container while its files are read");
  // 0 stands where the other options give their letter; 's' already belongs to --stopped.
  backupCmd.boolOption(&optStop, "stop", 0,
                       "stop the container while its files are read, then start it again");
  backupCmd.textOption(&optCompress, "compress", 0, "",
                       "with --tar: compress the archive, zstd[:LEVEL] or gzip[:LEVEL]");
  RootCmd.addCommand(&backupCmd);
}

// Reads the option variables at the time of the call. The handler's checks of their combination
// are not repeated here, so the caller sets a consistent choice first.
Status backup(const std::string& ID) {
  EngineDaemon daemon(*cli, ctx);
  return backup(daemon, currentOptions(), {paths, tw}, ID);
}

Status backupAll() {
  EngineDaemon daemon(*cli, ctx);
  return backupAll(daemon, currentOptions(), {paths, tw});
}

Result<std::string> getFullImageName(const std::string& imageName) {
  EngineDaemon daemon(*cli, ctx);
  return getFullImageName(daemon, imageName);
}

// Adds to the global paths without emptying it first, so repeated calls accumulate.
Status collectFile(const std::string& path, const struct stat* info, const Error* err) {
  return collectFile(currentOptions(), paths, path, info, err);
}

Status backupTar(const std::string& filename, const description::Backup& backup) {
  return backupTar(currentOptions(), tw, filename, backup);
}

Status collectFileTar(const std::string& path, const struct stat* info, const Error* err) {
  return collectFileTar(currentOptions(), *tw, path, info, err);
}

}  // namespace berthstow::backup
