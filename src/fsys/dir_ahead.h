// Reads the directories of a tree ahead of its walk, on threads of its own,
// so that their blocks are in the cache by the time the walk lists them. On
// a cold cache a walk otherwise waits for one directory's read after
// another, each a read from disk of its own.
//
// It only reads: what it finds never reaches the walk, so it changes nothing
// the walk reports. It goes in the walk's order (a directory's
// subdirectories before its next sibling), at most `ahead` directories
// beyond the walk's count, and opens every directory beneath the root's
// descriptor without following a link or crossing into another mount.
// Directories past `maxPending` waiting ones are not read ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fsys/fd.h"

namespace berthstow::fsys {

struct DirAheadLimits {
  unsigned threads = 4;
  std::size_t ahead = 256;
  std::size_t maxPending = 4096;
};

class DirAhead {
 public:
  // rootFd: the tree's top, which stays the caller's; threads 0 reads nothing.
  DirAhead(int rootFd, DirAheadLimits limits);
  ~DirAhead();
  DirAhead(const DirAhead&) = delete;
  DirAhead& operator=(const DirAhead&) = delete;

  // The walk has come to one more directory.
  void entered();

  // Waits until nothing is left to read within the bound; the number of
  // directories read so far.
  std::size_t settle();

 private:
  // Relative paths in the walk's order: component by component.
  struct WalkOrder {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  void run();
  bool readDir(const std::string& path, std::vector<std::string>& below) const;
  void add(std::string path);
  bool mayStart() const { return !pending_.empty() && started_ < walked_ + limits_.ahead; }

  Fd root_;
  DirAheadLimits limits_;
  std::mutex m_;
  std::condition_variable work_;  // readers: something to start, or the end
  std::condition_variable idle_;  // settle: a reader finished one
  std::set<std::string, WalkOrder> pending_;
  std::size_t started_ = 0;
  std::size_t walked_ = 0;
  std::size_t busy_ = 0;
  std::size_t read_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace berthstow::fsys
