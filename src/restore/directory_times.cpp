#include "restore/directory_times.h"

#include <algorithm>

#include "base/path.h"

namespace berthstow::restore {
namespace {

// A run of entries without an open directory: its roots are few (one per
// mount in a backup), more only in archives of other shapes.
constexpr std::size_t kMaxRoots = 64;
// Deeper trees leave their times to the pass, which keeps what is held here
// small.
constexpr std::size_t kMaxOpen = 256;

}  // namespace

Status DirectoryTimes::leave() {
  Open done = std::move(open_.back());
  open_.pop_back();
  return setTime_(done.header, done.target);
}

Status DirectoryTimes::before(const TargetPath& target) {
  const std::string& path = target.path;
  while (!open_.empty() && !liesBelow(path, open_.back().target.path)) {
    if (auto left = leave(); !left) return left;
  }
  if (outOfOrder_) return {};
  if (!open_.empty()) {
    // Within a run: after the last entry, and directly in the innermost
    // open directory.
    if (!walkOrderLess(last_, path) || parentOf(path) != open_.back().target.path) {
      outOfOrder_ = true;
    }
  } else {
    // A new run must not reach into an earlier one, nor hold it.
    for (const auto& root : roots_) {
      if (root == path || liesBelow(path, root) || liesBelow(root, path)) outOfOrder_ = true;
    }
    if (roots_.size() == kMaxRoots) outOfOrder_ = true;
    roots_.push_back(path);
  }
  last_ = path;
  return {};
}

void DirectoryTimes::entered(const tar::Header& h, const TargetPath& target) {
  if (open_.size() == kMaxOpen) outOfOrder_ = true;
  if (outOfOrder_) return;
  open_.push_back(Open{h, target});
}

Status DirectoryTimes::finish() {
  while (!open_.empty()) {
    if (auto left = leave(); !left) return left;
  }
  return {};
}

}  // namespace berthstow::restore
