#include "restore/writer_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/interrupt.h"
#include "base/path.h"
#include "base/threads.h"

namespace berthstow::restore {

struct WriterPool::Batch {
  std::uint64_t seq = 0;
  std::string parent;           // the directory its jobs lie in, as a key
  std::vector<PathHash> dirs;   // that directory and every one above it
  std::vector<PathHash> paths;  // each job's
  std::vector<PathHash> uses;   // paths its jobs read besides
  std::string tree;             // Wait::onItsTree: its one path, as a key
  std::vector<Work> jobs;
  std::int64_t bytes = 0;
  // Guarded by the pool's mutex.
  std::size_t pending = 0;  // earlier batches it waits for
  std::vector<std::shared_ptr<Batch>> successors;
  // Set with the mutex held, once failedAt and error are; read without it
  // by done().
  std::atomic<bool> finished = false;
  // Splits the batch by job index: with 1 here, job 0 succeeded, job 1 failed with error, and
  // later ones were not run. SIZE_MAX means that every job succeeded.
  std::size_t failedAt = SIZE_MAX;
  Error error;
};

namespace {

// dir itself and every directory above it, up to "/" or "".
template <typename Fn>
void eachDirUp(std::string_view dir, const Fn& fn) {
  for (;;) {
    fn(dir);
    // "/a/b" visits /a/b, /a and "/"; "a/b" visits a/b, a and "". Both ends must stop the loop,
    // since parentOf returns them unchanged.
    if (dir.empty() || dir == "/") return;
    dir = parentOf(dir);
  }
}

// FNV-1a with a final mix, so that the tables' buckets spread.
WriterPool::PathHash hashOf(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

}  // namespace

std::string WriterPool::keyOf(std::string_view path) { return elementPath(path); }

namespace {

// How long an idle worker watches for a new batch before it sleeps, and the
// CPUs a machine needs for that: with fewer, a worker watching would take
// time from the reading thread and the workers at work.
constexpr auto kWatch = std::chrono::microseconds(500);
constexpr unsigned kWatchCpus = 4;
constexpr unsigned kWatchers = 2;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WriterPool::WriterPool(unsigned workers, timespec restoreStart)
    : workers_(std::max(workers, 1u)),
      restoreStart_(restoreStart),
      watch_(workerThreads(kWatchCpus) >= kWatchCpus) {}

void WriterPool::wakeOne() {
  runnableCount_.store(runnable_.size(), std::memory_order_release);
  // A watching worker polls the count and needs no notification. If its time runs out just now, it
  // still checks runnable_ under the mutex before it sleeps.
  if (idle_ > 0 && watching_ == 0) ready_.notify_one();
}

WriterPool::~WriterPool() {
  // Must come before stopping_ is set: a worker leaves once the queue is empty, even if batches
  // still wait for others to finish. Jobs in open_ are not handed over here.
  drain();
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    ready_.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void WriterPool::drain() {
  std::unique_lock lock(m_);
  ++waiting_;
  done_.wait(lock, [&] { return inFlight_.empty(); });
  --waiting_;
}

Status WriterPool::start() {
  if (workers_ == 1) {
    inline_.emplace(restoreStart_, removals_);
    return {};
  }
  try {
    for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { workLoop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("starting a writer thread: ") + e.what());
  }
  return {};
}

WriterPool::Ticket WriterPool::add(std::string_view path, std::int64_t dataBytes, Work work,
                                   std::optional<std::string_view> uses) {
  elementPath(path, key_);
  std::string_view parent = parentOf(key_);
  if (open_ && (open_->parent != parent || open_->jobs.size() >= kBatchJobs ||
                open_->bytes >= kBatchBytes)) {
    submitOpen();
  }
  if (!open_) {
    open_ = std::make_shared<Batch>();
    open_->seq = nextSeq_++;
    open_->parent = parent;
    // One worker runs the batches in order: no batch waits for another.
    if (!inline_) {
      eachDirUp(open_->parent, [&](std::string_view dir) { open_->dirs.push_back(hashOf(dir)); });
    }
  }
  if (!inline_) {
    open_->paths.push_back(hashOf(key_));
    if (uses) {
      elementPath(*uses, key_);
      open_->uses.push_back(hashOf(key_));
    }
  }
  open_->jobs.push_back(std::move(work));
  open_->bytes += dataBytes;
  return Ticket{open_, open_->jobs.size() - 1};
}

WriterPool::Ticket WriterPool::addAfterEarlier(std::string_view path, Work work) {
  // Handed over first, so that submit finds the open batch in flight; otherwise the new job would
  // not wait for it.
  submitOpen();
  auto batch = single(path, std::move(work));
  submit(batch, Wait::onEverything);
  return Ticket{batch, 0};
}

WriterPool::Ticket WriterPool::addAfterInside(std::string_view path, Work work) {
  submitOpen();
  auto batch = single(path, std::move(work));
  submit(batch, Wait::onItsTree);
  return Ticket{batch, 0};
}

std::shared_ptr<WriterPool::Batch> WriterPool::single(std::string_view path, Work work) {
  auto batch = std::make_shared<Batch>();
  batch->seq = nextSeq_++;
  batch->jobs.push_back(std::move(work));
  if (inline_) return batch;
  elementPath(path, batch->tree);
  batch->paths.push_back(hashOf(batch->tree));
  batch->parent = parentOf(batch->tree);
  eachDirUp(batch->parent, [&](std::string_view dir) { batch->dirs.push_back(hashOf(dir)); });
  return batch;
}

void WriterPool::submitOpen() {
  if (open_) submit(std::move(open_), Wait::onItsPaths);
  open_.reset();
}

void WriterPool::submit(std::shared_ptr<Batch> batch, Wait wait) {
  if (inline_) {
    // Every batch before it has run.
    run(*batch, *inline_);
    batch->finished.store(true, std::memory_order_release);
    return;
  }
  std::lock_guard lock(m_);
  // A job over what is still at work below its path follows everything.
  bool all =
      wait == Wait::onEverything ||
      (wait == Wait::onItsPaths && std::any_of(batch->paths.begin(), batch->paths.end(),
                                               [&](PathHash p) { return below_.contains(p); }));
  std::vector<Batch*> deps;
  if (all) {
    for (const auto& [seq, b] : inFlight_) deps.push_back(b.get());
  } else {
    auto look = [&](PathHash p) {
      if (Batch** last = lastAt_.find(p)) deps.push_back(*last);
    };
    for (PathHash d : batch->dirs) look(d);
    for (PathHash p : batch->paths) look(p);
    for (PathHash p : batch->uses) look(p);
    if (wait == Wait::onItsTree && below_.contains(batch->paths.front())) {
      for (const auto& [seq, b] : inFlight_) {
        if (batch->tree.empty() || liesUnder(b->parent, batch->tree)) deps.push_back(b.get());
      }
    }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
  }
  for (Batch* d : deps) {
    d->successors.push_back(batch);
    ++batch->pending;
  }
  for (PathHash p : batch->paths) lastAt_[p] = batch.get();
  for (PathHash p : batch->uses) lastAt_[p] = batch.get();
  for (PathHash d : batch->dirs) ++below_[d];
  inFlight_.emplace(batch->seq, batch);
  if (batch->pending == 0) {
    runnable_.push_back(std::move(batch));
    wakeOne();
  }
}

// With the mutex held.
void WriterPool::finished(const std::shared_ptr<Batch>& batch) {
  batch->finished.store(true, std::memory_order_release);
  for (const auto* keys : {&batch->paths, &batch->uses}) {
    for (PathHash p : *keys) {
      // A later batch may have taken over the path, and its entry must stay for those that follow.
      if (Batch** last = lastAt_.find(p); last && *last == batch.get()) lastAt_.erase(p);
    }
  }
  for (PathHash d : batch->dirs) {
    // The entry exists because submit counted this batch once for each element of dirs; the two
    // loops must stay matched.
    if (--*below_.find(d) == 0) below_.erase(d);
  }
  inFlight_.erase(batch->seq);
  for (auto& s : batch->successors) {
    if (--s->pending == 0) {
      runnable_.push_back(std::move(s));
      wakeOne();
    }
  }
  // A ticket can keep this batch alive long after its run, and would keep its successors alive
  // too.
  batch->successors.clear();
  if (waiting_) done_.notify_all();
}

void WriterPool::workLoop() {
  // Named for perf and top, apart from the thread that reads the archive.
  ::pthread_setname_np(::pthread_self(), "restore-writer");
  EntryWriter writer(restoreStart_, removals_);
  std::unique_lock lock(m_);
  for (;;) {
    if (runnable_.empty() && !stopping_ && watch_ && watching_ < kWatchers) {
      ++watching_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      while (runnableCount_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        relax();
      }
      lock.lock();
      --watching_;
    }
    if (runnable_.empty()) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !runnable_.empty(); });
      --idle_;
    }
    if (runnable_.empty()) return;
    std::shared_ptr<Batch> batch = std::move(runnable_.front());
    runnable_.pop_front();
    // More wait: another worker takes the next, woken by this one.
    runnableCount_.store(runnable_.size(), std::memory_order_release);
    if (!runnable_.empty()) wakeOne();
    lock.unlock();
    run(*batch, writer);
    lock.lock();
    finished(batch);
  }
}

void WriterPool::run(Batch& batch, EntryWriter& writer) {
  batch.failedAt = SIZE_MAX;
  if (batch.seq > firstFailed_.load()) {
    batch.failedAt = 0;
    batch.error = Error{"not run"};
    return;
  }
  for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
    // A signal lets the entry at work finish and begins no other.
    Status st = interrupt::check("");
    if (st) st = batch.jobs[i](writer);
    if (!st) {
      batch.failedAt = i;
      batch.error = st.error();
      std::uint64_t seen = firstFailed_.load();
      while (batch.seq < seen && !firstFailed_.compare_exchange_weak(seen, batch.seq)) {
      }
      return;
    }
  }
}

Status WriterPool::wait(const Ticket& ticket) {
  // No worker can reach the open batch, so waiting on it without handing it over would never end.
  if (ticket.batch == open_) submitOpen();
  if (!ticket.batch->finished.load(std::memory_order_acquire)) {
    std::unique_lock lock(m_);
    ++waiting_;
    done_.wait(lock, [&] { return ticket.batch->finished.load(); });
    --waiting_;
  }
  if (ticket.index < ticket.batch->failedAt) return {};
  if (ticket.index == ticket.batch->failedAt) return fail(ticket.batch->error);
  return fail("not run");
}

bool WriterPool::done(const Ticket& ticket) {
  // A job in the open batch reads as not done until a later add or wait hands the batch over; this
  // call does not.
  return ticket.batch != open_ && ticket.batch->finished.load(std::memory_order_acquire);
}

}  // namespace berthstow::restore
