// What a container's backup does around the reading of its files: a
// command run inside it before and after (its labels), and the container
// held still meanwhile (frozen, or stopped and started again), so that
// every file is read as it stood at one moment.
#pragma once

#include <functional>
#include <string>

#include "api/types.h"
#include "backup/daemon.h"
#include "backup/options.h"
#include "base/result.h"

namespace berthstow::backup {

inline constexpr const char* kPauseLabel = "berthstow.backup.pause";
inline constexpr const char* kStopLabel = "berthstow.backup.stop";
inline constexpr const char* kExecPreLabel = "berthstow.backup.exec-pre";
inline constexpr const char* kExecPostLabel = "berthstow.backup.exec-post";

// Refuses options that ask for two ways of holding at once.
Status checkHoldOptions(const Options& options);

// Runs `readFiles` for the inspected container: its exec-pre command
// first (whose failure skips the reading), the container held as the
// options or its labels ask (a running container read without a hold gets
// a warning on standard error), resumed whatever the reading gave, then
// its exec-post command whatever came before but a signal. The first failure is the
// result; a failed resume or exec-post after it is added on a line of its
// own.
Status aroundFiles(Daemon& daemon, const Options& options, const api::ContainerJSON& container,
                   const std::function<Status()>& readFiles);

}  // namespace berthstow::backup
