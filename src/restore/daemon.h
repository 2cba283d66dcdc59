// The daemon as the restore uses it: the calls it makes, behind an
// interface that a test can replace, and the one implementation over the
// engine client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/result.h"
#include "engine/client.h"
#include "json/value.h"

namespace berthstow::restore {

// The restore code depends on this interface alone, which lets a wrapper such as RecordingDaemon
// stand in front of the engine. A method added here has to be added to the wrapper as well, where
// it needs a decision on whether it may still run after a signal.
class Daemon {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this class.
  virtual ~Daemon() = default;

  // createContainer() takes a failure as the reason to pull the image.
  virtual Status imageInspect(const std::string& ref) = 0;
  virtual Status imagePull(const std::string& ref) = 0;
  // The ID in the response is what the later inspect, start and remove calls are given; `name` is
  // the name asked for.
  virtual Result<api::ContainerCreateResponse> containerCreate(const api::ContainerConfig& config,
                                                               const json::Value& hostConfig,
                                                               const json::Value& networkingConfig,
                                                               const std::string& name) = 0;
  virtual Result<api::ContainerJSON> containerInspect(const std::string& id) = 0;
  // Every container, running or not.
  virtual Result<std::vector<api::ContainerSummary>> containerList() = 0;
  virtual Status containerStart(const std::string& id) = 0;
  // There are three outcomes: an error, a success without a value, and a value. Callers must test
  // both levels before reading it.
  virtual Result<std::optional<json::Value>> networkInspect(const std::string& id) = 0;
  // Returns the new network's ID, the form in which networkRemove() is given it when the creation
  // is undone.
  virtual Result<std::string> networkCreate(const json::Value& request) = 0;
  virtual Status networkConnect(const std::string& network, const json::Value& request) = 0;
  virtual Result<std::optional<json::Value>> volumeInspect(const std::string& name) = 0;
  // Returns no identifier: the volume is known by the "Name" in the request, and volumeRemove() is
  // given that name.
  virtual Status volumeCreate(const json::Value& request) = 0;
  // For a restore that undoes its creations.
  virtual Status containerRemove(const std::string& id) = 0;
  virtual Status volumeRemove(const std::string& name) = 0;
  virtual Status networkRemove(const std::string& id) = 0;
};

// Every call goes to the engine client with the same context.
class EngineDaemon final : public Daemon {
 public:
  // Keeps references and owns neither object, so the client and the context must both outlive this
  // one.
  EngineDaemon(engine::Client& client, const engine::Context& ctx) : client_(client), ctx_(ctx) {}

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
  Status containerRemove(const std::string& id) override;
  Status volumeRemove(const std::string& name) override;
  Status networkRemove(const std::string& id) override;

 private:
  engine::Client& client_;
  const engine::Context& ctx_;
};

}  // namespace berthstow::restore
