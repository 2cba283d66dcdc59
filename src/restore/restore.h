// The restore subcommand: recreating a container from a backup description
// or a backup archive, and writing an archive's saved paths back.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/result.h"
#include "cmdline/command.h"
#include "description/description.h"

namespace berthstow::restore {

extern bool optStart;
extern cmdline::Command restoreCmd;

// Registers the option of `restore` and attaches it to the root command.
void init();

Result<std::string> createContainer(const std::string& name,
                                    const std::optional<api::ContainerConfig>& config,
                                    const std::optional<api::PortMap>& portMap,
                                    const std::optional<std::vector<api::MountPoint>>& mounts);
// The same from a whole record: a description that carries the host
// configuration, networks and volumes gets them back (see host_settings.h).
// A missing bind source is made as a directory, or as an empty file when
// it is in `fileSources`.
Result<std::string> createContainer(const description::Backup& backup,
                                    const std::set<std::string>& fileSources = {});
Status startContainer(const std::string& id);
Status restore(const std::string& file);
Status restoreTar(const std::string& file);

}  // namespace berthstow::restore
