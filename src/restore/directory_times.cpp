#include "restore/directory_times.h"

#include <algorithm>

namespace berthstow::restore {
namespace {

// A run of entries without an open directory: its roots are few (one per
// mount in a backup), more only in archives of other shapes.
constexpr std::size_t kMaxRoots = 64;
// Deeper trees leave their times to the pass, which keeps what is held here
// small.
constexpr std::size_t kMaxOpen = 256;

bool inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) &&
         (path[dir.size()] == '/' || dir.ends_with('/'));
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool walkOrderLess(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;  // a's element ends first
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

Status DirectoryTimes::leave() {
  Open done = std::move(open_.back());
  open_.pop_back();
  return setTime_(done.header, done.target);
}

Status DirectoryTimes::before(const TargetPath& target) {
  const std::string& path = target.path;
  while (!open_.empty() && !inside(path, open_.back().target.path)) {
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
      if (root == path || inside(path, root) || inside(root, path)) outOfOrder_ = true;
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
