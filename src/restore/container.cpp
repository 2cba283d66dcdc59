// Re-creating a container from its backup description, and starting it.
#include <string>

#include "base/output.h"
#include "base/path.h"
#include "restore/host_settings.h"
#include "restore/restore.h"

namespace berthstow::restore {
namespace {

void printMount(std::string_view age, const api::MountPoint& m) {
  output::line(std::string(age) + " Mount (type " + m.Type + ") " + m.Source + " -> " +
               m.Destination);
}

}  // namespace

// Stops at the first failure and undoes nothing itself: when connecting the networks or the later
// inspection fails, the container already exists, and the caller gets the error instead of its ID.
Result<std::string> createContainer(Daemon& daemon, const description::Backup& backup,
                                    const std::set<std::string>& fileSources,
                                    const std::vector<std::string>& notes,
                                    const std::set<std::string>& anonymousByName,
                                    const std::optional<std::vector<api::MountPoint>>& oldMounts) {
  const auto& config = backup.Config;
  // When given, oldMounts takes precedence, but just for the printed Old lines; the host
  // preparation and the creation work from `backup`.
  const auto& mounts = oldMounts ? oldMounts : backup.Mounts;
  std::string newName(lastElement(backup.Name));
  for (const auto& note : notes) output::line(note);
  if (!config) return fail("the backup description has no container configuration");

  // Any failed inspection leads to a pull, not just a missing image, so the inspection's own error
  // is dropped and the pull's is the one reported.
  if (!daemon.imageInspect(config->Image)) {
    output::labelled("Pulling Image:", config->Image);
    if (auto pulled = daemon.imagePull(config->Image); !pulled) {
      return unexpected(pulled.error());
    }
  }

  // Comes before the creation, so that a failure here returns while there is no new container yet.
  if (auto prepared = prepareHost(daemon, backup, fileSources, anonymousByName); !prepared)
    return unexpected(prepared.error());
  auto created = daemon.containerCreate(*config, creationHostConfig(backup, anonymousByName),
                                        creationNetworkingConfig(backup), newName);
  if (!created) return unexpected(created.error());
  output::labelled("Created Container with ID:", created->Id);
  if (auto connected = connectNetworks(daemon, backup, created->Id); !connected) {
    return unexpected(connected.error());
  }
  if (mounts) {
    for (const auto& m : *mounts) printMount("Old", m);
  }

  // The New lines come from the daemon's answer about the created container, not from the
  // description.
  auto inspected = daemon.containerInspect(created->Id);
  if (!inspected) return unexpected(inspected.error());
  if (inspected->Mounts) {
    for (const auto& m : *inspected->Mounts) printMount("New", m);
  }
  return created->Id;
}

void announceContainer(const description::Backup& backup) {
  output::labelled("Restoring Container:", lastElement(backup.Name));
}

Status startContainer(Daemon& daemon, const std::string& id) {
  // Only the printed ID is shortened, and one of fewer than 12 characters is printed whole; the
  // request gets the full ID.
  output::labelled("Starting container:", id.substr(0, 12));
  return daemon.containerStart(id);
}

}  // namespace berthstow::restore
