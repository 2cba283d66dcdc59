/*
 * Compresses a stream in parallel by cutting it into blocks that each become a frame or member of
 * their own. The thread calling write() fills the blocks of a ring and queues each full one;
 * workers compress them in whatever order they finish, and the calling thread alone writes them
 * out, oldest first. A mutex guards the handover, and the state of a block tells which side may
 * touch it. finish() must follow the last write(): it sends the partial block, waits for the rest
 * and, for zstd, appends the seek table.
 */
#include "compress/writer.h"

#include <libdeflate.h>
#include <zstd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/io.h"
#include "compress/seek_table.h"

namespace berthstow::compress {

namespace {

// Blocks in flight at once, each with its input and its output: bounds the
// memory (about 2 x blockSize each) whatever the number of threads.
constexpr std::size_t kMemoryBudget = 32 << 20;

// One thread's compressor of whole blocks.
class BlockCodec {
 public:
  virtual ~BlockCodec() = default;
  // The most that a block of this size can take once compressed; the worker allocates its output
  // by it.
  virtual std::size_t bound(std::size_t size) = 0;
  virtual Result<std::size_t> compress(const char* in, std::size_t size, char* out,
                                       std::size_t capacity) = 0;
};

class ZstdCodec : public BlockCodec {
 public:
  explicit ZstdCodec(int level) : cctx_(ZSTD_createCCtx()) {
    if (!cctx_) return;
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
    // Every frame carries its checksum, which the seek table repeats.
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 1);
  }
  ~ZstdCodec() override { ZSTD_freeCCtx(cctx_); }
  std::size_t bound(std::size_t size) override { return ZSTD_compressBound(size); }
  Result<std::size_t> compress(const char* in, std::size_t size, char* out,
                               std::size_t capacity) override {
    // A constructor cannot return an error, so a failed allocation surfaces with the first block.
    if (!cctx_) return fail("zstd: cannot allocate a compression context");
    // Each call makes one complete frame that depends on no other, which is what lets blocks be
    // compressed out of order.
    const std::size_t n = ZSTD_compress2(cctx_, out, capacity, in, size);
    if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
    return n;
  }

 private:
  ZSTD_CCtx* cctx_;
};

class GzipCodec : public BlockCodec {
 public:
  explicit GzipCodec(int level) : compressor_(libdeflate_alloc_compressor(level)) {}
  ~GzipCodec() override { libdeflate_free_compressor(compressor_); }
  std::size_t bound(std::size_t size) override {
    return libdeflate_gzip_compress_bound(compressor_, size);
  }
  Result<std::size_t> compress(const char* in, std::size_t size, char* out,
                               std::size_t capacity) override {
    if (!compressor_) return fail("gzip: cannot allocate a compressor");
    const std::size_t n = libdeflate_gzip_compress(compressor_, in, size, out, capacity);
    // libdeflate gives 0 when the output does not fit, never a partial member.
    if (n == 0) return fail("gzip: a member does not fit its bound");
    return n;
  }

 private:
  libdeflate_compressor* compressor_;
};

std::unique_ptr<BlockCodec> makeCodec(const Settings& settings) {
  if (settings.method == Method::zstd) return std::make_unique<ZstdCodec>(settings.level);
  return std::make_unique<GzipCodec>(settings.level);
}

// Owned by the calling thread while filling, by one worker while queued, and by the calling thread
// again once done. The buffers stay with the slot and are reused.
struct Block {
  enum class State { filling, queued, done };
  State state = State::filling;
  std::unique_ptr<char[]> in;
  std::size_t inSize = 0;
  std::unique_ptr<char[]> out;
  std::size_t outCapacity = 0;
  std::size_t outSize = 0;
  std::optional<Error> error;
};

// Reads the checksum that ends a zstd frame, little endian. At least 4 bytes are needed, and the
// checksum flag must be on.
std::uint32_t lastWord(const char* data, std::size_t size) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[size - 4 + i])) << (8 * i);
  }
  return v;
}

// The caller fills blocks in a ring and hands each full one to the pool;
// when the ring is full it waits for the oldest block and writes it, so
// that output keeps input order and memory stays within the ring.
class PoolWriter final : public Writer {
 public:
  PoolWriter(int fd, std::string name, const Settings& settings)
      : fd_(fd), name_(std::move(name)), settings_(settings) {
    const std::size_t perBlock = 2 * settings_.blockSize;
    // Blocks of 1 MiB allow 16 by the budget, so 4 threads get a ring of 6; blocks of 32 MiB give
    // 0 by the division and are raised to 2, which also cuts the workers to 2.
    const std::size_t byBudget = std::max<std::size_t>(2, kMemoryBudget / perBlock);
    const std::size_t ring = std::min<std::size_t>(byBudget, settings_.threads + 2);
    // The ring gets its final size before the workers start, as they index it without the lock.
    blocks_.resize(ring);
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(settings_.threads, ring));
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~PoolWriter() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so that a worker about to wait cannot miss it. Workers still compress
      // what is queued before they leave, but nothing more is written out.
      stop_ = true;
    }
    queued_.notify_all();
    for (auto& t : workers_) t.join();
  }

  Status write(std::string_view data) override {
    if (error_) return fail(*error_);
    while (!data.empty()) {
      // This slot is free: submit() empties the oldest block whenever the ring is full. fill_ is
      // changed by this thread alone, so it can be read here without the lock.
      Block& b = blocks_[fill_ % blocks_.size()];
      // Allocated on first use, so a short input does not pay for the whole ring.
      if (!b.in) b.in = std::make_unique_for_overwrite<char[]>(settings_.blockSize);
      const std::size_t n = std::min(data.size(), settings_.blockSize - b.inSize);
      std::memcpy(b.in.get() + b.inSize, data.data(), n);
      b.inSize += n;
      data.remove_prefix(n);
      if (b.inSize == settings_.blockSize) {
        if (auto st = submit(); !st) return st;
      }
    }
    return {};
  }

  Status finish() override {
    if (error_) return fail(*error_);
    // An empty input still makes one (empty) frame, so that every reader
    // sees a stream it knows.
    if (blocks_[fill_ % blocks_.size()].inSize > 0 || fill_ == 0) {
      if (auto st = submit(); !st) return st;
    }
    while (written_ < fill_) {
      if (auto st = writeOldest(); !st) return st;
    }
    if (settings_.method == Method::zstd) {
      // Called a second time, finish() would append another table.
      if (auto st = put(encodeSeekTable(table_)); !st) return st;
    }
    return {};
  }

  std::uint64_t written() const override { return bytes_; }

 private:
  Status submit() {
    {
      std::lock_guard lock(mutex_);
      blocks_[fill_ % blocks_.size()].state = Block::State::queued;
      ++fill_;
    }
    queued_.notify_one();
    // With a ring of 6, fill_ at 6 and written_ at 0, the next block needs slot 0 again, so block
    // 0 has to be written first.
    if (fill_ - written_ == blocks_.size()) return writeOldest();
    return {};
  }

  Status writeOldest() {
    Block& b = blocks_[written_ % blocks_.size()];
    {
      std::unique_lock lock(mutex_);
      // Waits for the oldest block even when later ones are done, which keeps the output in input
      // order.
      done_.wait(lock, [&] { return b.state == Block::State::done; });
    }
    // Once a block is done its worker no longer touches it, so it is read and reset without the
    // lock.
    if (b.error) return keep(*b.error);
    if (auto st = put(std::string_view(b.out.get(), b.outSize)); !st) return st;
    if (settings_.method == Method::zstd) {
      // Added only after the frame is written, so the table lists what the stream holds, in its
      // order.
      table_.entries.push_back({static_cast<std::uint32_t>(b.outSize),
                                static_cast<std::uint32_t>(b.inSize),
                                lastWord(b.out.get(), b.outSize)});
    }
    b.inSize = 0;
    b.outSize = 0;
    b.state = Block::State::filling;
    ++written_;
    return {};
  }

  Status put(std::string_view bytes) {
    if (int err = writeFully(fd_, bytes); err != 0) {
      return keep(Error{"write " + name_ + ": " + std::strerror(err), err});
    }
    bytes_ += bytes.size();
    return {};
  }

  // The stored error makes later calls of write() and finish() fail at once, so nothing is written
  // after a gap.
  Status keep(Error error) {
    error_ = error;
    return fail(std::move(error));
  }

  void work() {
    // Each worker has its own codec, since a compression context cannot serve two threads at once.
    auto codec = makeCodec(settings_);
    for (;;) {
      std::uint64_t seq;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return stop_ || taken_ < fill_; });
        // Leaves only when the queue is empty, even if stop_ is set.
        if (taken_ >= fill_) return;
        seq = taken_++;
      }
      Block& b = blocks_[seq % blocks_.size()];
      // Sized for a full block whatever this one holds, so a slot's output buffer is allocated
      // once and then serves each later block.
      const std::size_t capacity = codec->bound(settings_.blockSize);
      if (b.outCapacity < capacity) {
        b.out = std::make_unique_for_overwrite<char[]>(capacity);
        b.outCapacity = capacity;
      }
      // Runs outside the lock, which is what lets the workers compress side by side.
      auto n = codec->compress(b.in.get(), b.inSize, b.out.get(), b.outCapacity);
      {
        std::lock_guard lock(mutex_);
        if (n) {
          b.outSize = *n;
        } else {
          b.error = n.error();
        }
        b.state = Block::State::done;
      }
      done_.notify_all();
    }
  }

  const int fd_;
  const std::string name_;
  const Settings settings_;
  std::vector<Block> blocks_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  bool stop_ = false;
  // Sequence numbers: blocks before fill_ are handed over, before taken_
  // taken by a worker, before written_ written out.
  std::uint64_t fill_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t bytes_ = 0;
  SeekTable table_;
  std::optional<Error> error_;
};

Result<int> parseLevel(std::string_view text, std::string_view method, int low, int high) {
  int level = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  // The whole text must be a number: an empty level, as in "zstd:", and trailing characters, as in
  // "3x", are refused, as is a value too large for int.
  if (ec != std::errc() || end != text.data() + text.size() || level < low || level > high) {
    return fail("invalid " + std::string(method) + " level \"" + std::string(text) +
                "\": expected " + std::to_string(low) + " to " + std::to_string(high));
  }
  return level;
}

}  // namespace

Result<Settings> parseSettings(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon the position is npos, and substr() takes the whole text.
  const std::string_view method = text.substr(0, colon);
  Settings settings;
  int high = 0;
  if (method == "zstd") {
    settings.method = Method::zstd;
    settings.level = 3;
    high = 19;
  } else if (method == "gzip") {
    settings.method = Method::gzip;
    settings.level = 6;
    high = 9;
  } else {
    return fail("unknown compression \"" + std::string(text) +
                "\": expected zstd[:LEVEL] or gzip[:LEVEL]");
  }
  if (colon != std::string_view::npos) {
    auto level = parseLevel(text.substr(colon + 1), method, 1, high);
    if (!level) return unexpected(level.error());
    settings.level = *level;
  }
  return settings;
}

std::string_view fileSuffix(Method method) { return method == Method::zstd ? ".zst" : ".gz"; }

Result<std::unique_ptr<Writer>> Writer::create(int fd, std::string name, const Settings& settings) {
  // Without a thread no block would ever be done, and a block size of 0 would divide by zero in
  // the constructor. The upper limit leaves room in the table's 32-bit sizes for blocks that grow
  // when compressed.
  if (settings.threads == 0 || settings.blockSize == 0 ||
      settings.blockSize > std::numeric_limits<std::uint32_t>::max() / 2) {
    return fail("compress: a pool needs a thread and a block size of up to 2 GiB");
  }
  return std::unique_ptr<Writer>(std::make_unique<PoolWriter>(fd, std::move(name), settings));
}

}  // namespace berthstow::compress
