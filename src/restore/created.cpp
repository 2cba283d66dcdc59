/*
 * Keeps a record of what a restore creates and uses it to undo or explain a restore that did not
 * finish. The recording daemon passes requests on to the real one and adds a container, network or
 * volume to the record once its creation has succeeded. Missing host paths are noted separately
 * and beforehand, because afterwards they could not be told from directories that were there
 * already. At the end, finish() looks at the outcome, the signal state and the record to choose
 * between removing everything and adding advice to the error.
 */
#include "restore/created.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/interrupt.h"
#include "base/output.h"

namespace berthstow::restore {

namespace {

// The outermost missing directory on the way to `path`; empty when the
// path exists or something other than a directory stands in its way.
std::string outermostMissing(const std::string& path) {
  if (!path.starts_with('/')) return "";
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Tests one longer prefix each time round. For /srv/app/data with only /srv present, /srv
    // passes and /srv/app is returned. At the last component find() gives npos, which makes the
    // prefix the whole path and ends the loop.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    struct stat st;
    // lstat does not follow links, so a symbolic link on the way counts as something other than a
    // directory and nothing is recorded. Errors other than ENOENT also give an empty result, as
    // they do not prove that the path is missing.
    if (::lstat(prefix.c_str(), &st) != 0) return errno == ENOENT ? prefix : "";
    if (!S_ISDIR(st.st_mode)) return "";
  }
  return "";
}

// True when there was something to remove.
Result<bool> removePath(const std::string& path) {
  struct stat st;
  // Not made after all: the restore stopped before.
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::error_code ec;
  // Links below are removed, never followed.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail("remove " + path + ": " + ec.message());
  // Uses the type read before the removal, as the path can no longer be examined.
  output::labelled(S_ISDIR(st.st_mode) ? "Removed Directory:" : "Removed File:", path);
  return true;
}

}  // namespace

void Created::missingPaths(const description::Backup& backup) {
  if (!backup.Mounts) return;
  for (const auto& m : *backup.Mounts) {
    if (m.Type != "bind") continue;
    std::string missing = outermostMissing(m.Source);
    if (missing.empty()) continue;
    bool covered = false;
    // Sources /srv/app/a and /srv/app/b both give /srv/app when that is missing, and it is kept
    // once.
    for (const auto& p : paths_) covered = covered || missing == p;
    if (!covered) paths_.push_back(std::move(missing));
  }
}

void Created::container(std::string id, std::string name) {
  containers_.push_back({std::move(id), std::move(name)});
}

void Created::volume(std::string name) { volumes_.push_back(std::move(name)); }

void Created::network(std::string id, std::string name) {
  networks_.push_back({std::move(id), std::move(name)});
}

Result<bool> Created::removeAll(Daemon& daemon) {
  // Starts as success and takes the first error only, so later failures neither replace it nor
  // stop the loops.
  Status first;
  bool removed = false;
  // Whether this step succeeded; the first failure is kept.
  auto keep = [&](Status st) {
    const bool ok = static_cast<bool>(st);
    if (!ok && first) first = std::move(st);
    removed = removed || ok;
    return ok;
  };
  // Containers go first because the engine refuses to remove a volume or network that a container
  // still uses.
  for (const auto& c : containers_) {
    if (keep(daemon.containerRemove(c.id))) output::labelled("Removed Container:", c.name);
  }
  for (const auto& n : networks_) {
    if (keep(daemon.networkRemove(n.id))) output::labelled("Removed Network:", n.name);
  }
  for (const auto& v : volumes_) {
    if (keep(daemon.volumeRemove(v))) output::labelled("Removed Volume:", v);
  }
  for (const auto& p : paths_) {
    auto gone = removePath(p);
    // A path that was never made gives false, which is neither a failure nor a removal.
    if (!gone && first) first = unexpected(gone.error());
    removed = removed || (gone && *gone);
  }
  // An error takes the place of the flag, so the caller cannot tell from it whether some things
  // were removed.
  if (!first) return unexpected(first.error());
  return removed;
}

Status Created::finish(Daemon& daemon, Status failed, const std::string& file) {
  // A success stands even if a signal came after the last request, and nothing is removed.
  if (failed) return failed;
  // The signal state decides here, not the kind of error in `failed`, whose text is replaced by
  // the interrupt's.
  if (interrupt::requested()) {
    Error error = interrupt::error("while restoring " + file);
    if (auto removed = removeAll(daemon); !removed) {
      error.message += "; removing what it had created failed: " + removed.error().message;
    } else if (*removed) {
      error.message += "; removed what it had created";
    }
    return unexpected(std::move(error));
  }
  // The error stays unchanged when no container was made, or when it was whole and a later step
  // failed, such as starting it.
  if (complete_ || containers_.empty()) return failed;
  Error error = failed.error();
  const std::string& name = containers_.back().name;
  error.message += "\nContainer " + name +
                   " is incomplete: the restore did not finish. Remove it with: docker rm -v " +
                   name;
  return unexpected(std::move(error));
}

Result<api::ContainerCreateResponse> RecordingDaemon::containerCreate(
    const api::ContainerConfig& config, const json::Value& hostConfig,
    const json::Value& networkingConfig, const std::string& name) {
  // The requests below begin with this check too. The removals do not, or a signal would also
  // block the cleanup it calls for.
  if (auto st = interrupt::check(""); !st) return unexpected(st.error());
  auto made = daemon_.containerCreate(config, hostConfig, networkingConfig, name);
  // Removal goes by ID, while the name is kept for the messages.
  if (made) created_.container(made->Id, name);
  return made;
}

Status RecordingDaemon::imageInspect(const std::string& ref) {
  if (auto st = interrupt::check(""); !st) return st;
  return daemon_.imageInspect(ref);
}

Status RecordingDaemon::imagePull(const std::string& ref) {
  if (auto st = interrupt::check(""); !st) return st;
  return daemon_.imagePull(ref);
}

Result<api::ContainerJSON> RecordingDaemon::containerInspect(const std::string& id) {
  if (auto st = interrupt::check(""); !st) return unexpected(st.error());
  return daemon_.containerInspect(id);
}

Result<std::vector<api::ContainerSummary>> RecordingDaemon::containerList() {
  if (auto st = interrupt::check(""); !st) return unexpected(st.error());
  return daemon_.containerList();
}

Result<std::optional<json::Value>> RecordingDaemon::networkInspect(const std::string& id) {
  if (auto st = interrupt::check(""); !st) return unexpected(st.error());
  return daemon_.networkInspect(id);
}

Status RecordingDaemon::networkConnect(const std::string& network, const json::Value& request) {
  if (auto st = interrupt::check(""); !st) return st;
  return daemon_.networkConnect(network, request);
}

Result<std::optional<json::Value>> RecordingDaemon::volumeInspect(const std::string& name) {
  if (auto st = interrupt::check(""); !st) return unexpected(st.error());
  return daemon_.volumeInspect(name);
}

Status RecordingDaemon::containerStart(const std::string& id) {
  if (auto st = interrupt::check(""); !st) return st;
  return daemon_.containerStart(id);
}

Result<std::string> RecordingDaemon::networkCreate(const json::Value& request) {
  if (auto st = interrupt::check(""); !st) return unexpected(st.error());
  auto made = daemon_.networkCreate(request);
  // The daemon answers with the ID alone, so the name comes from the request.
  if (made) created_.network(*made, request.textOf("Name"));
  return made;
}

Status RecordingDaemon::volumeCreate(const json::Value& request) {
  if (auto st = interrupt::check(""); !st) return st;
  auto made = daemon_.volumeCreate(request);
  // Volumes are removed by name, so the name in the request is all that has to be kept.
  if (made) created_.volume(request.textOf("Name"));
  return made;
}

}  // namespace berthstow::restore
