#include "fsys/dir_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "fsys/dirents.h"

namespace berthstow::fsys {
namespace {

// Beneath the root only, through no link and into no other mount: a
// directory swapped for a link meanwhile is not read, wherever it points.
int openBeneath(int root, const std::string& path) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

}  // namespace

bool DirAhead::WalkOrder::operator()(const std::string& a, const std::string& b) const {
  return walkOrderLess(a, b);
}

DirAhead::DirAhead(int rootFd, DirAheadLimits limits) : limits_(limits) {
  if (limits_.threads == 0 || limits_.ahead == 0) return;
  root_ = Fd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!root_) return;
  pending_.insert(".");
  threads_.reserve(limits_.threads);
  for (unsigned i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { run(); });
}

DirAhead::~DirAhead() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void DirAhead::entered() {
  if (threads_.empty()) return;
  bool wake;
  {
    std::lock_guard lock(m_);
    wake = !pending_.empty() && started_ == walked_ + limits_.ahead;
    ++walked_;
  }
  if (wake) work_.notify_one();
}

std::size_t DirAhead::settle() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [&] { return busy_ == 0 && !mayStart(); });
  return read_;
}

void DirAhead::run() {
  ::pthread_setname_np(::pthread_self(), "walk-ahead");
  std::unique_lock lock(m_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || mayStart(); });
    if (stop_) return;
    std::string path = std::move(pending_.extract(pending_.begin()).value());
    ++started_;
    ++busy_;
    lock.unlock();
    std::vector<std::string> below;
    bool read = readDir(path, below);
    lock.lock();
    if (read) ++read_;
    for (auto& p : below) add(std::move(p));
    --busy_;
    if (!below.empty()) work_.notify_all();
    idle_.notify_all();
  }
}

// Lists path, whose blocks are then in the cache, and adds its
// subdirectories to below as paths relative to the root; false when it
// could not be opened.
bool DirAhead::readDir(const std::string& path, std::vector<std::string>& below) const {
  Fd fd(openBeneath(root_.get(), path));
  if (!fd) return false;
  // Where the type is not told, finding out would cost the very read this
  // is meant to save the walk; a failed read leaves the rest to the walk.
  (void)eachDirent(fd.get(), [&](std::string_view name, unsigned char type) {
    if (type != DT_DIR) return;
    below.push_back(path == "." ? std::string(name) : path + "/" + std::string(name));
  });
  return true;
}

// Keeps the directories nearest in the walk's order when too many wait.
void DirAhead::add(std::string path) {
  if (pending_.size() >= limits_.maxPending) {
    auto last = std::prev(pending_.end());
    if (!WalkOrder{}(path, *last)) return;
    pending_.erase(last);
  }
  pending_.insert(std::move(path));
}

}  // namespace berthstow::fsys
