// The engine client: one object, one method per operation of the daemon,
// HTTP over the daemon's Unix socket through libcurl, pinned to one API
// version, with the daemon's failures turned into the tool's error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/result.h"
#include "json/value.h"

namespace berthstow::engine {

// The background context handed to every operation: never cancelled, no
// deadline, no values.
struct Context {};

inline constexpr const char* kDefaultSocket = "/var/run/docker.sock";
inline constexpr const char* kDefaultVersion = "1.36";

// Which containers a list names: the running ones, or all of them.
enum class Listed { running, all };

// The daemon's own filters of a container list, each key with the values
// given for it in order (label, name, network and the rest); the daemon
// checks the keys.
using ListFilters = std::map<std::string, std::vector<std::string>>;
// GET /exec/{id}/json, the members the tool reads: the exit code is none
// while the command runs.
struct ExecState {
  bool Running = false;
  std::optional<std::int64_t> ExitCode;
};

// Receives a command's output as it arrives: the stream it came on (1 for
// standard output, 2 for standard error) and the bytes. False ends the
// transfer.
using ExecOutput = std::function<bool(int stream, std::string_view bytes)>;

class Client {
 public:
  // Opens no connection; the first operation does. The socket path is a
  // parameter so that tests can aim the client at a fake daemon.
  static Result<std::unique_ptr<Client>> create(std::string socketPath = kDefaultSocket,
                                                std::string version = kDefaultVersion);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<api::ContainerJSON> containerInspect(const Context& ctx, const std::string& id);
  // Without filters the request carries none.
  Result<std::vector<api::ContainerSummary>> containerList(const Context& ctx, Listed which,
                                                           const ListFilters& filters = {});
  Result<std::vector<api::ImageSummary>> imageList(const Context& ctx);
  // Success or failure only; the reply's content is not used.
  Status imageInspect(const Context& ctx, const std::string& ref);
  // Requests the pull and reads the daemon's progress stream to its end,
  // discarding it. Fails with the request's error or the stream's.
  Status imagePull(const Context& ctx, const std::string& ref);
  Result<api::ContainerCreateResponse> containerCreate(const Context& ctx,
                                                       const api::ContainerConfig& config,
                                                       const api::HostConfig& hostConfig,
                                                       const std::string& name);
  // The same creation with a host configuration and a networking
  // configuration sent as given (null for none).
  Result<api::ContainerCreateResponse> containerCreate(const Context& ctx,
                                                       const api::ContainerConfig& config,
                                                       const json::Value& hostConfig,
                                                       const json::Value& networkingConfig,
                                                       const std::string& name);
  Status containerStart(const Context& ctx, const std::string& id);
  // Freezes every process of a running container, and thaws them again.
  Status containerPause(const Context& ctx, const std::string& id);
  Status containerUnpause(const Context& ctx, const std::string& id);
  // Stops a container within its own stop time-out; one already stopped
  // counts as success.
  Status containerStop(const Context& ctx, const std::string& id);

  // A command run inside a running container: created with its output
  // attached and no terminal (the exec's ID), started and read to its end
  // through `output` (the frames of the daemon's multiplexed stream taken
  // apart), then asked for its exit code. `stop` is asked about once a
  // second while the command runs; true ends the wait ("transfer stopped").
  Result<std::string> execCreate(const Context& ctx, const std::string& container,
                                 const std::vector<std::string>& cmd);
  Status execStart(const Context& ctx, const std::string& execId, const ExecOutput& output,
                   const std::function<bool()>& stop = {});
  Result<ExecState> execInspect(const Context& ctx, const std::string& execId);

  // Inspections of networks and volumes by name or ID: the reply, or none
  // when the daemon has no such object (a 404); an empty name is none too.
  Result<std::optional<json::Value>> networkInspect(const Context& ctx, const std::string& id);
  Result<std::optional<json::Value>> volumeInspect(const Context& ctx, const std::string& name);
  // The request bodies are the daemon's create and connect objects; the
  // network's creation returns its ID.
  Result<std::string> networkCreate(const Context& ctx, const json::Value& request);
  Status networkConnect(const Context& ctx, const std::string& network, const json::Value& request);
  Status volumeCreate(const Context& ctx, const json::Value& request);

  // Removals of what a restore made, for one that is interrupted: the
  // container (forced, with its anonymous volumes), a volume, a network.
  Status containerRemove(const Context& ctx, const std::string& id);
  Status volumeRemove(const Context& ctx, const std::string& name);
  Status networkRemove(const Context& ctx, const std::string& id);

  // The version in use: the pinned one, or the daemon's minimum after it
  // refused the pinned one as too old.
  const std::string& version() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  Result<std::optional<json::Value>> findObject(const std::string& collection,
                                                const std::string& id);
  std::unique_ptr<Impl> impl_;
};

}  // namespace berthstow::engine
