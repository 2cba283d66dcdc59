// Re-creating a container from its backup description, and starting it.
#include <string>

#include "app/root.h"
#include "base/output.h"
#include "restore/host_settings.h"
#include "restore/restore.h"

namespace berthstow::restore {
namespace {

std::string lastElement(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void printMount(std::string_view age, const api::MountPoint& m) {
  output::line(std::string(age) + " Mount (type " + m.Type + ") " + m.Source + " -> " +
               m.Destination);
}

}  // namespace

Result<std::string> createContainer(const std::string& name,
                                    const std::optional<api::ContainerConfig>& config,
                                    const std::optional<api::PortMap>& portMap,
                                    const std::optional<std::vector<api::MountPoint>>& mounts) {
  description::Backup backup;
  backup.Name = name;
  backup.Config = config;
  backup.PortMap = portMap;
  backup.Mounts = mounts;
  return createContainer(backup);
}

Result<std::string> createContainer(const description::Backup& backup,
                                    const std::set<std::string>& fileSources) {
  const auto& config = backup.Config;
  const auto& mounts = backup.Mounts;
  std::string newName = lastElement(backup.Name);
  output::labelled("Restoring Container:", newName);
  if (!config) return fail("the backup description has no container configuration");

  if (!cli->imageInspect(ctx, config->Image)) {
    output::labelled("Pulling Image:", config->Image);
    if (auto pulled = cli->imagePull(ctx, config->Image); !pulled) {
      return unexpected(pulled.error());
    }
  }

  if (auto prepared = prepareHost(backup, fileSources); !prepared)
    return unexpected(prepared.error());
  auto created = cli->containerCreate(ctx, *config, creationHostConfig(backup),
                                      creationNetworkingConfig(backup), newName);
  if (!created) return unexpected(created.error());
  output::labelled("Created Container with ID:", created->Id);
  if (auto connected = connectNetworks(backup, created->Id); !connected) {
    return unexpected(connected.error());
  }
  if (mounts) {
    for (const auto& m : *mounts) printMount("Old", m);
  }

  auto inspected = cli->containerInspect(ctx, created->Id);
  if (!inspected) return unexpected(inspected.error());
  if (inspected->Mounts) {
    for (const auto& m : *inspected->Mounts) printMount("New", m);
  }
  return created->Id;
}

Status startContainer(const std::string& id) {
  output::labelled("Starting container:", id.substr(0, 12));
  return cli->containerStart(ctx, id);
}

}  // namespace berthstow::restore
