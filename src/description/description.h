// The backup description: the record that says what a backed-up container
// was, its JSON document, and the backup tag that names every file of one
// container's backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/result.h"
#include "json/value.h"

namespace berthstow::description {

struct Backup {
  std::string Name;
  std::optional<api::ContainerConfig> Config;
  std::optional<api::PortMap> PortMap;
  std::optional<std::vector<api::MountPoint>> Mounts;
  // What it takes to make the container again, carried as the daemon wrote
  // it so that fields this tool does not know pass through. Written after
  // the four fields above, which is all a description from before holds:
  // for one of those they stay none and are not written.
  std::optional<json::Value> HostConfig;  // the inspected "HostConfig"
  // Network name to {"EndpointSettings": the user's settings of the
  // container's endpoint, "Network": the network's own definition}.
  std::optional<json::Value> Networks;
  // Named volume to {"Driver", "Options", "Labels"}.
  std::optional<json::Value> Volumes;
};

// The base name of every output file of one container's backup.
std::string makeBackupTag(std::string_view imageRef, std::string_view containerId);

Result<std::string> encodeDescription(const Backup& backup);
Result<Backup> decodeDescription(std::string_view bytes);

inline std::string descriptionFileName(const std::string& tag) { return tag + ".backup.json"; }
inline std::string fileListName(const std::string& tag) { return tag + ".backup.files"; }
inline std::string archiveName(const std::string& tag) { return tag + ".tar"; }

// The name of the description's entry in an archive, its first.
inline constexpr std::string_view kArchiveEntry = "container.json";
// A description is a few kilobytes: a reader takes none larger, so that a
// hostile header or file cannot make it allocate what it claims.
inline constexpr std::int64_t kMaxSize = 64 << 20;

}  // namespace berthstow::description
