/*
 * Forwards the restore's requests to the engine client, adding the stored context to each call.
 * Results and errors go back to the caller as the client gives them, with no retry, translation or
 * state kept between calls. Checks for a signal and the record of creations therefore belong to a
 * wrapper around this class, not here.
 */
#include "restore/daemon.h"

namespace berthstow::restore {

Status EngineDaemon::imageInspect(const std::string& ref) {
  return client_.imageInspect(ctx_, ref);
}

Status EngineDaemon::imagePull(const std::string& ref) { return client_.imagePull(ctx_, ref); }

Result<api::ContainerCreateResponse> EngineDaemon::containerCreate(
    const api::ContainerConfig& config, const json::Value& hostConfig,
    const json::Value& networkingConfig, const std::string& name) {
  return client_.containerCreate(ctx_, config, hostConfig, networkingConfig, name);
}

Result<api::ContainerJSON> EngineDaemon::containerInspect(const std::string& id) {
  return client_.containerInspect(ctx_, id);
}

Result<std::vector<api::ContainerSummary>> EngineDaemon::containerList() {
  // Asks for stopped containers too, as the interface promises; a listing of running ones alone
  // would hide containers from the restore.
  return client_.containerList(ctx_, engine::Listed::all);
}

Status EngineDaemon::containerStart(const std::string& id) {
  return client_.containerStart(ctx_, id);
}

Result<std::optional<json::Value>> EngineDaemon::networkInspect(const std::string& id) {
  return client_.networkInspect(ctx_, id);
}

Result<std::string> EngineDaemon::networkCreate(const json::Value& request) {
  return client_.networkCreate(ctx_, request);
}

Status EngineDaemon::networkConnect(const std::string& network, const json::Value& request) {
  return client_.networkConnect(ctx_, network, request);
}

Result<std::optional<json::Value>> EngineDaemon::volumeInspect(const std::string& name) {
  return client_.volumeInspect(ctx_, name);
}

Status EngineDaemon::volumeCreate(const json::Value& request) {
  return client_.volumeCreate(ctx_, request);
}

Status EngineDaemon::containerRemove(const std::string& id) {
  return client_.containerRemove(ctx_, id);
}

Status EngineDaemon::volumeRemove(const std::string& name) {
  return client_.volumeRemove(ctx_, name);
}

Status EngineDaemon::networkRemove(const std::string& id) {
  return client_.networkRemove(ctx_, id);
}

}  // namespace berthstow::restore
