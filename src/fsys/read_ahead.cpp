#include "fsys/read_ahead.h"

#include <fcntl.h>

#include <algorithm>

namespace berthstow::fsys {

namespace {

// Large enough to keep the disk's queue full, small enough that the thread
// looks at the readers' progress often.
constexpr std::int64_t kStep = 4 << 20;

}  // namespace

ReadAheadThread::ReadAheadThread(int fd, std::int64_t size, std::int64_t window)
    : fd_(fd), size_(size), window_(std::max(window, kStep)) {
  thread_ = std::thread([this] { run(); });
}

ReadAheadThread::~ReadAheadThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  moved_.notify_one();
  thread_.join();
}

void ReadAheadThread::reached(std::int64_t offset) {
  {
    std::lock_guard lock(mutex_);
    if (offset <= reached_) return;
    reached_ = offset;
  }
  moved_.notify_one();
}

void ReadAheadThread::run() {
  std::int64_t issued = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_ && issued < size_) {
    const std::int64_t until = std::min(size_, reached_ + window_);
    if (issued >= until) {
      moved_.wait(lock);
      continue;
    }
    const std::int64_t length = std::min(kStep, until - issued);
    lock.unlock();
    // Only a hint: a failure leaves the readers to read as they would.
    (void)::posix_fadvise(fd_, issued, length, POSIX_FADV_WILLNEED);
    issued += length;
    lock.lock();
  }
}

}  // namespace berthstow::fsys
