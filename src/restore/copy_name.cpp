/*
 * Rewrites a backup description so that it describes a separate container, and collects a note for
 * the differences a user should know about. The work is done on a copy of the description and on a
 * host settings value held apart from it, which is moved back in at the end. The order of the
 * steps matters: the port step reads PublishAllPorts from those settings before the last step sets
 * it to false. The network step likewise reads the old mode before it replaces it.
 */
#include "restore/copy_name.h"

#include <map>
#include <string_view>

#include "api/types.h"

namespace berthstow::restore {
namespace {

using json::Value;

std::string portsText(const std::vector<api::PortBinding>& bindings) {
  std::string text;
  for (const auto& b : bindings) {
    if (!text.empty()) text += ", ";
    text += b.HostIp.empty() ? b.HostPort : b.HostIp + ":" + b.HostPort;
  }
  return text;
}

// The default networks, which every container of the engine shares.
bool defaultNetwork(std::string_view name) {
  return name.empty() || name == "default" || name == "bridge" || name == "podman";
}

std::string listText(const Value& list) {
  std::string text;
  for (const auto& item : list.items()) {
    if (!item.isString()) continue;
    if (!text.empty()) text += ", ";
    text += item.text();
  }
  return text;
}

void copyMounts(Copy& c, const std::string& name) {
  if (!c.backup.Mounts) return;
  std::map<std::string, std::string> bindVolumes;
  for (auto& m : *c.backup.Mounts) {
    std::string was;
    if (m.Type == "volume" && api::isNamedVolume(m.Name)) {
      // Taken before the name changes, since the note tells both: for a copy named "web2", volume
      // "data" becomes "web2-data".
      was = "volume " + m.Name;
      m.Name = name + "-" + m.Name;
    } else if (m.Type == "bind") {
      // The number is worked out before the insertion, and a source seen before keeps its first
      // name. With the name "web2", the sources /a, /b and /a give web2-1, web2-2 and web2-1, so
      // mounts that shared a directory share a volume.
      auto [it, added] =
          bindVolumes.try_emplace(m.Source, name + "-" + std::to_string(bindVolumes.size() + 1));
      was = "bind mount " + m.Source;
      m.Type = "volume";
      m.Name = it->second;
    } else {
      // Anonymous volumes and the other mount types stay as they are and get no note.
      continue;
    }
    m.Driver.clear();
    c.notes.push_back("Copy: volume " + m.Name + " at " + m.Destination + " in place of " + was);
  }
}

void copyPorts(Copy& c, const Value& host) {
  if (c.backup.PortMap) {
    for (const auto& [port, bindings] : *c.backup.PortMap) {
      // A port without bindings was not published on the host, so nothing changes for it.
      if (!bindings || bindings->empty()) continue;
      c.notes.push_back("Copy: port " + port + " not published (the original publishes it on " +
                        portsText(*bindings) + ")");
    }
  }
  if (host.find("PublishAllPorts") && host.find("PublishAllPorts")->isTrue()) {
    c.notes.push_back("Copy: exposed ports not published (the original publishes them all)");
  }
  c.backup.PortMap = api::PortMap{};
}

void copyNetworks(Copy& c, Value& host) {
  const std::string mode = host.textOf("NetworkMode");
  // True once the mode needs no note of its own. With mode "backend" and a saved network
  // "backend", the loop writes the note and sets this; a mode of "host", or a network that is not
  // among the saved ones, is left for the check after the loop.
  bool modeNamed = defaultNetwork(mode) || mode == "none";
  if (c.backup.Networks && c.backup.Networks->isObject()) {
    for (const auto& [network, entry] : c.backup.Networks->members()) {
      if (defaultNetwork(network) || network == "host" || network == "none") continue;
      modeNamed = modeNamed || network == mode;
      c.notes.push_back("Copy: not on network " + network + " (the default network only)");
    }
  }
  if (!modeNamed) {
    c.notes.push_back(mode.starts_with("container:") || mode == "host"
                          ? "Copy: on the default network (the original's network mode is " + mode +
                                ")"
                          : "Copy: not on network " + mode + " (the default network only)");
  }
  // A copy without a network stays without one.
  if (mode != "none") host.set("NetworkMode", Value::string("bridge"));
  c.backup.Networks.reset();
}

void copyHostSettings(Copy& c, Value& host) {
  // These settings would still mount the original's directories and volumes next to the renamed
  // ones in the description's mounts. Mount entries of other types, such as tmpfs, are kept.
  host.erase("Binds");
  if (Value* mounts = host.find("Mounts"); mounts && mounts->isArray()) {
    std::erase_if(mounts->items(), [](const Value& m) {
      const std::string type = m.textOf("Type");
      return type == "bind" || type == "volume";
    });
  }
  if (const Value* from = host.find("VolumesFrom"); from && !from->items().empty()) {
    c.notes.push_back("Copy: no volumes from " + listText(*from) + " (the original has them)");
  }
  host.erase("VolumesFrom");
  if (const std::string driver = host.textOf("VolumeDriver"); !driver.empty()) {
    c.notes.push_back("Copy: volumes of the default driver (the original's is " + driver + ")");
  }
  host.erase("VolumeDriver");
  if (const Value* links = host.find("Links"); links && !links->items().empty()) {
    c.notes.push_back("Copy: no links to " + listText(*links) + " (the original has them)");
  }
  host.erase("Links");
  // Only a mode that joins another container is dropped; other values, such as "host", are kept
  // without a note.
  for (std::string_view key : {"IpcMode", "PidMode"}) {
    const std::string mode = host.textOf(key);
    if (!mode.starts_with("container:")) continue;
    c.notes.push_back("Copy: " + std::string(key) + " of its own (the original's is " + mode + ")");
    host.erase(key);
  }
  host.set("PublishAllPorts", Value::boolean(false));
  const Value* restart = host.find("RestartPolicy");
  // Copied out here because the policy object is replaced below; a missing policy counts as empty
  // and gets no note.
  const std::string policy = restart ? restart->textOf("Name") : "";
  if (!policy.empty() && policy != "no") {
    c.notes.push_back("Copy: restart policy \"no\" (the original's is \"" + policy + "\")");
  }
  host.set("RestartPolicy", Value::object({{"Name", Value::string("no")},
                                           {"MaximumRetryCount", Value::integer(0)}}));
}

}  // namespace

Copy copyOf(const description::Backup& original, const std::string& name) {
  Copy c{original, {}};
  c.backup.Name = name;
  // A missing host configuration, or one that is not an object, becomes an empty object, so that
  // the steps below can still set their keys.
  Value host = original.HostConfig && original.HostConfig->isObject() ? *original.HostConfig
                                                                      : Value::object();
  copyMounts(c, name);
  copyPorts(c, host);
  copyNetworks(c, host);
  copyHostSettings(c, host);
  c.backup.HostConfig = std::move(host);
  // The original's volume definitions carry its drivers and options.
  c.backup.Volumes.reset();
  return c;
}

}  // namespace berthstow::restore
