// Reads the input as a possibly compressed stream, the way a restore reads
// an archive, and parses its tail as a seek table.
//
// The reader must end in a checked end or an error with a text, the same
// error on every later call, never past the input; a plain stream comes
// back as it is. A table that parses must cover the bytes before it and
// encode back to its own bytes, and reading it by position gives the same.
// Compressing the input in small frames and reading it back gives the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "check.h"
#include "compress/reader.h"
#include "compress/seek_table.h"
#include "compress/writer.h"

namespace {

using namespace berthstow;

// More than any few kilobytes of input need to show a fault, and a bound on
// what a small bomb may make us write.
constexpr std::size_t kOutputLimit = 8 << 20;

class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz::broken("memfd_create");
    if (writeFully(fd_, bytes) != 0) fuzz::broken("write to a memfd");
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Outcome {
  std::string data;
  bool failed = false;
};

Outcome readAll(int fd, std::size_t inputSize) {
  Outcome o;
  auto reader = compress::Reader::open(fd, "input");
  if (!reader) fuzz::broken("opening a readable descriptor", reader.error().message);
  char buf[4096];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    fuzz::check((*reader)->offset() <= inputSize, "the reader stays within the input");
    if (!n) {
      fuzz::check(!n.error().message.empty(), "an error has a text");
      auto again = (*reader)->read(buf, sizeof buf);
      fuzz::check(!again && again.error().message == n.error().message,
                  "an error is kept for later calls");
      o.failed = true;
      return o;
    }
    if (*n == 0) return o;
    o.data.append(buf, *n);
    if (o.data.size() > kOutputLimit) return o;
  }
}

void checkSeekTable(std::string_view input, int fd) {
  const std::uint64_t size = compress::seekTableSize(input);
  if (size == 0 || size > input.size()) return;
  const std::string_view frame = input.substr(input.size() - size);
  auto table = compress::parseSeekTable(frame, input.size());
  auto byPosition = compress::readSeekTable(fd, "input");
  fuzz::check(table.has_value() == byPosition.has_value(), "parsing and reading by position agree");
  if (!table) return;
  std::uint64_t covered = 0;
  for (const auto& e : table->entries) covered += e.compressedSize;
  fuzz::check(covered + size == input.size(), "the frames fill the stream before the table");
  std::string encoded = compress::encodeSeekTable(*table);
  // The descriptor's two lowest bits carry nothing and are written as zero.
  std::string given(frame);
  given[given.size() - 5] = static_cast<char>(given[given.size() - 5] & ~3);
  fuzz::check(encoded == given, "a parsed table encodes to its own bytes");
}

void checkRoundTrip(std::string_view input) {
  MemFile out("");
  compress::Settings settings;
  settings.threads = 2;
  settings.blockSize = 1024;
  for (auto method : {compress::Method::zstd, compress::Method::gzip}) {
    settings.method = method;
    ::ftruncate(out.fd(), 0);
    ::lseek(out.fd(), 0, SEEK_SET);
    auto writer = compress::Writer::create(out.fd(), "output", settings);
    if (!writer) fuzz::broken("starting a writer", writer.error().message);
    if (auto st = (*writer)->write(input); !st) fuzz::broken("compressing", st.error().message);
    if (auto st = (*writer)->finish(); !st) fuzz::broken("finishing", st.error().message);
    ::lseek(out.fd(), 0, SEEK_SET);
    Outcome back = readAll(out.fd(), (*writer)->written());
    fuzz::check(!back.failed && back.data == input, "what we compress reads back the same");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  MemFile file(input);
  Outcome o = readAll(file.fd(), size);
  if (compress::detectForm(input.substr(0, 6)) == compress::Form::plain) {
    fuzz::check(!o.failed && o.data == input, "a plain stream comes back as it is");
  }
  checkSeekTable(input, file.fd());
  checkRoundTrip(input);
  return 0;
}
