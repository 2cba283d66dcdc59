// The compressing writer and the decompressing reader: round trips through
// both, the seek table against the frames it indexes, streams the command
// line tools make and read, and damaged or cut streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compress/reader.h"
#include "compress/seek_table.h"
#include "compress/writer.h"
#include "support/docker.h"
#include "support/runner.h"

namespace berthstow::compress {
namespace {

using testing::Cmd;
using testing::command;
using testing::readFileOrDie;
using testing::TempDir;
using testing::writeFileOrDie;

// A descriptor closed on every way out of a test.
class File {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is accepted too: the
  // object then tests false and closes nothing.
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by which point the number might belong
  // to another file.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Text that compresses, with a random byte here and there so that it is not
// all one run.
std::string sample(std::size_t size, unsigned seed = 1) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  static const std::string words[] = {"tar ", "volume ", "container ", "\n", "0123 ", "data/"};
  while (s.size() < size) {
    s += words[rng() % 6];
    if (rng() % 16 == 0) s.push_back(static_cast<char>(rng()));
  }
  // The last word may overshoot the size, so the end is cut to the exact length that the frame
  // counts rely on.
  s.resize(size);
  return s;
}

// Random bytes that don't compress, so the output of a block is no smaller than its input.
std::string noise(std::size_t size) {
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Returns void because the ASSERT macros need it. A fatal failure leaves only this helper, and the
// calling test goes on.
void compressInto(const std::string& path, const std::string& data, const Settings& settings,
                  std::size_t piece = 100000) {
  File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // The writer works on a descriptor it is handed; the path passed along serves to name the file
  // in error messages.
  auto writer = Writer::create(fd.get(), path, settings);
  ASSERT_TRUE(writer) << writer.error().message;
  // In uneven pieces, so that pieces straddle the blocks.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    // substr shortens the last piece to what is left. With the default piece and blocks of 65536
    // bytes, the first call fills one block and leaves 34464 bytes in the next.
    ASSERT_TRUE((*writer)->write(std::string_view(data).substr(at, piece)));
  }
  // The stream is complete only after finish, which also brings out errors that no write has
  // reported.
  auto st = (*writer)->finish();
  ASSERT_TRUE(st) << st.error().message;
  // The descriptor's offset is the number of bytes that reached the file, so written() must count
  // everything, including a seek table.
  EXPECT_EQ((*writer)->written(), static_cast<std::uint64_t>(::lseek(fd.get(), 0, SEEK_CUR)));
}

// After a failure, `data` holds what was decoded before it.
struct Decoded {
  Form form = Form::plain;
  std::string data;
  std::string error;  // empty when the whole stream read and checked
};

Decoded decompress(const std::string& path, std::size_t chunk = 65536) {
  Decoded d;
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    d.error = "cannot open";
    return d;
  }
  // The fixed name "x" makes error texts start with "x:" wherever the temporary directory lies.
  auto reader = Reader::open(fd.get(), "x");
  if (!reader) {
    d.error = reader.error().message;
    return d;
  }
  d.form = (*reader)->form();
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = (*reader)->read(buf.data(), buf.size());
    if (!n) {
      d.error = n.error().message;
      return d;
    }
    // A count of zero is the end of the stream. Damage found only there, such as a bad seek table,
    // arrives as an error from read and not as a zero.
    if (*n == 0) return d;
    d.data.append(buf, 0, *n);
  }
}

Settings settings(Method method, unsigned threads, std::size_t blockSize, int level = 0) {
  Settings s;
  s.method = method;
  // Level 0 picks 3 for zstd and 6 for gzip, the same values that parseSettings gives when the
  // text names no level.
  s.level = level ? level : (method == Method::zstd ? 3 : 6);
  s.threads = threads;
  s.blockSize = blockSize;
  return s;
}

TEST(CompressWriter, RoundTripsAndTheSeekTableIndexesEveryFrame) {
  struct Case {
    const char* what;
    Method method;
    unsigned threads;
    std::size_t blockSize;
    std::string data;
  };
  // The sizes sit on the edges of a block of 65536 bytes: nothing, less than one, exactly two
  // (131072), and 700001, which is ten full blocks and a tail of 44641.
  const std::vector<Case> cases = {
      {"zstd empty", Method::zstd, 1, 1 << 16, ""},
      {"zstd one short block", Method::zstd, 4, 1 << 16, "hello"},
      {"zstd exactly two blocks", Method::zstd, 2, 1 << 16, sample(2 << 16)},
      {"zstd many blocks and a tail, one thread", Method::zstd, 1, 1 << 16, sample(700001)},
      {"zstd many blocks, more threads than the ring", Method::zstd, 64, 1 << 16, sample(3000000)},
      {"zstd noise", Method::zstd, 3, 1 << 16, noise(300000)},
      {"gzip empty", Method::gzip, 1, 1 << 16, ""},
      {"gzip many blocks and a tail", Method::gzip, 5, 1 << 16, sample(700001)},
      {"gzip noise", Method::gzip, 2, 1 << 16, noise(300000)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "out";
    compressInto(path, c.data, settings(c.method, c.threads, c.blockSize));
    Decoded d = decompress(path);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.form, c.method == Method::zstd ? Form::zstd : Form::gzip);
    EXPECT_TRUE(d.data == c.data) << d.data.size() << " bytes decoded of " << c.data.size();
    // The checks that follow are for zstd alone, whose streams carry a seek table.
    if (c.method != Method::zstd) continue;

    // Every frame decodes alone at the place the table gives, and its
    // checksum is the one in the table.
    File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto table = readSeekTable(fd.get(), path);
    ASSERT_TRUE(table) << table.error().message;
    // Rounds up, so 700001 bytes in blocks of 65536 make 11 frames. Empty input still makes one
    // frame, hence the lower bound of 1.
    const std::size_t frames =
        std::max<std::size_t>(1, (c.data.size() + c.blockSize - 1) / c.blockSize);
    ASSERT_EQ(table->entries.size(), frames);
    EXPECT_TRUE(table->checksums);
    const std::string bytes = readFileOrDie(path);
    // The table stores sizes and no positions, so the start of a frame is the sum of the sizes
    // before it, kept separately for the compressed and the plain side.
    std::size_t in = 0, out = 0;
    for (const SeekEntry& e : table->entries) {
      std::string frame(e.decompressedSize, '\0');
      const std::size_t n =
          ZSTD_decompress(frame.data(), frame.size(), bytes.data() + in, e.compressedSize);
      ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
      ASSERT_EQ(n, e.decompressedSize);
      EXPECT_TRUE(frame == c.data.substr(out, n));
      std::uint32_t stored;
      // A zstd frame written with a checksum ends in its four bytes, in little-endian order. They
      // may start at any address, so they are copied and not read through a pointer; the
      // comparison as an integer assumes a little-endian host.
      std::memcpy(&stored, bytes.data() + in + e.compressedSize - 4, 4);
      EXPECT_EQ(e.checksum, stored);
      in += e.compressedSize;
      out += n;
    }
    // Together the frames must give back the whole input, so a table that left out the tail would
    // fail here.
    EXPECT_EQ(out, c.data.size());
  }
}

// Holds only if blocks are cut by size alone and written in input order, whichever thread finishes
// first.
TEST(CompressWriter, ParallelOutputIsTheSameBytesAsOneThreads) {
  const std::string data = sample(1500000, 3);
  TempDir dir;
  for (Method method : {Method::zstd, Method::gzip}) {
    compressInto(dir / "one", data, settings(method, 1, 1 << 16));
    compressInto(dir / "many", data, settings(method, 8, 1 << 16));
    EXPECT_TRUE(readFileOrDie(dir / "one") == readFileOrDie(dir / "many"));
  }
}

TEST(CompressWriter, AFailedWriteIsReportedAndKept) {
  // On Linux this device fails every write with ENOSPC, which gives a full disk without filling
  // one.
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto writer = Writer::create(full.get(), "/dev/full", settings(Method::zstd, 2, 1 << 16));
  ASSERT_TRUE(writer);
  Status st;
  // The number of the write that sees the error is left open, because the blocks are compressed
  // and written out apart from the call that hands them in. The loop stops at the first failure,
  // and if none shows, finish has to report it.
  for (int i = 0; i < 8 && st; ++i) st = (*writer)->write(sample(1 << 16));
  if (st) st = (*writer)->finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write /dev/full: No space left on device");
  // Once failed, the writer keeps its first error: calling finish again gives the same message and
  // not a success.
  EXPECT_EQ((*writer)->finish().error().message, st.error().message);
}

TEST(CompressSettings, ParsesMethodAndLevel) {
  struct Case {
    const char* text;
    Method method;
    int level;
    // An empty text means that parsing succeeds; in the failing rows the method and level are not
    // looked at.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"zstd", Method::zstd, 3, ""},
      {"zstd:19", Method::zstd, 19, ""},
      {"gzip", Method::gzip, 6, ""},
      {"gzip:1", Method::gzip, 1, ""},
      {"zstd:20", Method::zstd, 0, "invalid zstd level \"20\": expected 1 to 19"},
      {"gzip:0", Method::gzip, 0, "invalid gzip level \"0\": expected 1 to 9"},
      {"gzip:", Method::gzip, 0, "invalid gzip level \"\": expected 1 to 9"},
      {"zstd:3x", Method::zstd, 0, "invalid zstd level \"3x\": expected 1 to 19"},
      {"xz", Method::zstd, 0, "unknown compression \"xz\": expected zstd[:LEVEL] or gzip[:LEVEL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parseSettings(c.text);
    if (*c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->method, c.method);
    EXPECT_EQ(s->level, c.level);
  }
}

TEST(CompressReader, TellsTheFormFromTheFirstBytes) {
  struct Case {
    std::string head;
    Form form;
  };
  // The xz magic is six bytes long with a NUL at its end, so the length is given explicitly and
  // the first five bytes alone count as plain. The literal is split after \xFD to keep the escape
  // apart from the text that follows it.
  const std::vector<Case> cases = {
      {"\x28\xB5\x2F\xFD\x04", Form::zstd},
      {"\x5E\x2A\x4D\x18\x00", Form::zstd},  // a skippable frame first
      {"\x1F\x8B\x08", Form::gzip},
      {std::string("\xFD"
                   "7zXZ\0",
                   6),
       Form::xz},
      {std::string("\xFD"
                   "7zXZ",
                   5),
       Form::plain},
      {"container.json", Form::plain},
      {"", Form::plain},
      {"\x1F", Form::plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(detectForm(c.head), c.form);
  }
  // A plain stream passes through whole, short or long.
  TempDir dir;
  // Two bytes are fewer than the six that detection may want. Whatever was read ahead to tell the
  // form must still come out of read, and an early end of file is no error.
  for (const std::string& data : {std::string("ab"), sample(300000)}) {
    writeFileOrDie(dir / "plain", data);
    Decoded d = decompress(dir / "plain", 1000);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.form, Form::plain);
    EXPECT_TRUE(d.data == data);
  }
}

bool haveTool(const std::string& tool) {
  // The tool's name is passed as $1 and not pasted into the script, so it needs no quoting; the
  // second "sh" fills $0.
  return command({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", tool}).status == 0;
}

// The tools come with scripts/setup.sh; without them the interoperability
// is not shown, which under CI is a failure.
void requireTools(const std::vector<std::string>& tools) {
  for (const auto& tool : tools) {
    if (haveTool(tool)) continue;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") GTEST_FAIL() << tool << " is missing";
    // GTEST_SKIP returns from this helper only, so the calling test must ask IsSkipped() and
    // return by itself.
    GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
  }
}

// Scripts see the input path as $1 and the output path as $2. Like compressInto, it returns void
// for the sake of ASSERT.
void shell(const std::string& script, const std::string& in, const std::string& out) {
  Cmd c = command({"sh", "-c", script, "sh", in, out});
  ASSERT_EQ(c.status, 0) << script << ": " << c.err;
}

TEST(CompressInterop, ToolsReadOurStreamsAndWeReadTheirs) {
  requireTools({"zstd", "gzip", "pigz", "xz"});
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  // Five blocks of 1 MiB, so the streams made here hold more than one block.
  const std::string data = sample(5 << 20, 9);
  writeFileOrDie(dir / "data", data);

  // Ours, read by each tool: zstd skips the seek table's frame.
  compressInto(dir / "ours.zst", data, settings(Method::zstd, 4, 1 << 20));
  compressInto(dir / "ours.gz", data, settings(Method::gzip, 4, 1 << 20));
  struct Reading {
    std::string script, file;
  };
  for (const Reading& r : {Reading{"zstd -q -d -c \"$1\" > \"$2\"", "ours.zst"},
                           Reading{"gzip -d -c < \"$1\" > \"$2\"", "ours.gz"},
                           Reading{"pigz -d -c < \"$1\" > \"$2\"", "ours.gz"}}) {
    SCOPED_TRACE(r.script);
    shell(r.script, dir / r.file, dir / "back");
    EXPECT_TRUE(readFileOrDie(dir / "back") == data);
  }

  // Theirs, read by ours: single and many frames, members and streams.
  struct Writing {
    std::string script;
    Form form;
  };
  // The rows with head and tail join two complete streams, so the reader must go on after the
  // first one ends. tail counts from 1, so +1000001 starts right after the 1000000 bytes that head
  // took. With --no-check the frames have no checksum and must be accepted all the same.
  const std::vector<Writing> writings = {
      {"zstd -q -T0 -c \"$1\" > \"$2\"", Form::zstd},
      {"zstd -q --no-check -c \"$1\" > \"$2\"", Form::zstd},
      {"{ head -c 1000000 \"$1\" | zstd -q -c; tail -c +1000001 \"$1\" | zstd -q -c; } > \"$2\"",
       Form::zstd},
      {"gzip -c \"$1\" > \"$2\"", Form::gzip},
      {"pigz -p 4 -c \"$1\" > \"$2\"", Form::gzip},
      {"{ head -c 1000000 \"$1\" | gzip -c; tail -c +1000001 \"$1\" | pigz -c; } > \"$2\"",
       Form::gzip},
      {"xz -T0 --block-size=1MiB -c \"$1\" > \"$2\"", Form::xz},
      {"{ head -c 1000000 \"$1\" | xz -c; tail -c +1000001 \"$1\" | xz -c; } > \"$2\"", Form::xz},
  };
  for (const Writing& w : writings) {
    SCOPED_TRACE(w.script);
    shell(w.script, dir / "data", dir / "theirs");
    Decoded d = decompress(dir / "theirs", 50000);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.form, w.form);
    EXPECT_TRUE(d.data == data) << d.data.size() << " bytes decoded";
  }
}

TEST(CompressReader, DamagedAndCutStreamsFailWithTheirOffset) {
  requireTools({"xz"});
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  const std::string data = sample(600000, 5);
  // Blocks of 131072 bytes split the 600000 into five, so a fault in the middle lies behind blocks
  // that decode well.
  compressInto(dir / "s.zst", data, settings(Method::zstd, 2, 1 << 17));
  compressInto(dir / "s.gz", data, settings(Method::gzip, 2, 1 << 17));
  writeFileOrDie(dir / "data", data);
  shell("xz -c \"$1\" > \"$2\"", dir / "data", dir / "s.xz");

  for (const char* name : {"s.zst", "s.gz", "s.xz"}) {
    const std::string whole = readFileOrDie(dir / name);
    const std::string suffix = std::string(name).substr(2);
    const std::string form = suffix == "zst" ? "zstd" : suffix == "gz" ? "gzip" : "xz";
    struct Fault {
      std::string what;
      std::string bytes;
      std::string expected;  // the start of the error
      std::string ending;    // and its end, when it says more
    };
    std::vector<Fault> faults;
    // Near the end: in our zstd stream, inside the seek table.
    for (std::size_t at :
         {std::size_t{40}, whole.size() / 2, whole.size() * 3 / 4, whole.size() - 15}) {
      std::string flipped = whole;
      // Flips a single bit, which leaves the length unchanged, so the fault can't be mistaken for
      // a cut stream.
      flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
      faults.push_back({"bit flipped at " + std::to_string(at), flipped,
                        "x: damaged " + form + " data at byte ", ""});
    }
    // The last fault added so far is the flip 15 bytes before the end. The table closes with a
    // 9-byte footer after entries of 12 bytes, so that flip hits the last entry and leaves the
    // footer intact. This line has to run before the cut streams are appended, or back() would be
    // one of them.
    if (form == "zstd") faults.back().ending = ": the seek table does not match the frames";
    // Seven bytes are enough to recognise each of the forms, the longest magic being six, but hold
    // no complete stream. The reported offset must equal the number of bytes kept.
    for (std::size_t keep : {std::size_t{7}, whole.size() / 2 + 3}) {
      faults.push_back({"cut to " + std::to_string(keep), whole.substr(0, keep),
                        "x: the " + form + " stream is cut short at byte " + std::to_string(keep),
                        ""});
    }
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(name) + ", " + f.what);
      writeFileOrDie(dir / "bad", f.bytes);
      Decoded d = decompress(dir / "bad");
      // Only the start is compared, because the exact offset of the damage is not laid down. An
      // empty `ending` matches any text.
      EXPECT_EQ(d.error.substr(0, f.expected.size()), f.expected) << d.error;
      EXPECT_TRUE(d.error.ends_with(f.ending)) << d.error;
    }
  }
}

TEST(SeekTable, ParsingRefusesATableThatDoesNotFitTheStream) {
  SeekTable table;
  // An entry is the compressed size, the decompressed size and the checksum, so the two frames
  // take 150 bytes of the stream.
  table.entries = {{100, 200, 7}, {50, 80, 9}};
  const std::string frame = encodeSeekTable(table);
  // An 8-byte header, 12 bytes for each entry and a 9-byte footer: 41 bytes in total.
  ASSERT_EQ(frame.size(), 8u + 2 * 12 + 9);
  EXPECT_EQ(seekTableSize(frame), frame.size());
  // The second argument is the size of the whole stream, frames and table together, which lets the
  // parser compare the sum of the compressed sizes with the room in front of the table.
  auto parsed = parseSeekTable(frame, 150 + frame.size());
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[1].compressedSize, 50u);
  EXPECT_EQ(parsed->entries[1].decompressedSize, 80u);
  EXPECT_EQ(parsed->entries[1].checksum, 9u);

  struct Case {
    const char* what;
    std::string frame;
    std::uint64_t streamSize;
    const char* error;
  };
  // Gives a copy of the good frame with one byte replaced, so that each altered row breaks a
  // single rule.
  auto with = [&](std::size_t at, char byte) {
    std::string f = frame;
    f[at] = byte;
    return f;
  };
  // Counted from the end, the footer is the magic in the last four bytes, the descriptor at 5 and
  // the frame count starting at 9. Writing 3 there claims one entry more than the two present, and
  // 0x84 adds a reserved bit to the checksum flag 0x80. The first row leaves the frame intact and
  // makes the stream one byte too short for its 150.
  const std::vector<Case> cases = {
      {"frames cover less", frame, 149 + frame.size(),
       "seek table: its frames cover 150 bytes of 149"},
      {"no seekable magic", with(frame.size() - 1, 0), 150 + frame.size(),
       "seek table: no seekable magic"},
      {"reserved bit", with(frame.size() - 5, '\x84'), 150 + frame.size(),
       "seek table: reserved bits set in its descriptor"},
      {"more frames than it holds", with(frame.size() - 9, 3), 150 + frame.size(),
       "seek table: its size does not match its number of frames"},
      {"not a skippable frame", with(0, 0), 150 + frame.size(),
       "seek table: no skippable frame magic"},
      {"stream shorter than the table", frame, 10, "seek table: too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseSeekTable(c.frame, c.streamSize);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace berthstow::compress
