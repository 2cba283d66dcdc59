// The backup subcommand: its options and the procedures it is made of, each
// a thin wrapper that hands the process-wide state (the engine client and
// context, the options, `paths`, `tw`) to the work in container_backup.h
// and archive.h, which is given all it needs.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cmdline/command.h"
#include "description/description.h"
#include "tar/tar.h"

namespace berthstow::backup {

extern std::string optLaunch;
extern bool optTar;
extern bool optAll;
extern bool optStopped;
extern bool optVerbose;
// `--filter`, each value as given.
extern std::vector<std::string> optFilter;
extern std::string optOutput;
extern bool optPause;
extern bool optStop;
extern std::string optCompress;
// Every path the walks of the current container visited, in walk order.
extern std::vector<std::string> paths;
// The writer of the archive being written.
extern std::unique_ptr<tar::Writer> tw;

// The `backup` subcommand, attached to the root command by init().
extern cmdline::Command backupCmd;

// Registers the options of `backup` and attaches it to the root command.
void init();

// The required surface: these six names exist so that the command's
// procedures keep their names, and nothing of ours calls them (the handler
// and the tests call the work with arguments).
Status backup(const std::string& ID);
Status backupAll();
Result<std::string> getFullImageName(const std::string& imageName);
Status collectFile(const std::string& path, const struct stat* info, const Error* err);
Status backupTar(const std::string& filename, const description::Backup& backup);
// Only while backupTar writes an archive, whose writer it uses.
Status collectFileTar(const std::string& path, const struct stat* info, const Error* err);

}  // namespace berthstow::backup
