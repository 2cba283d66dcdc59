#include "fsys/read_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

namespace berthstow::fsys {

// kStep: large enough to keep the disk's queue full, small enough that the
// thread looks at the readers' progress often.

ReadAheadThread::ReadAheadThread(int fd, std::int64_t size, std::int64_t window, Advise advise)
    : fd_(fd),
      size_(size),
      window_(std::max(window, kStep)),
      advise_(advise ? std::move(advise) : [](int file, std::int64_t offset, std::int64_t length) {
        // Only a hint: a failure leaves the readers to read as they would.
        (void)::posix_fadvise(file, offset, length, POSIX_FADV_WILLNEED);
      }) {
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
  std::int64_t seen = reached_.load();
  while (offset > seen && !reached_.compare_exchange_weak(seen, offset)) {
  }
  if (offset <= seen || offset < wakeAt_.load()) return;
  // Taken and let go so that the thread is either before its check of
  // reached_ or already waiting: the notification cannot fall between.
  { std::lock_guard lock(mutex_); }
  moved_.notify_one();
}

void ReadAheadThread::run() {
  std::int64_t issued = 0;
  std::unique_lock lock(mutex_);
  while (!stopping_ && issued < size_) {
    const std::int64_t until = std::min(size_, reached_.load() + window_);
    if (until - issued < kStep && until < size_) {
      // Less than a step to ask for: wait until the readers are a step on.
      const std::int64_t at = issued + kStep - window_;
      wakeAt_.store(at);
      moved_.wait(lock, [&] { return stopping_ || reached_.load() >= at; });
      wakeAt_.store(INT64_MAX);
      continue;
    }
    const std::int64_t length = std::min(kStep, until - issued);
    lock.unlock();
    advise_(fd_, issued, length);
    issued += length;
    lock.lock();
  }
}

}  // namespace berthstow::fsys
