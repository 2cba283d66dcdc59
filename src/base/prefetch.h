// An ordered read-ahead pipeline: a producer thread hands items over in
// order, a pool of readers loads them (reads a file's data) as far ahead as
// the limits allow, and the calling thread consumes them in the producer's
// order, so that what the consumer writes is what one thread would write.
// Items travel in chunks of consecutive ones, so that the threads meet once
// per chunk rather than once per file. With one reader (one CPU) there are
// no threads: the producer runs on the calling thread and each item it hands
// over is loaded and consumed at once, through the same load and consume.
//
// Item provides `std::size_t cost() const` (the bytes it will hold once
// loaded, counted against the byte limit from the moment it is handed over)
// and `void load(char* space)`, called once on a reader thread with room for
// cost() bytes that stays valid until the item has been consumed. The room
// is taken from buffers that the pipeline reuses, so that memory stays flat
// and no thread frees what another allocated.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "base/result.h"

namespace berthstow {

struct PrefetchLimits {
  unsigned readers = 1;
  std::size_t bytes = 8 << 20;  // a chunk larger than this waits for an empty pipeline
  std::size_t items = 512;
  // A chunk is handed over when it holds this many items or bytes.
  std::size_t chunkItems = 32;
  std::size_t chunkBytes = 256 << 10;
  // The threads' names, for perf and top.
  const char* producerName = "prefetch";
  const char* readerName = "prefetch-reader";
};

template <typename Item>
class Prefetch {
 public:
  // Hands one item over, waiting while the pipeline is full; false once the
  // consumer has stopped, when the producer should return.
  using Push = std::function<bool(Item&&)>;
  using Produce = std::function<Status(const Push&)>;
  using Consume = std::function<Status(Item&)>;

  explicit Prefetch(PrefetchLimits limits) : limits_(limits) {
    if (limits_.readers == 0) limits_.readers = 1;
    if (limits_.chunkItems == 0) limits_.chunkItems = 1;
    if (limits_.items < limits_.chunkItems) limits_.items = limits_.chunkItems;
  }

  // Runs produce on a thread of its own and consume on this one. The first
  // failure of consume stops the producer and the readers and is returned;
  // otherwise produce's own result is.
  Status run(const Produce& produce, const Consume& consume) {
    if (limits_.readers == 1) return runInline(produce, consume);
    Status produced;
    std::vector<std::thread> threads;
    try {
      threads.reserve(limits_.readers + 1);
      threads.emplace_back([&] {
        ::pthread_setname_np(::pthread_self(), limits_.producerName);
        Chunk chunk;
        produced = produce([&](Item&& item) {
          chunk.cost += item.cost();
          chunk.items.push_back(std::move(item));
          if (chunk.items.size() < limits_.chunkItems && chunk.cost < limits_.chunkBytes) {
            return true;
          }
          return handOver(std::exchange(chunk, Chunk{}));
        });
        if (!chunk.items.empty()) handOver(std::move(chunk));
        std::lock_guard lock(m_);
        producerDone_ = true;
        changed_.notify_all();
        loaded_.notify_all();
      });
      for (unsigned i = 0; i < limits_.readers; ++i) threads.emplace_back([this] { readLoop(); });
    } catch (const std::system_error& e) {
      stop();
      for (auto& t : threads) t.join();
      return fail(std::string("starting a reader thread: ") + e.what());
    }
    Status consumed = consumeLoop(consume);
    stop();
    for (auto& t : threads) t.join();
    if (!consumed) return consumed;
    return produced;
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  struct Chunk {
    std::vector<Item> items;
    std::size_t cost = 0;
    bool loaded = false;
    Buffer space;
  };

  Status runInline(const Produce& produce, const Consume& consume) {
    Buffer space;
    Status consumed;
    Status produced = produce([&](Item&& item) {
      if (space.size < item.cost()) {
        space.size = std::max(item.cost(), limits_.chunkBytes);
        space.bytes.reset(new char[space.size]);
      }
      item.load(space.bytes.get());
      // As consumeLoop: a signal stops the writer at its next entry.
      consumed = interrupt::check("");
      if (consumed) consumed = consume(item);
      return static_cast<bool>(consumed);
    });
    if (!consumed) return consumed;
    return produced;
  }

  // With the mutex held.
  Buffer takeBuffer(std::size_t size) {
    for (std::size_t i = 0; i < spare_.size(); ++i) {
      if (spare_[i].size >= size) {
        Buffer b = std::move(spare_[i]);
        spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
        return b;
      }
    }
    if (!spare_.empty()) spare_.pop_back();  // too small: replaced below
    return Buffer{};
  }

  bool handOver(Chunk&& chunk) {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] {
      if (stopped_ || chunks_.empty()) return true;
      return items_ + chunk.items.size() <= limits_.items && bytes_ + chunk.cost <= limits_.bytes;
    });
    if (stopped_) return false;
    items_ += chunk.items.size();
    bytes_ += chunk.cost;
    chunks_.push_back(std::move(chunk));
    changed_.notify_one();
    return true;
  }

  void readLoop() {
    ::pthread_setname_np(::pthread_self(), limits_.readerName);
    std::unique_lock lock(m_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || claimed_ < chunks_.size() || producerDone_; });
      if (stopped_) return;
      if (claimed_ == chunks_.size()) {
        if (producerDone_) return;
        continue;
      }
      // std::deque keeps its elements in place while others are added at
      // the back or removed at the front.
      Chunk& chunk = chunks_[claimed_++];
      chunk.space = takeBuffer(chunk.cost);
      lock.unlock();
      if (chunk.space.size < chunk.cost) {
        // Sized for a full chunk, so that most chunks fit the next time.
        chunk.space.size = std::max(chunk.cost, limits_.chunkBytes + limits_.chunkBytes / 4);
        chunk.space.bytes.reset(new char[chunk.space.size]);
      }
      char* space = chunk.space.bytes.get();
      for (Item& item : chunk.items) {
        item.load(space);
        space += item.cost();
      }
      lock.lock();
      chunk.loaded = true;
      if (&chunk == &chunks_.front()) loaded_.notify_one();
    }
  }

  Status consumeLoop(const Consume& consume) {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(m_);
        loaded_.wait(lock, [&] {
          return (!chunks_.empty() && chunks_.front().loaded) || (chunks_.empty() && producerDone_);
        });
        if (chunks_.empty()) return {};
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        --claimed_;
        items_ -= chunk.items.size();
        bytes_ -= chunk.cost;
        room_.notify_one();
      }
      for (Item& item : chunk.items) {
        // A signal stops the writer at its next entry; run() then winds
        // the producer and the readers down.
        if (auto st = interrupt::check(""); !st) return st;
        if (auto st = consume(item); !st) return st;
      }
      chunk.items.clear();
      std::lock_guard lock(m_);
      spare_.push_back(std::move(chunk.space));
    }
  }

  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    changed_.notify_all();
    room_.notify_all();
  }

  PrefetchLimits limits_;
  std::mutex m_;
  std::condition_variable changed_;  // readers: items or the producer's end
  std::condition_variable room_;     // the producer: room in the pipeline
  std::condition_variable loaded_;   // the consumer: the front chunk is loaded
  std::deque<Chunk> chunks_;         // handed over, not yet consumed, in order
  std::vector<Buffer> spare_;        // room of chunks consumed, for the next ones
  std::size_t claimed_ = 0;          // chunks_[0, claimed_) are loaded or loading
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  bool producerDone_ = false;
  bool stopped_ = false;
};

}  // namespace berthstow
