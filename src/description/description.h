// The backup description: the record that says what a backed-up container
// was, its JSON document, and the backup tag that names every file of one
// container's backup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/result.h"

namespace berthstow::description {

struct Backup {
  std::string Name;
  std::optional<api::ContainerConfig> Config;
  std::optional<api::PortMap> PortMap;
  std::optional<std::vector<api::MountPoint>> Mounts;
};

// The base name of every output file of one container's backup.
std::string makeBackupTag(std::string_view imageRef, std::string_view containerId);

Result<std::string> encodeDescription(const Backup& backup);
Result<Backup> decodeDescription(std::string_view bytes);

inline std::string descriptionFileName(const std::string& tag) { return tag + ".backup.json"; }
inline std::string fileListName(const std::string& tag) { return tag + ".backup.files"; }
inline std::string archiveName(const std::string& tag) { return tag + ".tar"; }

}  // namespace berthstow::description
