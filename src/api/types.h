// The daemon's own objects as this tool carries them: the container
// configuration, its health check, port map and bindings, mount points, and
// the parts of the inspection and list replies that the tool reads. One set
// of types serves the daemon's replies and the backup description.
//
// std::optional marks the fields where "none" (null or absent) and "present
// but empty" ([] or {}) are written differently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace berthstow::api {

using StringList = std::vector<std::string>;
// An object whose keys matter and whose values are all {}.
using KeySet = std::set<std::string>;

struct HealthConfig {
  std::optional<StringList> Test;
  std::int64_t Interval = 0;     // nanoseconds
  std::int64_t Timeout = 0;      // nanoseconds
  std::int64_t StartPeriod = 0;  // nanoseconds
  std::int64_t Retries = 0;
  bool operator==(const HealthConfig&) const = default;
};

struct ContainerConfig {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::optional<KeySet> ExposedPorts;
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  std::optional<StringList> Env;
  std::optional<StringList> Cmd;
  std::optional<HealthConfig> Healthcheck;
  bool ArgsEscaped = false;
  std::string Image;
  std::optional<KeySet> Volumes;
  std::string WorkingDir;
  std::optional<StringList> Entrypoint;
  bool NetworkDisabled = false;
  std::string MacAddress;
  std::optional<StringList> OnBuild;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string StopSignal;
  std::optional<std::int64_t> StopTimeout;
  std::optional<StringList> Shell;
  bool operator==(const ContainerConfig&) const = default;
};

struct PortBinding {
  std::string HostIp;
  std::string HostPort;
  bool operator==(const PortBinding&) const = default;
};

// Port key ("80/tcp") to its bindings; a null binding list stays none.
using PortMap = std::map<std::string, std::optional<std::vector<PortBinding>>>;

struct MountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;
  bool operator==(const MountPoint&) const = default;
};

// The host configuration as far as this tool reads or sends it.
struct HostConfig {
  std::optional<PortMap> PortBindings;
  bool operator==(const HostConfig&) const = default;
};

// The container's run state, as far as a backup that holds it still reads it.
struct ContainerState {
  bool Running = false;
  bool Paused = false;
};

// GET /containers/{id}/json, the members the tool reads.
struct ContainerJSON {
  std::string Id;
  std::string Name;
  std::optional<ContainerState> State;
  std::optional<ContainerConfig> Config;
  std::optional<api::HostConfig> HostConfig;
  std::optional<std::vector<MountPoint>> Mounts;
  // The host configuration and the network endpoints ("NetworkSettings",
  // "Networks") as the daemon sent them, every field kept.
  std::optional<json::Value> RawHostConfig;
  std::optional<json::Value> Networks;
};

// A volume name a user gave, as against the 64 hexadecimal digits that the
// daemon (and Podman) give an anonymous volume.
inline bool isNamedVolume(std::string_view name) {
  if (name.size() != 64) return !name.empty();
  for (char c : name) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return true;
  }
  return false;
}

// One entry of GET /containers/json.
struct ContainerSummary {
  std::string Id;
  std::optional<StringList> Names;  // each with a leading "/"
  std::string State;                // "running", "exited", "paused", ...
  // None when the engine leaves them out of its list.
  std::optional<std::vector<MountPoint>> Mounts;
};

// One entry of GET /images/json.
struct ImageSummary {
  std::string Id;
  std::optional<StringList> RepoTags;
};

// The reply of POST /containers/create.
struct ContainerCreateResponse {
  std::string Id;
  StringList Warnings;
};

}  // namespace berthstow::api
