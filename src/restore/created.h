// What one restore has made, recorded as it is made: the container, the
// volumes and networks it had the daemon create, and the host paths of bind
// sources that did not exist before. A restore that a signal ends removes
// them again, since a half-restored container looks whole; one that fails
// for another reason keeps them and says how to remove the container.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "description/description.h"
#include "restore/daemon.h"

namespace berthstow::restore {

class Created {
 public:
  // The bind sources of the backup that are missing on the host, each as
  // the outermost of its directories that is missing: everything at or
  // below it is made by this restore. Taken before anything is made.
  void missingPaths(const description::Backup& backup);

  void container(std::string id, std::string name);
  void volume(std::string name);
  void network(std::string id, std::string name);
  // Every entry is written: the container is whole.
  void complete() { complete_ = true; }

  // Removes what was made, the container first, one line each; goes on past
  // a failure and returns the first. True when anything was removed.
  Result<bool> removeAll(Daemon& daemon);

  // The ending of a restore that failed with `failed` (success passes
  // through): after a signal, everything made is removed and the error says
  // so; after another failure with an incomplete container, the error's text
  // gains a line that says how to remove it.
  Status finish(Daemon& daemon, Status failed, const std::string& file);

 private:
  struct Object {
    std::string id;
    std::string name;
  };
  std::vector<Object> containers_;
  std::vector<Object> networks_;
  std::vector<std::string> volumes_;
  std::vector<std::string> paths_;
  bool complete_ = false;
};

// The daemon as the restore uses it, recording in `created` each creation
// that succeeds. Once a signal has come, no further request is made but
// the removals.
class RecordingDaemon final : public Daemon {
 public:
  RecordingDaemon(Daemon& daemon, Created& created) : daemon_(daemon), created_(created) {}

  Status imageInspect(const std::string& ref) override;
  Status imagePull(const std::string& ref) override;
  Result<api::ContainerCreateResponse> containerCreate(const api::ContainerConfig& config,
                                                       const json::Value& hostConfig,
                                                       const json::Value& networkingConfig,
                                                       const std::string& name) override;
  Result<api::ContainerJSON> containerInspect(const std::string& id) override;
  Result<std::vector<api::ContainerSummary>> containerList() override;
  Status containerStart(const std::string& id) override;
  Result<std::optional<json::Value>> networkInspect(const std::string& id) override;
  Result<std::string> networkCreate(const json::Value& request) override;
  Status networkConnect(const std::string& network, const json::Value& request) override;
  Result<std::optional<json::Value>> volumeInspect(const std::string& name) override;
  Status volumeCreate(const json::Value& request) override;
  Status containerRemove(const std::string& id) override { return daemon_.containerRemove(id); }
  Status volumeRemove(const std::string& name) override { return daemon_.volumeRemove(name); }
  Status networkRemove(const std::string& id) override { return daemon_.networkRemove(id); }

 private:
  Daemon& daemon_;
  Created& created_;
};

}  // namespace berthstow::restore
