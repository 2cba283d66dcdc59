/*
 * Walks the host path of each recorded mount in record order and passes what it finds to the
 * caller's callback, after setting aside vanished entries and those that OwnFiles holds. What it
 * has to report goes through Changes, which prints it or hands it to a forwarder.
 */
#include "backup/mounts.h"

#include <cerrno>

#include "base/interrupt.h"
#include "base/output.h"

namespace berthstow::backup {

void Changes::note(const std::string& path, std::string_view what) {
  std::string text = "Warning: ";
  text.append(path).append(": ").append(what);
  noteLine(std::move(text));
}

void Changes::noteLine(std::string line) {
  // The flag is true for a warning and false for a line from say(). Forwarded warnings are not
  // counted here, so summary() stays silent on a forwarding object.
  if (forward_) return forward_(std::move(line), true);
  ++count_;
  output::line(line);
}

void Changes::say(std::string line) {
  if (forward_) return forward_(std::move(line), false);
  output::line(line);
}

void Changes::summary() const {
  if (count_ == 0) return;
  output::line("Warning: " + std::to_string(count_) + (count_ == 1 ? " entry" : " entries") +
               " changed while the backup ran");
}

Status walkMounts(const description::Backup& record, const OwnFiles& own, Changes& changes,
                  const fsys::WalkPlaceFunc& fn, unsigned dirReaders) {
  if (!record.Mounts) return {};
  for (const auto& mount : *record.Mounts) {
    if (mount.Source.empty()) {
      // tmpfs: its contents live only as long as the container.
      changes.say("Skipping mount " + mount.Destination + ": it has no host path");
      continue;
    }
    const std::string& root = mount.Source;
    auto guarded = [&](const std::string& path, const struct stat* info, const Error* err,
                       const fsys::WalkPlace& place) -> Status {
      // The caller names what was interrupted (see interruptedWhile).
      if (auto st = interrupt::check(""); !st) return st;
      // A missing root is not excused: it goes on to fn with its error.
      if (err && err->code == ENOENT && path != root) {
        const bool dir = info && S_ISDIR(info->st_mode);
        changes.note(path, dir ? "directory vanished before it was read; left out with its contents"
                               : "vanished before it was read; left out");
        return {};
      }
      // Without info there is nothing to compare, so the entry reaches fn.
      if (info && own.holds(*info)) return {};
      return fn(path, info, err, place);
    };
    // The first failed walk ends the loop, leaving later mounts unread.
    if (auto st = fsys::walk(root, fsys::WalkPlaceFunc(guarded), dirReaders); !st) return st;
  }
  return {};
}

}  // namespace berthstow::backup
