// Writes archive entries on a pool of threads, each with an EntryWriter of
// its own, so that files in different directories are made at once (the
// kernel takes a directory's lock for every name made in it, so names of
// one directory gain nothing from more threads).
//
// Jobs are added in archive order and run in an order that leaves the tree
// one thread leaves: a job starts only after every earlier job on the same
// path and on each directory above it; a job that must follow everything
// below its path (a directory's time, or an entry whose path has earlier
// jobs still at work below it) starts only after every earlier job. Jobs
// that follow each other in one directory run as one batch, in order, on
// one worker, which then resolves the directory once.
//
// A pool of one worker starts no thread: each batch runs on the thread that
// hands it over, when it does, which is the order the rules above allow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/path_table.h"
#include "base/result.h"
#include "restore/entry_writer.h"

namespace berthstow::restore {

class WriterPool {
 public:
  using Work = std::function<Status(EntryWriter&)>;
  struct Batch;
  // One job's place, for waiting on it.
  struct Ticket {
    std::shared_ptr<Batch> batch;
    std::size_t index = 0;
  };

  // Jobs of one batch, and the bytes of data they copy, before a new batch
  // begins in the same directory.
  static constexpr std::size_t kBatchJobs = 128;
  static constexpr std::int64_t kBatchBytes = 1 << 20;

  WriterPool(unsigned workers, timespec restoreStart);
  // Waits for the jobs already handed to the workers.
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  Status start();
  // Waits for the jobs already handed to the workers, as the destructor does.
  void drain();

  // A job for the entry at `path` that copies dataBytes of file data. With
  // `uses`, it also reads what stands at that path (a hard link's source):
  // it follows every earlier job there, and later ones there follow it.
  Ticket add(std::string_view path, std::int64_t dataBytes, Work work,
             std::optional<std::string_view> uses = std::nullopt);
  // A job that starts after every job added before it.
  Ticket addAfterEarlier(std::string_view path, Work work);
  // A job that starts after every earlier job at or below `path` and on
  // the directories above it: a directory's time, set once everything in
  // it is written.
  Ticket addAfterInside(std::string_view path, Work work);
  // Waits for the job and returns its result. A job after a failed one in
  // its batch, or in a batch after a failed one, is not run: it reads as
  // failed with "not run".
  Status wait(const Ticket& ticket);
  bool done(const Ticket& ticket);

  // The lexical form in which paths are compared: elementPath, the elements
  // the entry writer resolves one by one (forEachElement).
  static std::string keyOf(std::string_view path);

  // A key's hash, by which the pool tracks paths. Two paths of one hash
  // only make one of their jobs wait for the other: never a wrong order.
  using PathHash = std::uint64_t;

 private:
  // What a batch waits for: the earlier batches on its paths and the
  // directories above them; those and every batch below its one path; or
  // every batch still in flight.
  enum class Wait { onItsPaths, onItsTree, onEverything };
  void submitOpen();
  // A batch of one job that waits in a way of its own.
  std::shared_ptr<Batch> single(std::string_view path, Work work);
  void submit(std::shared_ptr<Batch> batch, Wait wait);
  void finished(const std::shared_ptr<Batch>& batch);
  // Runs the batch's jobs in order up to the first failure; a batch after
  // a failed one runs none.
  void run(Batch& batch, EntryWriter& writer);
  void workLoop();
  // With the mutex held: runnable_ has grown.
  void wakeOne();

  unsigned workers_;
  timespec restoreStart_;
  std::atomic<std::uint64_t> removals_{0};
  std::atomic<std::uint64_t> firstFailed_{UINT64_MAX};  // the sequence number of a failed batch

  std::mutex m_;
  std::condition_variable ready_;  // workers: a batch may start, or the pool stops
  std::condition_variable done_;   // waiters: a batch has finished
  std::deque<std::shared_ptr<Batch>> runnable_;
  // Of the batches handed over and not finished: the last one with a job
  // on each path, how many lie at or below each directory.
  PathTable<Batch*> lastAt_;
  PathTable<std::size_t> below_;
  std::map<std::uint64_t, std::shared_ptr<Batch>> inFlight_;
  std::shared_ptr<Batch> open_;  // being filled by add(), not yet handed over
  std::string key_;              // add()'s, reused
  std::uint64_t nextSeq_ = 0;
  unsigned idle_ = 0;  // workers asleep, waiting for a batch
  // A worker out of work first watches for a new batch for a moment before
  // it sleeps (when the machine has CPUs to spare): handing a batch to it
  // then costs the thread that adds it no wake-up.
  bool watch_ = false;
  unsigned watching_ = 0;
  std::atomic<std::size_t> runnableCount_{0};  // runnable_.size(), read while watching
  unsigned waiting_ = 0;                       // callers waiting for one to finish
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::optional<EntryWriter> inline_;  // the one worker's, on the caller's thread
};

}  // namespace berthstow::restore
