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
  Status containerPause(const std::string& id) override { return client_.containerPause(ctx_, id); }
  Status containerUnpause(const std::string& id) override {
    return client_.containerUnpause(ctx_, id);
  }
  Status containerStop(const std::string& id) override { return client_.containerStop(ctx_, id); }
  Status containerStart(const std::string& id) override { return client_.containerStart(ctx_, id); }
  // Creates the exec, reads its output to the end and asks for its exit
  // code (exec.cpp). A signal ends the wait, leaving the command to run on.
  Result<std::int64_t> exec(const std::string& id, const std::vector<std::string>& cmd,
                            const engine::ExecOutput& output) override;

 private:
  engine::Client& client_;
  const engine::Context& ctx_;
};

}  // namespace berthstow::backup
