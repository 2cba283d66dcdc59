/*
 * Turns a stream on a descriptor, compressed or not, into plain bytes. Reader::open() reads up to
 * six bytes, picks the decoder by them and passes them on as its first input, so nothing is read
 * twice and a pipe works like a file. Callers loop on read(), which hands over to the form's
 * decode(); the compressed forms draw input through fill() or ensure() and report what they used
 * through consume(), from which error offsets come. Output leaves before the checksum behind it is
 * reached, so the data is known to be whole only once read() has given 0.
 */
#include "compress/reader.h"

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "compress/seek_table.h"

namespace berthstow::compress {

namespace {

// Also the most that ensure() can be asked for, and small enough for the count of buffered bytes
// to fit zlib's avail_in.
constexpr std::size_t kInputSize = 128 << 10;
// zstd's own default: a frame that asks for a larger window (as a long-range
// mode of 2 GiB would) is refused rather than given the memory.
constexpr int kZstdWindowLogMax = 27;
// Enough for every preset of xz, whose largest dictionary is 64 MiB.
constexpr std::uint64_t kXzMemoryLimit = 256 << 20;

bool startsWith(std::string_view head, std::string_view magic) { return head.starts_with(magic); }

// The input side every form shares: a buffer refilled from the descriptor,
// the count of bytes the decoder took, and the first error, kept.
class StreamReader : public Reader {
 public:
  // The head must fit the buffer. It becomes the first input while consumed_ stays 0, so offsets
  // count from the first byte that was looked at. The descriptor is borrowed: nothing here closes
  // it.
  StreamReader(int fd, std::string name, Form form, std::string head)
      : fd_(fd), name_(std::move(name)), form_(form), in_(new char[kInputSize]) {
    std::memcpy(in_.get(), head.data(), head.size());
    end_ = head.size();
  }

  Form form() const override { return form_; }
  std::uint64_t offset() const override { return consumed_; }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // After a failure the decoder is not called again; the kept error is given each time.
    if (error_) return fail(*error_);
    // Answered before decode() runs, so a decoder has room for at least one byte and can keep 0 as
    // its sign of the end.
    if (size == 0) return 0;
    // The limit keeps the size within the unsigned int that zlib takes; a larger buffer is filled
    // in part.
    auto n = decode(buffer, std::min<std::size_t>(size, INT_MAX));
    if (!n) error_ = n.error();
    return n;
  }

 protected:
  // Must give at least one byte, an error, or 0 at the end of the stream. A step without output
  // has to loop inside, or the caller would take its 0 for the end.
  virtual Result<std::size_t> decode(char* buffer, std::size_t size) = 0;

  // Refills the buffer once it is used up; false with the buffer empty at
  // the end of the stream.
  Status fill() {
    // Unread input is left alone, so what is available afterwards may be just a few bytes.
    if (pos_ < end_ || eof_) return {};
    pos_ = end_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, in_.get(), kInputSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error{"read " + name_ + ": " + std::strerror(errno), errno});
      if (n == 0) eof_ = true;
      end_ = static_cast<std::size_t>(n);
      return {};
    }
  }
  // Makes at least n bytes (n <= kInputSize) available unless the stream
  // ends first.
  Status ensure(std::size_t n) {
    if (available() >= n || eof_) return {};
    // Moves the unread tail to the front to make room: with pos_ 131069 and end_ 131072, 3 bytes
    // go to the start and reading goes on at 3. The ranges may overlap, hence memmove.
    std::memmove(in_.get(), in_.get() + pos_, available());
    end_ -= pos_;
    pos_ = 0;
    // A pipe may give less than asked, hence the loop. A stream that ends early leaves fewer than
    // n bytes, and the caller has to check for that.
    while (end_ < n && !eof_) {
      ssize_t got = ::read(fd_, in_.get() + end_, kInputSize - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(Error{"read " + name_ + ": " + std::strerror(errno), errno});
      if (got == 0) eof_ = true;
      end_ += static_cast<std::size_t>(got);
    }
    return {};
  }
  // Both halves are needed: an empty buffer may just await fill(), and ensure() can set eof_ while
  // bytes are still unread.
  bool atEnd() const { return pos_ == end_ && eof_; }
  const char* input() const { return in_.get() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  void consume(std::size_t n) {
    pos_ += n;
    consumed_ += n;
  }

  unexpected<Error> damaged(std::string_view reason) const {
    return fail(name_ + ": damaged " + std::string(formName(form_)) + " data at byte " +
                std::to_string(consumed_) + ": " + std::string(reason));
  }
  unexpected<Error> cutShort() const {
    return fail(name_ + ": the " + std::string(formName(form_)) + " stream is cut short at byte " +
                std::to_string(consumed_));
  }

  const int fd_;
  const std::string name_;

 private:
  const Form form_;
  std::unique_ptr<char[]> in_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  // Counts what the decoder took, not what was read from fd_; bytes waiting in the buffer are left
  // out.
  std::uint64_t consumed_ = 0;
  std::optional<Error> error_;
};

// Gives out the head first, then reads straight into the caller's buffer without a copy through
// in_.
class PlainReader final : public StreamReader {
 public:
  using StreamReader::StreamReader;

 private:
  Result<std::size_t> decode(char* buffer, std::size_t size) override {
    if (available() > 0) {
      const std::size_t n = std::min(size, available());
      std::memcpy(buffer, input(), n);
      consume(n);
      return n;
    }
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error{"read " + name_ + ": " + std::strerror(errno), errno});
      direct_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }
  // Direct reads bypass consume(), so they are added here: a head of 6 bytes and a direct read of
  // 1000 make 1006.
  std::uint64_t offset() const override { return StreamReader::offset() + direct_; }

  std::uint64_t direct_ = 0;
};

// Little endian whatever the host: the bytes 5E 2A 4D 18 give 0x184D2A5E. Four bytes must be
// readable at p.
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Follows the frame boundaries beside the decoder, because a seek table at the end can be checked
// only against the sizes of the frames that were read.
class ZstdReader final : public StreamReader {
 public:
  ZstdReader(int fd, std::string name, std::string head)
      : StreamReader(fd, std::move(name), Form::zstd, std::move(head)), dctx_(ZSTD_createDCtx()) {
    if (dctx_) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }

 private:
  // A seek table larger than this is not one of ours and is not checked.
  static constexpr std::uint32_t kTableLimit = 16 << 20;
  // Frames remembered for the check against a seek table at the end.
  static constexpr std::size_t kFramesLimit = 1 << 22;

  Result<std::size_t> decode(char* buffer, std::size_t size) override {
    if (!dctx_) return fail(name_ + ": cannot allocate a zstd decoder");
    for (;;) {
      if (betweenFrames_) {
        // The magic number and size of a skippable frame take 8 bytes, which must lie side by side
        // even when a refill splits them.
        if (auto st = ensure(8); !st) return unexpected(st.error());
        if (atEnd()) return finish();
        // The low four bits vary: 0x184D2A50 to 0x184D2A5F all give 0x184D2A50 under the mask.
        if (available() >= 4 && (get32(input()) & 0xFFFFFFF0u) == 0x184D2A50u) {
          if (auto st = skipFrame(); !st) return unexpected(st.error());
          continue;
        }
        betweenFrames_ = false;
        // Another frame follows, so a seek table kept until now does not end the stream and is
        // dropped.
        table_.clear();
        frameStart_ = offset();
        frameOut_ = produced_;
      }
      if (auto st = fill(); !st) return unexpected(st.error());
      ZSTD_inBuffer in{input(), available(), 0};
      ZSTD_outBuffer out{buffer, size, 0};
      const std::size_t r = ZSTD_decompressStream(dctx_, &out, &in);
      // consume() has not run yet, so the offset reported is where this call's input began.
      if (ZSTD_isError(r)) return damaged(ZSTD_getErrorName(r));
      consume(in.pos);
      produced_ += out.pos;
      // Zero: the frame is decoded, its checksum checked, all of it given.
      if (r == 0) endFrame();
      // Tested before the cut, since the decoder may still hold output after the last input is
      // used up. An empty frame gives none, and the loop moves on to what follows it.
      if (out.pos > 0) return out.pos;
      if (!betweenFrames_ && atEnd() && in.pos == 0) return cutShort();
    }
  }

  // Sizes are differences of running totals: a frame from offset 1000 to 1400 gets a compressed
  // size of 400. The checksum stays 0, as finish() compares sizes only.
  void endFrame() {
    betweenFrames_ = true;
    // At 12 bytes an entry, the entries stop at 48 MiB. Frames past the limit still decode, but
    // the table then goes unchecked.
    if (frames_.size() < kFramesLimit) {
      frames_.push_back({static_cast<std::uint32_t>(offset() - frameStart_),
                         static_cast<std::uint32_t>(produced_ - frameOut_), 0});
    } else {
      tooManyFrames_ = true;
    }
  }

  // A skippable frame: its bytes are passed over, those of a seek table
  // kept for the check at the end.
  Status skipFrame() {
    // decode() asked for 8 bytes, so fewer mean that the stream ended inside the header.
    if (available() < 8) return cutShort();
    const std::uint32_t magic = get32(input());
    std::uint32_t left = get32(input() + 4);
    table_.clear();
    const bool keep = magic == kSeekTableFrameMagic && left <= kTableLimit;
    // The header is kept as well, because parseSeekTable() takes the whole frame and checks its
    // magic number and size.
    if (keep) table_.assign(input(), 8);
    consume(8);
    while (left > 0) {
      if (auto st = fill(); !st) return st;
      if (atEnd()) return cutShort();
      // The content can be close to 4 GiB, so it passes through the buffer piece by piece.
      const std::size_t n = std::min<std::size_t>(left, available());
      if (keep) table_.append(input(), n);
      consume(n);
      left -= static_cast<std::uint32_t>(n);
    }
    return {};
  }

  // The stream ends between frames: when its last frame is a seek table,
  // the table must list exactly the frames read.
  Result<std::size_t> finish() {
    // Without the footer's magic number the frame counts as an ordinary skippable one. A read()
    // repeated at the end comes here again and gets the same answer.
    if (table_.empty() || tooManyFrames_ || seekTableSize(table_) == 0) return 0;
    // All input is consumed by now, so offset() is the length of the stream.
    auto table = parseSeekTable(table_, offset());
    if (!table) return damaged(table.error().message);
    // Comparing the lengths first keeps the index within both lists.
    bool same = table->entries.size() == frames_.size();
    for (std::size_t i = 0; same && i < frames_.size(); ++i) {
      same = table->entries[i].compressedSize == frames_[i].compressedSize &&
             table->entries[i].decompressedSize == frames_[i].decompressedSize;
    }
    if (!same) return damaged("the seek table does not match the frames");
    return 0;
  }

  ZSTD_DCtx* dctx_;
  bool betweenFrames_ = true;
  std::uint64_t frameStart_ = 0;
  std::uint64_t frameOut_ = 0;
  std::uint64_t produced_ = 0;
  std::vector<SeekEntry> frames_;
  bool tooManyFrames_ = false;
  std::string table_;
};

class GzipReader final : public StreamReader {
 public:
  GzipReader(int fd, std::string name, std::string head)
      : StreamReader(fd, std::move(name), Form::gzip, std::move(head)) {
    // 16 + 15: the gzip wrapper, with its CRC-32 and length, around a
    // window of 32 KiB.
    ok_ = inflateInit2(&z_, 16 + 15) == Z_OK;
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }

 private:
  Result<std::size_t> decode(char* buffer, std::size_t size) override {
    if (!ok_) return fail(name_ + ": cannot start a gzip decoder");
    for (;;) {
      // Comes before the test for the end, because only a read that gives nothing sets eof_.
      if (auto st = fill(); !st) return unexpected(st.error());
      if (memberEnded_) {
        // Members follow one another to the end of the stream.
        if (atEnd()) return 0;
        // What follows a member is taken for the next one, so trailing bytes that are not gzip end
        // in an error.
        inflateReset(&z_);
        memberEnded_ = false;
      }
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input()));
      z_.avail_in = static_cast<uInt>(available());
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = static_cast<uInt>(size);
      const int r = inflate(&z_, Z_NO_FLUSH);
      consume(available() - z_.avail_in);
      const std::size_t produced = size - z_.avail_out;
      // Z_STREAM_END comes once the member's CRC-32 and length have matched. Z_BUF_ERROR only says
      // that no progress was possible, so it is not damage; the test below decides whether the
      // stream is cut.
      if (r == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return damaged(z_.msg ? z_.msg : "invalid data");
      }
      if (produced > 0) return produced;
      if (!memberEnded_ && atEnd()) return cutShort();
    }
  }

  z_stream z_{};
  bool ok_ = false;
  bool memberEnded_ = false;
};

std::string_view lzmaReason(lzma_ret r) {
  switch (r) {
    case LZMA_DATA_ERROR:
      return "the data is corrupt";
    case LZMA_FORMAT_ERROR:
      return "not in the xz format";
    case LZMA_OPTIONS_ERROR:
      return "options this decoder does not support";
    case LZMA_MEMLIMIT_ERROR:
      return "it needs more memory than the limit of 256 MiB";
    case LZMA_MEM_ERROR:
      return "out of memory";
    default:
      return "decoder error";
  }
}

class XzReader final : public StreamReader {
 public:
  XzReader(int fd, std::string name, std::string head)
      : StreamReader(fd, std::move(name), Form::xz, std::move(head)) {
    // Concatenated: the streams that xz -T0 or a cat of several files make.
    ok_ = lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_CONCATENATED) == LZMA_OK;
  }
  ~XzReader() override { lzma_end(&s_); }

 private:
  Result<std::size_t> decode(char* buffer, std::size_t size) override {
    if (!ok_) return fail(name_ + ": cannot start an xz decoder");
    if (ended_) return 0;
    for (;;) {
      if (auto st = fill(); !st) return unexpected(st.error());
      // As another stream may follow, the decoder reports LZMA_STREAM_END only after LZMA_FINISH
      // has told it that no input is left.
      const lzma_action action = atEnd() ? LZMA_FINISH : LZMA_RUN;
      s_.next_in = reinterpret_cast<const std::uint8_t*>(input());
      s_.avail_in = available();
      s_.next_out = reinterpret_cast<std::uint8_t*>(buffer);
      s_.avail_out = size;
      const lzma_ret r = lzma_code(&s_, action);
      consume(available() - s_.avail_in);
      const std::size_t produced = size - s_.avail_out;
      if (r == LZMA_STREAM_END) {
        // This call may still carry output, so the end is remembered and the next one gives 0
        // without entering the decoder.
        ended_ = true;
        return produced;
      }
      // No input is left and no progress was made, so the stream lacks its end. Under LZMA_RUN the
      // same code just leads to another round.
      if (r == LZMA_BUF_ERROR && action == LZMA_FINISH) return cutShort();
      if (r != LZMA_OK && r != LZMA_BUF_ERROR) return damaged(lzmaReason(r));
      if (produced > 0) return produced;
    }
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

// The first bytes of the forms differ, so the order of the tests does not matter. A head too short
// for its magic number falls through to plain.
Form detectForm(std::string_view head) {
  if (startsWith(head, "\x28\xB5\x2F\xFD")) return Form::zstd;
  // A stream may open with a skippable frame (magic 0x184D2A50 to 5F).
  if (head.size() >= 4 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
      startsWith(head.substr(1), "\x2A\x4D\x18")) {
    return Form::zstd;
  }
  if (startsWith(head, "\x1F\x8B")) return Form::gzip;
  // The literal is split because the 7 would otherwise be read as part of the hex escape; the
  // length is given because the magic number ends in a zero byte.
  if (startsWith(head, std::string_view("\xFD"
                                        "7zXZ\0",
                                        6)))
    return Form::xz;
  return Form::plain;
}

std::string_view formName(Form form) {
  switch (form) {
    case Form::plain:
      return "plain";
    case Form::zstd:
      return "zstd";
    case Form::gzip:
      return "gzip";
    case Form::xz:
      return "xz";
  }
  return "plain";
}

Result<std::unique_ptr<Reader>> Reader::open(int fd, std::string name) {
  std::string head(6, '\0');
  std::size_t got = 0;
  // Short reads are joined, so that a pipe delivering one byte at a time is still recognized.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error{"read " + name + ": " + std::strerror(errno), errno});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the zero padding, which would pass for data when the stream is shorter than six bytes.
  head.resize(got);
  std::unique_ptr<Reader> reader;
  switch (detectForm(head)) {
    case Form::zstd:
      reader = std::make_unique<ZstdReader>(fd, std::move(name), std::move(head));
      break;
    case Form::gzip:
      reader = std::make_unique<GzipReader>(fd, std::move(name), std::move(head));
      break;
    case Form::xz:
      reader = std::make_unique<XzReader>(fd, std::move(name), std::move(head));
      break;
    case Form::plain:
      reader = std::make_unique<PlainReader>(fd, std::move(name), Form::plain, std::move(head));
      break;
  }
  return reader;
}

}  // namespace berthstow::compress
