// What the description carries beyond the four fields of a container's
// record: its host configuration, its networks and its named volumes, so
// that a restore can make the same container again.
#include "backup/host_settings.h"

#include <string_view>

namespace berthstow::backup {

namespace {

// Copies the members of `from` named in `keys`, in `from`'s order; the rest
// of the daemon's object names this run (IDs, times, state, attached
// containers) or is not the user's to set.
json::Value pick(const json::Value& from, std::initializer_list<std::string_view> keys) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : from.members()) {
    for (auto wanted : keys) {
      if (key == wanted) out.members().emplace_back(key, value);
    }
  }
  return out;
}

// The daemon adds the container's short ID to its aliases on every
// user-defined network; a new container gets its own.
json::Value endpointSettings(const json::Value& endpoint, const std::string& containerId) {
  json::Value out = pick(endpoint, {"IPAMConfig", "Links", "Aliases", "DriverOpts"});
  if (json::Value* aliases = out.find("Aliases"); aliases && aliases->isArray()) {
    const std::string shortId = containerId.substr(0, 12);
    std::erase_if(aliases->items(), [&](const json::Value& a) {
      return a.isString() && !shortId.empty() && a.text() == shortId;
    });
  }
  return out;
}

Result<json::Value> networks(Daemon& daemon, const json::Value& attached,
                             const std::string& containerId) {
  json::Value out = json::Value::object();
  for (const auto& [name, endpoint] : attached.members()) {
    auto network = daemon.networkInspect(name);
    if (!network) return unexpected(network.error());
    json::Value entry = json::Value::object();
    entry.set("EndpointSettings", endpointSettings(endpoint, containerId));
    // A stopped container keeps its endpoint on a network removed since (and
    // the daemon answers a name no network has with a network whose ID
    // begins with it); without a definition the restore leaves that network
    // to the user.
    if (*network && (*network)->textOf("Name") == name) {
      entry.set("Network", pick(**network, {"Name", "Driver", "EnableIPv6", "IPAM", "Internal",
                                            "Attachable", "Options", "Labels"}));
    }
    out.members().emplace_back(name, std::move(entry));
  }
  return out;
}

Result<json::Value> namedVolumes(Daemon& daemon, const std::vector<api::MountPoint>& mounts) {
  json::Value out = json::Value::object();
  for (const auto& m : mounts) {
    if (m.Type != "volume" || !api::isNamedVolume(m.Name) || out.find(m.Name)) continue;
    auto volume = daemon.volumeInspect(m.Name);
    if (!volume) return unexpected(volume.error());
    // Gone since the container was made: the restore makes it again with
    // the driver of its mount point.
    if (!*volume) continue;
    out.members().emplace_back(m.Name, pick(**volume, {"Driver", "Options", "Labels"}));
  }
  return out;
}

}  // namespace

Status recordHostSettings(Daemon& daemon, const api::ContainerJSON& container,
                          description::Backup& record) {
  if (!container.RawHostConfig || !container.RawHostConfig->isObject()) return {};
  record.HostConfig = container.RawHostConfig;
  json::Value attached = container.Networks && container.Networks->isObject()
                             ? *container.Networks
                             : json::Value::object();
  auto nets = networks(daemon, attached, container.Id);
  if (!nets) return unexpected(nets.error());
  record.Networks = std::move(*nets);
  auto volumes = namedVolumes(daemon, container.Mounts.value_or(std::vector<api::MountPoint>{}));
  if (!volumes) return unexpected(volumes.error());
  record.Volumes = std::move(*volumes);
  return {};
}

}  // namespace berthstow::backup
