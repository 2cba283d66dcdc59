#include "restore/host_settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "api/codec.h"
#include "base/output.h"
#include "base/text.h"
#include "fsys/fsys.h"

namespace berthstow::restore {

namespace {

using json::Value;

bool carriesHostConfig(const description::Backup& b) {
  return b.HostConfig && b.HostConfig->isObject();
}

const std::vector<api::MountPoint>& savedMounts(const description::Backup& b) {
  static const std::vector<api::MountPoint> none;
  return b.Mounts ? *b.Mounts : none;
}

// Whether the configuration's anonymous volumes count among what a request
// provides.
enum class ConfigVolumes { ignore, count };

// Destinations inside the container that the request already provides for:
// bind strings ("source:destination[:options]"), entries of "Mounts", and
// the configuration's anonymous volumes.
std::set<std::string> providedDestinations(const Value& host, const description::Backup& b,
                                           ConfigVolumes configVolumes) {
  std::set<std::string> dest;
  if (const Value* binds = host.find("Binds"); binds && binds->isArray()) {
    for (const auto& bind : binds->items()) {
      if (!bind.isString()) continue;
      const std::string& text = bind.text();
      auto first = text.find(':');
      if (first == std::string::npos) continue;
      auto second = text.find(':', first + 1);
      dest.insert(text.substr(
          first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
  }
  if (const Value* mounts = host.find("Mounts"); mounts && mounts->isArray()) {
    for (const auto& m : mounts->items()) dest.insert(m.textOf("Target"));
  }
  if (configVolumes == ConfigVolumes::count && b.Config && b.Config->Volumes) {
    dest.insert(b.Config->Volumes->begin(), b.Config->Volumes->end());
  }
  return dest;
}

// Podman lists a container's anonymous volumes among its bind strings by
// their generated names ("3f…e1:/data:rw,…"); sent back, they would name the
// old volume, which the new container would then share or make again under
// that name. They are left out here and come back as fresh anonymous
// volumes below, as on an engine that lists them in the configuration.
void dropAnonymousVolumeBinds(Value& host) {
  Value* binds = host.find("Binds");
  if (!binds || !binds->isArray()) return;
  std::erase_if(binds->items(), [](const Value& bind) {
    if (!bind.isString()) return false;
    const std::string& text = bind.text();
    const std::string source = text.substr(0, text.find(':'));
    return !source.starts_with('/') && !api::isNamedVolume(source);
  });
}

// Podman's words for its defaults, which Docker refuses ("Unknown runtime
// specified oci", "invalid PID mode: private"): the runtime it is set up
// with, and a namespace of the container's own. Left out, they mean the
// same default on every engine. Its limits carry the kernel's names
// ("RLIMIT_NOFILE"), which Docker would prefix once more; both engines take
// the short ones.
void useCommonWords(Value& host) {
  if (host.textOf("Runtime") == "oci") host.erase("Runtime");
  for (std::string_view mode : {"PidMode", "UTSMode"}) {
    if (host.textOf(mode) == "private") host.erase(mode);
  }
  Value* limits = host.find("Ulimits");
  if (!limits || !limits->isArray()) return;
  for (Value& limit : limits->items()) {
    std::string name = limit.textOf("Name");
    if (!name.starts_with("RLIMIT_")) continue;
    name.erase(0, 7);
    limit.set("Name", Value::string(asciiLower(name)));
  }
}

void addMissingVolumes(Value& host, const description::Backup& b,
                       const std::set<std::string>& byName) {
  const std::set<std::string> mounted = providedDestinations(host, b, ConfigVolumes::ignore);
  const std::set<std::string> anonymous = providedDestinations(host, b, ConfigVolumes::count);
  std::vector<Value> added;
  for (const auto& m : savedMounts(b)) {
    if (m.Type != "volume") continue;
    const bool named = api::isNamedVolume(m.Name) || byName.contains(m.Name);
    // A named volume replaces the anonymous one the configuration would give.
    if (named ? mounted.contains(m.Destination) : anonymous.contains(m.Destination)) continue;
    Value mount = Value::object({{"Type", Value::string("volume")}});
    if (named) mount.set("Source", Value::string(m.Name));
    mount.set("Target", Value::string(m.Destination));
    if (!m.RW) mount.set("ReadOnly", Value::boolean(true));
    added.push_back(std::move(mount));
  }
  if (added.empty()) return;
  Value* mounts = host.find("Mounts");
  if (!mounts || !mounts->isArray()) {
    host.set("Mounts", Value::array());
    mounts = host.find("Mounts");
  }
  for (auto& mount : added) mounts->items().push_back(std::move(mount));
}

const Value* savedNetworks(const description::Backup& b) {
  return carriesHostConfig(b) && b.Networks && b.Networks->isObject() ? &*b.Networks : nullptr;
}

Value endpointOf(const Value& entry) {
  const Value* settings = entry.find("EndpointSettings");
  return settings ? *settings : Value::object();
}

// The daemon resolves a name that no network has as a prefix of some
// network's ID; only a network of exactly that name is the saved one.
Status ensureNetwork(Daemon& daemon, const std::string& name, const Value& entry) {
  auto found = daemon.networkInspect(name);
  if (!found) return unexpected(found.error());
  if (*found && (*found)->textOf("Name") == name) {
    output::labelled("Using Network:", name);
    return {};
  }
  // Without a definition there is nothing to make it from; the creation
  // then fails with the daemon's word for the missing network.
  const Value* definition = entry.find("Network");
  if (!definition || !definition->isObject()) return {};
  Value request = *definition;
  request.set("Name", Value::string(name));
  request.set("CheckDuplicate", Value::boolean(true));
  auto created = daemon.networkCreate(request);
  if (!created) return unexpected(created.error());
  output::labelled("Created Network:", name);
  return {};
}

// The definition of a named volume: the saved one, or for a description
// without one the driver its mount point names.
Value volumeRequest(const description::Backup& b, const api::MountPoint& m) {
  Value request = Value::object({{"Name", Value::string(m.Name)}});
  const Value* saved = b.Volumes && b.Volumes->isObject() ? b.Volumes->find(m.Name) : nullptr;
  if (!saved) {
    if (!m.Driver.empty()) request.set("Driver", Value::string(m.Driver));
    return request;
  }
  if (const Value* v = saved->find("Driver")) request.set("Driver", *v);
  if (const Value* v = saved->find("Options")) request.set("DriverOpts", *v);
  if (const Value* v = saved->find("Labels")) request.set("Labels", *v);
  return request;
}

Status ensureVolume(Daemon& daemon, const description::Backup& b, const api::MountPoint& m) {
  auto found = daemon.volumeInspect(m.Name);
  if (!found) return unexpected(found.error());
  if (*found) {
    output::labelled("Using Volume:", m.Name);
    return {};
  }
  if (auto created = daemon.volumeCreate(volumeRequest(b, m)); !created) return created;
  output::labelled("Created Volume:", m.Name);
  return {};
}

// A missing source would fail the creation of a mount from it; the
// restore writes the saved files into it afterwards. A single file mounted
// on its own must not become a directory, or its entry could not be
// restored.
Status makeBindSource(const std::string& source, bool asFile) {
  const auto slash = source.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : source.substr(0, slash);
  if (auto made = fsys::makeDirectories(asFile ? parent : source); !made) return made;
  if (!asFile) {
    output::labelled("Created Directory:", source);
    return {};
  }
  auto fd = fsys::openFile(source, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return unexpected(fd.error());
  output::labelled("Created File:", source);
  return {};
}

// Docker marks the volumes it makes for a container with this label, which
// its prune and its removal of a container's volumes go by; other engines
// keep it as a plain label.
Value anonymousVolumeRequest(const std::string& name) {
  return Value::object(
      {{"Name", Value::string(name)},
       {"Labels", Value::object({{"com.docker.volume.anonymous", Value::string("")}})}});
}

bool missing(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The daemon makes these itself and refuses to make them again. Podman
// names its default network "podman" and reports the containers on it in
// the "bridge" mode: that network is the target engine's default one, which
// the creation joins, not a network of the user's to make or connect.
bool podmanDefaultNetwork(const description::Backup& b, std::string_view name) {
  return name == "podman" && primaryNetwork(b) == "bridge";
}

bool predefinedNetwork(const description::Backup& b, std::string_view name) {
  return name == "bridge" || name == "host" || name == "none" || podmanDefaultNetwork(b, name);
}

}  // namespace

json::Value creationHostConfig(const description::Backup& backup,
                               const std::set<std::string>& byName) {
  Value host = carriesHostConfig(backup) ? *backup.HostConfig : Value::object();
  host.set("PortBindings", api::portMapValue(backup.PortMap));
  dropAnonymousVolumeBinds(host);
  useCommonWords(host);
  // Named after the network it joins, so that no engine puts it on its
  // default network as well.
  if (const std::string primary = primaryNetwork(backup);
      !primary.empty() && primary != "bridge" && host.textOf("NetworkMode") == "bridge") {
    host.set("NetworkMode", Value::string(primary));
  }
  addMissingVolumes(host, backup, byName);
  return host;
}

std::string primaryNetwork(const description::Backup& backup) {
  if (!carriesHostConfig(backup)) return "";
  std::string mode = backup.HostConfig->textOf("NetworkMode");
  if (!mode.empty() && mode != "default" && mode != "bridge") return mode;
  // Podman reports "bridge" for a container on any network of the bridge
  // driver; when the default one is not among its networks, the first of
  // them (Podman lists them by name) is joined at the creation and the
  // others after it, each with its own settings.
  const Value* networks = savedNetworks(backup);
  if (networks && !networks->members().empty() && !networks->find("bridge") &&
      !networks->find("podman")) {
    return networks->members().front().first;
  }
  return "bridge";
}

json::Value creationNetworkingConfig(const description::Backup& backup) {
  const Value* networks = savedNetworks(backup);
  const std::string primary = primaryNetwork(backup);
  // The default network is the target engine's own ("podman" on Podman,
  // which knows no "bridge" network), and takes no settings of the user's.
  if (primary == "bridge") return Value();
  const Value* entry = networks ? networks->find(primary) : nullptr;
  if (!entry) return Value();
  return Value::object({{"EndpointsConfig", Value::object({{primary, endpointOf(*entry)}})}});
}

Status prepareHost(Daemon& daemon, const description::Backup& backup,
                   const std::set<std::string>& fileSources, const std::set<std::string>& byName) {
  if (const Value* networks = savedNetworks(backup)) {
    for (const auto& [name, entry] : networks->members()) {
      if (predefinedNetwork(backup, name)) continue;
      if (auto st = ensureNetwork(daemon, name, entry); !st) return st;
    }
  }
  std::set<std::string> seen;
  for (const auto& m : savedMounts(backup)) {
    if (m.Type != "volume" || !api::isNamedVolume(m.Name) || !seen.insert(m.Name).second) continue;
    if (auto st = ensureVolume(daemon, backup, m); !st) return st;
  }
  for (const auto& source : missingBindSources(backup)) {
    if (auto st = makeBindSource(source, fileSources.contains(source)); !st) return st;
  }
  for (const auto& name : byName) {
    if (auto st = daemon.volumeCreate(anonymousVolumeRequest(name)); !st) return st;
    output::labelled("Created Volume:", name + " (anonymous, under its saved name)");
  }
  return {};
}

Result<std::set<std::string>> freeAnonymousVolumes(Daemon& daemon,
                                                   const description::Backup& backup) {
  std::set<std::string> free;
  for (const auto& m : savedMounts(backup)) {
    if (m.Type != "volume" || m.Name.empty() || api::isNamedVolume(m.Name)) continue;
    auto found = daemon.volumeInspect(m.Name);
    if (!found) return unexpected(found.error());
    if (!*found) free.insert(m.Name);
  }
  return free;
}

std::set<std::string> missingBindSources(const description::Backup& backup) {
  std::set<std::string> sources;
  if (!carriesHostConfig(backup)) return sources;
  for (const auto& m : savedMounts(backup)) {
    if (m.Type == "bind" && missing(m.Source)) sources.insert(m.Source);
  }
  return sources;
}

Status connectNetworks(Daemon& daemon, const description::Backup& backup, const std::string& id) {
  const Value* networks = savedNetworks(backup);
  if (!networks) return {};
  const std::string primary = primaryNetwork(backup);
  for (const auto& [name, entry] : networks->members()) {
    if (name == primary || podmanDefaultNetwork(backup, name)) continue;
    Value request =
        Value::object({{"Container", Value::string(id)}, {"EndpointConfig", endpointOf(entry)}});
    if (auto st = daemon.networkConnect(name, request); !st) return st;
    output::labelled("Connected to Network:", name);
  }
  return {};
}

}  // namespace berthstow::restore
