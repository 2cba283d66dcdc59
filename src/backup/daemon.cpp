/*
 * Gives the hold and exec requests a default that fails with a message, so a subclass overrides
 * just those it supports.
 */
#include "backup/daemon.h"

namespace berthstow::backup {

namespace {

// Unexpected converts to both Status and Result, so one helper serves every default here.
unexpected<Error> cannot(const std::string& what) {
  return fail("this daemon cannot " + what + " a container");
}

}  // namespace

Status Daemon::containerPause(const std::string&) { return cannot("pause"); }
Status Daemon::containerUnpause(const std::string&) { return cannot("unpause"); }
Status Daemon::containerStop(const std::string&) { return cannot("stop"); }
Status Daemon::containerStart(const std::string&) { return cannot("start"); }
Result<std::int64_t> Daemon::exec(const std::string&, const std::vector<std::string>&,
                                  const engine::ExecOutput&) {
  return cannot("run a command in");
}

}  // namespace berthstow::backup
