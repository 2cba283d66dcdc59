// What a backup asks of the daemon, behind a small interface: the command
// hands the engine client in, and tests hand in canned replies.
#pragma once

#include <cstdint>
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

  // What holding a container still for its backup asks; a daemon that
  // cannot refuses, so that fakes need not know them.
  virtual Status containerPause(const std::string& id);
  virtual Status containerUnpause(const std::string& id);
  virtual Status containerStop(const std::string& id);
  virtual Status containerStart(const std::string& id);
  // A command run in the container, its output handed to `output` as it
  // arrives; its exit code, or an error when it could not be run.
  virtual Result<std::int64_t> exec(const std::string& id, const std::vector<std::string>& cmd,
                                    const engine::ExecOutput& output);
};

}  // namespace berthstow::backup
