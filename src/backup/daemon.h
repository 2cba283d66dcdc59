// What a backup asks of the daemon, behind a small interface: the command
// hands the engine client in, and tests hand in canned replies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/result.h"
#include "engine/client.h"
#include "json/value.h"

namespace berthstow::backup {

class Daemon {
 public:
  virtual ~Daemon() = default;

  virtual Result<api::ContainerJSON> containerInspect(const std::string& id) = 0;
  virtual Result<std::vector<api::ContainerSummary>> containerList(
      engine::Listed which, const engine::ListFilters& filters) = 0;
  virtual Result<std::vector<api::ImageSummary>> imageList() = 0;
  // None when the daemon has no such object.
  virtual Result<std::optional<json::Value>> networkInspect(const std::string& id) = 0;
  virtual Result<std::optional<json::Value>> volumeInspect(const std::string& name) = 0;
};

}  // namespace berthstow::backup
