#include "backup/hold.h"

#include <chrono>
#include <cstdio>

#include "backup/exec.h"
#include "base/interrupt.h"
#include "base/output.h"

namespace berthstow::backup {

namespace {

enum class HoldMode { none, pause, stop };

std::string labelOf(const api::ContainerJSON& c, const char* key) {
  if (!c.Config || !c.Config->Labels) return {};
  auto it = c.Config->Labels->find(key);
  return it == c.Config->Labels->end() ? std::string() : it->second;
}

// The name the docker command line takes: without the daemon's leading "/".
std::string shownName(const api::ContainerJSON& c) {
  if (c.Name.size() > 1 && c.Name.front() == '/') return c.Name.substr(1);
  if (!c.Name.empty()) return c.Name;
  return c.Id.substr(0, 12);
}

// The command line applies to every container; without it, each
// container's labels say.
Result<HoldMode> holdMode(const Options& options, const api::ContainerJSON& c,
                          const std::string& name) {
  if (options.pause) return HoldMode::pause;
  if (options.stop) return HoldMode::stop;
  const bool pause = labelOf(c, kPauseLabel) == "true";
  const bool stop = labelOf(c, kStopLabel) == "true";
  if (pause && stop) {
    return fail("container " + name + " has both " + kPauseLabel + "=true and " + kStopLabel +
                "=true; it can be held only one way");
  }
  if (pause) return HoldMode::pause;
  if (stop) return HoldMode::stop;
  return HoldMode::none;
}

// The second failure, when there is one, on a line of its own after the
// first: a container left paused must not go unmentioned behind the error
// that came before.
Status joined(Status first, Status second) {
  if (!first && !second) {
    return fail(first.error().message + "\n" + second.error().message);
  }
  return first ? second : first;
}

// A container held still from begin() until resume() or the end of the
// scope, whichever comes first: every way out of a backup resumes it.
class Hold {
 public:
  Hold(Daemon& daemon, HoldMode mode, std::string id, std::string name)
      : daemon_(daemon), mode_(mode), id_(std::move(id)), name_(std::move(name)) {}
  ~Hold() { (void)resume(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // First the line that says how to resume it by hand, should this run be
  // killed before it does.
  Status begin() {
    const bool pause = mode_ == HoldMode::pause;
    output::line(
        (pause ? "Pausing " : "Stopping ") + name_ +
        " while its files are read; should this run be killed, " +
        (pause ? "resume it with: docker unpause " : "start it again with: docker start ") + name_);
    output::flush();
    started_ = std::chrono::steady_clock::now();
    Status st = pause ? daemon_.containerPause(id_) : daemon_.containerStop(id_);
    if (!st) {
      return fail(std::string("cannot ") + (pause ? "pause " : "stop ") + name_ +
                  " for its backup: " + st.error().message);
    }
    held_ = true;
    return {};
  }

  Status resume() {
    if (!held_) return {};
    held_ = false;
    const bool pause = mode_ == HoldMode::pause;
    Status st = pause ? daemon_.containerUnpause(id_) : daemon_.containerStart(id_);
    ended_ = std::chrono::steady_clock::now();
    if (!st) {
      return fail(std::string("cannot ") + (pause ? "unpause " : "start ") + name_ +
                  " again: " + st.error().message + "; it stays " +
                  (pause ? "paused until: docker unpause " : "stopped until: docker start ") +
                  name_);
    }
    return {};
  }

  // From the request that held it to the reply that resumed it.
  std::string heldFor() const {
    const double ms = std::chrono::duration<double, std::milli>(ended_ - started_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
  }

 private:
  Daemon& daemon_;
  HoldMode mode_;
  std::string id_;
  std::string name_;
  bool held_ = false;
  std::chrono::steady_clock::time_point started_, ended_;
};

Status readHeld(Daemon& daemon, const Options& options, const api::ContainerJSON& c,
                const std::string& name, HoldMode mode, const std::function<Status()>& readFiles) {
  const bool running = c.State && c.State->Running && !c.State->Paused;
  // A stopped container is still already, and a paused one stays as it is.
  if (mode == HoldMode::none || !running) {
    // Before the reading, so that the run's last line stays its last.
    if (running && c.Mounts && !c.Mounts->empty()) {
      output::errorLine("Warning: " + name +
                        " is running while its files are read, so the backup may hold a torn "
                        "copy; --pause gives a consistent one");
    }
    return readFiles();
  }
  if (auto st = interrupt::check("before holding " + name); !st) return st;
  Hold hold(daemon, mode, c.Id, name);
  if (auto st = hold.begin(); !st) return st;
  Status read = readFiles();
  Status resumed = hold.resume();
  if (resumed && options.verbose) output::line("Held " + name + " for " + hold.heldFor());
  return joined(std::move(read), std::move(resumed));
}

}  // namespace

Status checkHoldOptions(const Options& options) {
  if (options.pause && options.stop) {
    return fail(
        "--pause and --stop cannot be used together: a container is either paused or "
        "stopped for its backup");
  }
  return {};
}

Status aroundFiles(Daemon& daemon, const Options& options, const api::ContainerJSON& container,
                   const std::function<Status()>& readFiles) {
  const std::string name = shownName(container);
  auto mode = holdMode(options, container, name);
  if (!mode) return unexpected(mode.error());
  const std::string pre = labelOf(container, kExecPreLabel);
  const std::string post = labelOf(container, kExecPostLabel);
  Status result;
  if (!pre.empty()) result = runInContainer(daemon, container.Id, name, kExecPreLabel, pre);
  if (result) result = readHeld(daemon, options, container, name, *mode, readFiles);
  // After a signal the run ends as soon as the container is resumed; the
  // post command would only be cut short in its turn.
  if (!post.empty() && !interrupt::requested()) {
    result =
        joined(std::move(result), runInContainer(daemon, container.Id, name, kExecPostLabel, post));
  }
  return result;
}

}  // namespace berthstow::backup
