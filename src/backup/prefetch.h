// An ordered read-ahead pipeline: a producer thread hands items over in
// order, a pool of readers loads them (reads a file's data) as far ahead as
// the limits allow, and the calling thread consumes them in the producer's
// order, so that what the consumer writes is what one thread would write.
//
// Item provides `std::size_t cost() const` (the bytes it will hold once
// loaded, counted against the byte limit from the moment it is handed over)
// and `void load()`, called once on a reader thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/result.h"

namespace berthstow::backup {

struct PrefetchLimits {
  unsigned readers = 1;
  std::size_t bytes = 8 << 20;  // an item larger than this waits for an empty pipeline
  std::size_t items = 512;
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
    if (limits_.items == 0) limits_.items = 1;
  }

  // Runs produce on a thread of its own and consume on this one. The first
  // failure of consume stops the producer and the readers and is returned;
  // otherwise produce's own result is.
  Status run(const Produce& produce, const Consume& consume) {
    Status produced;
    std::vector<std::thread> threads;
    try {
      threads.reserve(limits_.readers + 1);
      threads.emplace_back([&] {
        produced = produce([this](Item&& item) { return push(std::move(item)); });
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
  struct Slot {
    Item item;
    std::size_t cost;
    bool loaded = false;
  };

  bool push(Item&& item) {
    std::size_t cost = item.cost();
    std::unique_lock lock(m_);
    room_.wait(lock, [&] {
      if (stopped_) return true;
      if (slots_.empty()) return true;
      return slots_.size() < limits_.items && bytes_ + cost <= limits_.bytes;
    });
    if (stopped_) return false;
    slots_.push_back(Slot{std::move(item), cost});
    bytes_ += cost;
    changed_.notify_all();
    return true;
  }

  void readLoop() {
    std::unique_lock lock(m_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || claimed_ < slots_.size() || producerDone_; });
      if (stopped_) return;
      if (claimed_ == slots_.size()) {
        if (producerDone_) return;
        continue;
      }
      // std::deque keeps its elements in place while others are added at
      // the back or removed at the front.
      Slot& slot = slots_[claimed_++];
      lock.unlock();
      slot.item.load();
      lock.lock();
      slot.loaded = true;
      loaded_.notify_one();
    }
  }

  Status consumeLoop(const Consume& consume) {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(m_);
        loaded_.wait(lock, [&] {
          return (!slots_.empty() && slots_.front().loaded) || (slots_.empty() && producerDone_);
        });
        if (slots_.empty()) return {};
        item = std::move(slots_.front().item);
        bytes_ -= slots_.front().cost;
        slots_.pop_front();
        --claimed_;
        room_.notify_one();
      }
      if (auto st = consume(item); !st) return st;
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
  std::condition_variable loaded_;   // the consumer: the front item is loaded
  std::deque<Slot> slots_;           // handed over, not yet consumed, in order
  std::size_t claimed_ = 0;          // slots_[0, claimed_) are loaded or loading
  std::size_t bytes_ = 0;
  bool producerDone_ = false;
  bool stopped_ = false;
};

}  // namespace berthstow::backup
