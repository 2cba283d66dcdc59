// Keeps the kernel reading a file ahead of the readers that walk through
// it, on a thread of its own. A reader that jumps from header to header
// reads one block at a time, each a round trip to a cold disk; with the
// file streaming in ahead of it, those reads find their pages in memory.
// What is read ahead stays within a window past the furthest point the
// readers have reported, so a file larger than memory does not push out
// what they have yet to reach.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace berthstow::fsys {

class ReadAheadThread {
 public:
  // Asks the kernel to read [offset, offset + length) of fd: posix_fadvise
  // with POSIX_FADV_WILLNEED, or what a test puts in its place.
  using Advise = std::function<void(int fd, std::int64_t offset, std::int64_t length)>;

  // Starts reading ahead from the start of fd, a regular file of `size`
  // bytes that the caller keeps open for this object's lifetime.
  ReadAheadThread(int fd, std::int64_t size, std::int64_t window = kDefaultWindow,
                  Advise advise = {});
  ~ReadAheadThread();
  ReadAheadThread(const ReadAheadThread&) = delete;
  ReadAheadThread& operator=(const ReadAheadThread&) = delete;

  // The readers have got as far as offset. Cheap: called for every entry.
  void reached(std::int64_t offset);

  static constexpr std::int64_t kDefaultWindow = 256 << 20;
  // What one request asks for at most.
  static constexpr std::int64_t kStep = 4 << 20;

 private:
  void run();

  const int fd_;
  const std::int64_t size_;
  const std::int64_t window_;
  const Advise advise_;
  std::mutex mutex_;
  std::condition_variable moved_;
  std::atomic<std::int64_t> reached_{0};
  // Where the readers must be for the thread to have a step to ask for: it
  // sleeps until then, and readers wake it only there.
  std::atomic<std::int64_t> wakeAt_{INT64_MAX};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace berthstow::fsys
