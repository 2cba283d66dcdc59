// The daemon of a backup reached through the engine client, each request
// with the background context.
#pragma once

#include "backup/daemon.h"
#include "engine/client.h"

namespace berthstow::backup {

class EngineDaemon final : public Daemon {
 public:
  EngineDaemon(engine::Client& client, const engine::Context& ctx) : client_(client), ctx_(ctx) {}

  Result<api::ContainerJSON> containerInspect(const std::string& id) override {
    return client_.containerInspect(ctx_, id);
  }
  Result<std::vector<api::ContainerSummary>> containerList(
      engine::Listed which, const engine::ListFilters& filters) override {
    return client_.containerList(ctx_, which, filters);
  }
  Result<std::vector<api::ImageSummary>> imageList() override { return client_.imageList(ctx_); }
  Result<std::optional<json::Value>> networkInspect(const std::string& id) override {
    return client_.networkInspect(ctx_, id);
  }
  Result<std::optional<json::Value>> volumeInspect(const std::string& name) override {
    return client_.volumeInspect(ctx_, name);
  }

 private:
  engine::Client& client_;
  const engine::Context& ctx_;
};

}  // namespace berthstow::backup
