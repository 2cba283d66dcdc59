// The tar writer's header bytes, its data and error rules, and the reader on
// its own archives, on hand-made forms and on damaged input.
#include "tar/tar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/tar_builder.h"

namespace berthstow::tar {
namespace {

// Header field positions, as fixed by the ustar layout.
struct Span {
  std::size_t offset, length;
};
// The spans cover the first 500 of a header's 512 bytes without a gap. kMagic takes the six magic
// bytes and the two version bytes together, because GNU headers fill the eight as one string.
constexpr Span kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12},
    kMtime{136, 12}, kChksum{148, 8}, kType{156, 1}, kLink{157, 100}, kMagic{257, 8},
    kUname{265, 32}, kGname{297, 32}, kDevMajor{329, 8}, kDevMinor{337, 8}, kPrefix{345, 155};

// Bytes of a field, the unused tail included, so that "abc" must be
// followed by zeros to match std::string("abc", 3) + zeros.
std::string at(const std::string& archive, std::size_t block, Span f) {
  return archive.substr(block * 512 + f.offset, f.length);
}

// A string longer than n is cut, not refused, so callers keep the expected value within the field
// or mean the cut.
std::string padded(std::string s, std::size_t n) {
  s.resize(n, '\0');
  return s;
}

std::string text(const std::string& archive, std::size_t block, Span f) {
  std::string s = at(archive, block, f);
  // A field filled to its last byte has no zero; find then gives npos and substr returns the whole
  // field.
  return s.substr(0, s.find('\0'));
}

// pread leaves the descriptor's own position alone, so a test can look at the archive while a
// writer is still using the same descriptor. A read error ends the loop like the end of the file.
std::string contentsOf(int fd) {
  std::string out;
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) return out;
    out.append(buf, n);
    off += n;
  }
}

// A memory-backed regular file.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("tar_test", 0)) {}
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const { return contentsOf(fd_); }
  // The old contents are dropped first, or a shorter archive would keep the tail of a longer one.
  // Afterwards the position is back at 0, where a reader starts.
  void assign(const std::string& data) {
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_EQ(::pwrite(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_;
};

struct Entry {
  Header header;
  std::string data;
};

// The rest of the current entry's data, read `step` bytes at a time.
Result<std::string> readRest(Reader& r, std::size_t step = 4096) {
  std::string data;
  std::vector<char> buf(step);
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return unexpected(n.error());
    if (*n == 0) return data;
    data.append(buf.data(), *n);
  }
}

std::string writeArchive(const std::vector<Entry>& entries) {
  // The file is declared before the writer, so it is destroyed after it; a writer that still holds
  // bytes flushes them when it goes, and the descriptor must be open then.
  MemFile f;
  Writer w(f.fd());
  for (const auto& e : entries) {
    auto r = w.writeHeader(e.header);
    EXPECT_TRUE(r) << r.error().message;
    if (!e.data.empty()) {
      EXPECT_TRUE(w.write(e.data));
    }
  }
  EXPECT_TRUE(w.finish());
  return f.contents();
}

// The size has to match the data a test writes afterwards. A caller that passes 0 and adds data
// gets an error from the writer.
Header file(std::string name, std::int64_t size = 0) {
  Header h;
  h.name = std::move(name);
  h.mode = 0644;
  h.size = size;
  return h;
}

// The checksum the format asks for, computed here independently: the sum of
// all bytes with the checksum field counted as spaces.
std::string checksumOf(const std::string& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  char buf[9];
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. The
  // field then ends in a zero byte and a blank, unlike the other numbers.
  std::snprintf(buf, sizeof buf, "%06o", sum);
  return std::string(buf, 6) + std::string("\0 ", 2);
}

TEST(TarWriter, UstarHeaderHoldsEveryFieldInFixedWidthOctal) {
  Header h = file("srv/data/file.txt", 5);
  h.uid = 1000;
  h.gid = 100;
  h.uname = "alice";
  h.gname = "users";
  h.mtime = 1700000000;
  std::string a = writeArchive({{h, "hello"}});

  std::string expected(512, '\0');
  // put overwrites as many bytes as the value has and leaves the rest of the field zero. Values
  // that contain zero bytes are given as strings with a length, since a plain literal would end at
  // the first one.
  auto put = [&](Span f, std::string_view v) { expected.replace(f.offset, v.size(), v); };
  put(kName, "srv/data/file.txt");
  put(kMode, std::string("0000644\0", 8));
  put(kUid, std::string("0001750\0", 8));
  put(kGid, std::string("0000144\0", 8));
  put(kSize, std::string("00000000005\0", 12));
  // 14524770400 in octal is 1700000000, eleven digits and a zero byte; likewise 1750 is 1000 and
  // 144 is 100.
  put(kMtime, std::string("14524770400\0", 12));
  put(kType, "0");
  // The literal is split in two because "\000" in one piece would be read as a single octal escape
  // and the version digits would be lost.
  put(kMagic, std::string("ustar\0"
                          "00",
                          8));
  put(kUname, "alice");
  put(kGname, "users");
  put(kDevMajor, std::string("0000000\0", 8));
  put(kDevMinor, std::string("0000000\0", 8));
  put(kChksum, std::string("014553\0 ", 8));
  // The literal checksum is confirmed by a separate sum, so a mistake in the expected header shows
  // up here and is not taken for one of the writer.
  EXPECT_EQ(checksumOf(expected), std::string("014553\0 ", 8));
  EXPECT_EQ(a.substr(0, 512), expected);
  EXPECT_EQ(a.substr(512, 512), padded("hello", 512));
}

TEST(TarWriter, NameFormsPickUstarPrefixOrPaxPath) {
  const std::string longBase(120, 'f');
  // nameField and prefixField are what the entry's own header holds, paxName is the name of the
  // extended header before it, and records is that header's data. Empty records mean that no
  // extended header may appear.
  struct Case {
    std::string name, nameField, prefixField, paxName, records;
  };
  // The first name has exactly 100 bytes and fills the field with no closing zero. The second
  // splits into a 105-byte prefix and 50 bytes, the slash between them not stored. The record of
  // the third counts 3 + 1 + 5 + 129 + 1 = 139 bytes, its own length digits included. In the last
  // two the name fits, but its non-ASCII bytes force a record and are left out of the plain
  // fields.
  const std::vector<Case> cases = {
      {"/" + std::string(99, 'n'), "/" + std::string(99, 'n'), "", "", ""},
      {"/srv/" + std::string(100, 'p') + "/" + std::string(50, 'f'), std::string(50, 'f'),
       "/srv/" + std::string(100, 'p'), "", ""},
      {"/srv/dir/" + longBase, ("/srv/dir/" + longBase).substr(0, 100), "",
       ("/srv/dir/PaxHeaders.0/" + longBase).substr(0, 100),
       "139 path=/srv/dir/" + longBase + "\n"},
      // The prefix would need 161 bytes.
      {"/" + std::string(160, 'd') + "/f", ("/" + std::string(160, 'd')).substr(0, 100), "",
       ("/" + std::string(160, 'd') + "/PaxHeaders.0/f").substr(0, 100),
       "173 path=/" + std::string(160, 'd') + "/f\n"},
      {"/srv/caf\xc3\xa9", "/srv/caf", "", "/srv/PaxHeaders.0/caf", "19 path=/srv/caf\xc3\xa9\n"},
      {"top/\xc3\xa9", "top/", "", "top/PaxHeaders.0", "15 path=top/\xc3\xa9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = writeArchive({{file(c.name), ""}});
    // An extended header takes two blocks here, its header and one block of records, so the
    // entry's own header is block 0 without it and block 2 with it.
    std::size_t entry = 0;
    if (!c.records.empty()) {
      EXPECT_EQ(at(a, 0, kName), padded(c.paxName, 100));
      EXPECT_EQ(at(a, 0, kType), "x");
      EXPECT_EQ(at(a, 0, kMode), std::string("0000000\0", 8));
      EXPECT_EQ(at(a, 0, kMagic), std::string("ustar\0"
                                              "00",
                                              8));
      EXPECT_EQ(a.substr(512, 512), padded(c.records, 512));
      entry = 2;
    }
    EXPECT_EQ(at(a, entry, kType), "0");
    EXPECT_EQ(at(a, entry, kName), padded(c.nameField, 100));
    EXPECT_EQ(at(a, entry, kPrefix), padded(c.prefixField, 155));
    // The entry is empty, so its header and the two blocks of the trailer are all that may follow.
    EXPECT_EQ(a.size(), (entry + 3) * 512);
  }
}

TEST(TarWriter, ValuesBeyondUstarFieldsMoveToPaxRecords) {
  const std::string target(150, 't');
  // set changes one otherwise plain header; entryFields lists what must remain in the ordinary
  // header behind the extended one, for programs that do not read the records.
  struct Case {
    std::string label;
    std::function<void(Header&)> set;
    std::string records;
    std::vector<std::pair<Span, std::string>> entryFields;
  };
  // The numbers are the first that no longer fit: 2097152 is 8 to the 7th and needs eight octal
  // digits where a uid has seven, and 8589934592 is 8 to the 11th for the size. Numbers moved to a
  // record leave zeros in their field, while strings leave what fits, without non-ASCII bytes.
  const std::vector<Case> cases = {
      {"link target",
       [&](Header& h) { h.typeflag = kSymlink, h.linkname = target; },
       "164 linkpath=" + target + "\n",
       {{kLink, std::string(100, 't')}}},
      {"uid",
       [](Header& h) { h.uid = 2097152; },
       "15 uid=2097152\n",
       {{kUid, std::string("0000000\0", 8)}}},
      {"gid",
       [](Header& h) { h.gid = 4000000000; },
       "18 gid=4000000000\n",
       {{kGid, std::string("0000000\0", 8)}}},
      {"user name",
       [](Header& h) { h.uname = std::string(33, 'u'); },
       "43 uname=" + std::string(33, 'u') + "\n",
       {{kUname, std::string(32, 'u')}}},
      {"group name",
       [](Header& h) { h.gname = "gr\xc3\xbcn"; },
       "15 gname=gr\xc3\xbcn\n",
       {{kGname, padded("grn", 32)}}},
      {"mtime",
       [](Header& h) { h.mtime = -1; },
       "12 mtime=-1\n",
       {{kMtime, std::string("00000000000\0", 12)}}},
      {"size",
       [](Header& h) { h.size = 8589934592; },
       "19 size=8589934592\n",
       {{kSize, std::string("00000000000\0", 12)}}},
      {"several, in keyword order",
       [&](Header& h) {
         h.name = "/srv/\xc3\xa9";
         h.uid = 3000000;
         h.typeflag = kSymlink;
         h.linkname = target;
       },
       "164 linkpath=" + target + "\n16 path=/srv/\xc3\xa9\n15 uid=3000000\n",
       {{kName, padded("/srv/", 100)}, {kUid, std::string("0000000\0", 8)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Header h = file("/srv/x");
    h.uid = 7;
    c.set(h);
    MemFile f;
    {
      // Dropped without finish (the size case lacks its data): the writer
      // still flushes what it holds.
      Writer w(f.fd());
      ASSERT_TRUE(w.writeHeader(h));
    }
    std::string a = f.contents();
    ASSERT_EQ(at(a, 0, kType), "x");
    // The extended header is named after the entry. When the last component has nothing but
    // non-ASCII bytes, no base name is left and the name ends at PaxHeaders.0.
    EXPECT_EQ(text(a, 0, kName), h.name == "/srv/x" ? "/srv/PaxHeaders.0/x" : "/srv/PaxHeaders.0");
    EXPECT_EQ(a.substr(512, c.records.size()), c.records);
    // Block 2 is the entry's own header, after the extended header and its single block of
    // records.
    for (const auto& [field, bytes] : c.entryFields) {
      EXPECT_EQ(at(a, 2, field), bytes) << "field at " << field.offset;
    }
  }
}

TEST(TarWriter, ModeOrDeviceBeyondOctalTurnsTheHeaderGnu) {
  const std::string name = "/srv/" + std::string(120, 'g');
  Header h = file(name);
  // This is 2097152, eight octal digits for a field of seven. The mode cannot go into a pax
  // record, so the header takes the GNU form, and the long name must then use that form's own way
  // too.
  h.mode = 010000000;
  std::string a = writeArchive({{h, ""}});
  EXPECT_EQ(text(a, 0, kName), "././@LongLink");
  EXPECT_EQ(at(a, 0, kType), "L");
  EXPECT_EQ(at(a, 0, kMagic), std::string("ustar  \0", 8));
  // 176 in octal is 126: the 125 bytes of the name and the zero byte that ends it.
  EXPECT_EQ(at(a, 0, kSize), std::string("00000000176\0", 12));
  EXPECT_EQ(a.substr(512, 512), padded(name, 512));
  EXPECT_EQ(at(a, 2, kMagic), std::string("ustar  \0", 8));
  EXPECT_EQ(at(a, 2, kName), name.substr(0, 100));
  // The first byte, 0x80, marks a binary number, and the rest is big-endian: 0x200000 is 2097152.
  EXPECT_EQ(at(a, 2, kMode), std::string("\x80\0\0\0\0\x20\0\0", 8));
  // The GNU form uses these bytes for other things, so the name must not be split into a prefix
  // here; the field holds its first 100 bytes and the full name stands in the entry before.
  EXPECT_EQ(at(a, 2, kPrefix), std::string(155, '\0'));
  EXPECT_EQ(a.size(), 5u * 512);

  Header dev = file("/dev/big");
  dev.typeflag = kCharDevice;
  dev.devmajor = 2097152;
  dev.devminor = 5;
  a = writeArchive({{dev, ""}});
  EXPECT_EQ(at(a, 0, kMagic), std::string("ustar  \0", 8));
  EXPECT_EQ(at(a, 0, kDevMajor), std::string("\x80\0\0\0\0\x20\0\0", 8));
  // The form is chosen for each field: the minor number fits and stays octal although the major
  // number beside it is binary.
  EXPECT_EQ(at(a, 0, kDevMinor), std::string("0000005\0", 8));
  EXPECT_EQ(a.size(), 3u * 512);
}

TEST(TarWriter, KindsModesAndDevicesAreRecordedAsGiven) {
  struct Case {
    char type;
    std::int64_t mode, major, minor;
    std::string link, modeField, majorField, minorField;
  };
  // 259 is 403 in octal, and 1048575, which is 2 to the 20th less 1, is 3777777. Both fit seven
  // digits, so the header stays ustar, as the magic checked below shows.
  const std::vector<Case> cases = {
      {kRegular, 04755, 0, 0, "", "0004755", "0000000", "0000000"},
      {kDirectory, 01777, 0, 0, "", "0001777", "0000000", "0000000"},
      {kCharDevice, 0666, 1, 3, "", "0000666", "0000001", "0000003"},
      {kBlockDevice, 0660, 259, 1048575, "", "0000660", "0000403", "3777777"},
      {kFifo, 0600, 0, 0, "", "0000600", "0000000", "0000000"},
      {kSymlink, 0777, 0, 0, "../target", "0000777", "0000000", "0000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.type));
    Header h = file("/srv/e");
    h.typeflag = c.type;
    h.mode = c.mode;
    h.devmajor = c.major;
    h.devminor = c.minor;
    h.linkname = c.link;
    std::string a = writeArchive({{h, ""}});
    EXPECT_EQ(at(a, 0, kType), std::string(1, c.type));
    // The added zero byte brings the seven digits to the full eight bytes of the field.
    EXPECT_EQ(at(a, 0, kMode), c.modeField + '\0');
    EXPECT_EQ(at(a, 0, kDevMajor), c.majorField + '\0');
    EXPECT_EQ(at(a, 0, kDevMinor), c.minorField + '\0');
    EXPECT_EQ(at(a, 0, kLink), padded(c.link, 100));
    EXPECT_EQ(at(a, 0, kMagic), std::string("ustar\0"
                                            "00",
                                            8));
  }
}

TEST(TarWriter, DataIsPaddedToBlocksAndTheTrailerIsTwoZeroBlocks) {
  struct Case {
    std::size_t size, archiveSize;
  };
  // The archive's size is 512 for the header, the data rounded up to blocks, and 1024 for the
  // trailer. With 1025 bytes of data that is 512 + 1536 + 1024 = 3072; with exactly 512 no padding
  // block may be added.
  for (auto c : std::vector<Case>{{0, 1536}, {5, 2048}, {512, 2048}, {1024, 2560}, {1025, 3072}}) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, 'd');
    std::string a = writeArchive({{file("f", c.size), data}});
    ASSERT_EQ(a.size(), c.archiveSize);
    EXPECT_EQ(a.substr(512, c.size), data);
    EXPECT_EQ(a.substr(512 + c.size), std::string(c.archiveSize - 512 - c.size, '\0'));
  }
  // An archive without entries is still a valid one and consists of the trailer alone.
  EXPECT_EQ(writeArchive({}), std::string(1024, '\0'));
}

TEST(TarWriter, WriteRefusesBytesBeyondTheRecordedSize) {
  MemFile f;
  Writer w(f.fd());
  ASSERT_TRUE(w.writeHeader(file("/srv/x", 10)));
  ASSERT_TRUE(w.write("0123"));
  // Four bytes are already written, so six of these ten still fit. They are stored and the rest is
  // refused, which leaves the entry exactly full and lets finish succeed.
  auto r = w.write("456789ABCD");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tar: /srv/x: more data than the 10 bytes recorded in its header");
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(f.contents().substr(512, 512), padded("0123456789", 512));
}

TEST(TarWriter, ShortEntryIsReportedByTheNextHeaderOrByFinish) {
  MemFile f;
  Writer w(f.fd());
  ASSERT_TRUE(w.writeHeader(file("/srv/x", 10)));
  ASSERT_TRUE(w.write("012345"));
  auto r = w.writeHeader(file("/srv/y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tar: /srv/x: 4 bytes of data missing");
  // The refused header did not replace the entry that lacks data, so finish meets the same gap and
  // gives the same message.
  r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tar: /srv/x: 4 bytes of data missing");
}

TEST(TarWriter, SmallEntriesReachTheArchiveOnlyInLargeWrites) {
  MemFile f;
  Writer w(f.fd());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w.writeHeader(file("/srv/f" + std::to_string(i), 3)));
    ASSERT_TRUE(w.write("abc"));
  }
  // The hundred entries take 1024 bytes each, 102400 in all, and none of them may have reached the
  // file yet.
  EXPECT_EQ(f.contents().size(), 0u);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(f.contents().size(), 100u * 1024 + 1024);
}

TEST(TarWriter, WriteFailureNamesTheArchive) {
  // Opened for reading only, this descriptor makes every write fail with EBADF. Creating the
  // writer does not show the error; finish does, when it has to put out the trailer.
  int fd = ::open("/dev/null", O_RDONLY);
  Writer w(fd, "out.tar");
  auto r = w.finish();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write out.tar: Bad file descriptor");
}

// A temporary file on a real file system, so that copy_file_range has
// something to work on.
class TempFile {
 public:
  // The data is written at the start and the position is then put back to 0, so that a copy from
  // the descriptor begins with the first byte.
  explicit TempFile(const std::string& data = "") {
    char path[] = "/tmp/tar_test.XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    EXPECT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string contents() const { return contentsOf(fd_); }

 private:
  int fd_;
  std::string path_;
};

// The archive goes to a regular file or to a pipe that a thread drains.
class ArchiveSink {
 public:
  // The test's own thread writes the archive, and a pipe holds just a limited amount. Without a
  // second thread reading, the writer would block for good on an archive larger than that.
  explicit ArchiveSink(bool pipe) {
    if (!pipe) {
      fd_ = file_.fd();
      return;
    }
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    fd_ = p[1];
    drain_ = std::thread([this, in = p[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) piped_.append(buf, n);
      ::close(in);
    });
  }
  int fd() const { return fd_; }
  // For a pipe this closes the write end, so that the thread sees the end and can be joined;
  // piped_ is read after that, when no other thread touches it. Finish or destroy the writer
  // first. Call this once per pipe: a second call finds no thread and returns the empty file's
  // contents.
  std::string contents() {
    if (!drain_.joinable()) return file_.contents();
    ::close(fd_);
    drain_.join();
    return piped_;
  }

 private:
  TempFile file_;
  int fd_;
  std::thread drain_;
  std::string piped_;
};

class TarCopyFrom : public ::testing::TestWithParam<bool> {};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The shift by one letter every 511 bytes keeps neighbouring 512-byte blocks from being alike,
  // so a block lost or swapped changes the result. The bytes are letters, never zero, so a copy
  // cannot turn part of them into a hole.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 511) % 26);
  return s;
}

TEST_P(TarCopyFrom, CopiesLargeFilesWhole) {
  const std::string data = pattern(3 * 1024 * 1024 + 7);
  TempFile src(data);
  ArchiveSink sink(GetParam());
  Writer w(sink.fd());
  // A small entry comes first so that the writer holds bytes when the large copy starts; they must
  // land in the archive before the large file's data.
  ASSERT_TRUE(w.writeHeader(file("/srv/a", 3)));
  ASSERT_TRUE(w.write("abc"));
  ASSERT_TRUE(w.writeHeader(file("/srv/big", data.size())));
  auto r = w.copyFrom(src.fd(), "/srv/big");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(w.writeHeader(file("/srv/b", 0)));
  ASSERT_TRUE(w.finish());
  std::string a = sink.contents();
  // The terms are the small entry, the large header, 3 MiB of data, one block for the last 7
  // bytes, the header of /srv/b and the trailer.
  ASSERT_EQ(a.size(), 1024 + 512 + 3 * 1024 * 1024 + 512 + 512 + 1024);
  EXPECT_EQ(text(a, 2, kName), "/srv/big");
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(a.substr(1536, data.size()) == data);
  // The data starts at block 3 and takes 6144 whole blocks and one partial one, so the next header
  // must be block 6148.
  EXPECT_EQ(text(a, 3 + 6145, kName), "/srv/b");
}

TEST_P(TarCopyFrom, AFileThatGrewStopsAtTheRecordedSize) {
  TempFile src("0123456789");
  ArchiveSink sink(GetParam());
  Writer w(sink.fd());
  ASSERT_TRUE(w.writeHeader(file("/srv/x", 4)));
  auto r = w.copyFrom(src.fd(), "/srv/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tar: /srv/x: more data than the 4 bytes recorded in its header");
  // The entry got its 4 bytes before the error was returned, so the archive is still well formed
  // and can be finished.
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(sink.contents().substr(512), padded("0123", 512) + std::string(1024, '\0'));
}

TEST_P(TarCopyFrom, AFileThatShrankIsReportedAtTheNextHeader) {
  TempFile src("012345");
  ArchiveSink sink(GetParam());
  Writer w(sink.fd());
  ASSERT_TRUE(w.writeHeader(file("/srv/x", 10)));
  // The copy itself succeeds, since at the end of the source the writer cannot know whether more
  // data will be written. The gap is found when the next header is due.
  ASSERT_TRUE(w.copyFrom(src.fd(), "/srv/x"));
  auto r = w.writeHeader(file("/srv/y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tar: /srv/x: 4 bytes of data missing");
  // The result is not needed, but for a pipe the call has to be made: it joins the thread, and
  // destroying a running std::thread ends the program.
  sink.contents();
}

// Sizes on both sides of the in-kernel copy's threshold.
TEST_P(TarCopyFrom, FittedCopyGivesTheEntryExactlyItsRecordedSize) {
  const std::size_t big = 2 * 1024 * 1024;
  struct Case {
    std::size_t recorded, actual;
    Fit fit;
  };
  for (const Case& c : std::vector<Case>{{10, 10, Fit::whole},
                                         {4, 10, Fit::grew},
                                         {10, 6, Fit::shrank},
                                         {10, 0, Fit::shrank},
                                         {big, big + 5, Fit::grew},
                                         {big, big - 700, Fit::shrank},
                                         {big, 0, Fit::shrank}}) {
    SCOPED_TRACE(std::to_string(c.recorded) + " " + std::to_string(c.actual));
    const std::string data = pattern(c.actual);
    TempFile src(data);
    ArchiveSink sink(GetParam());
    Writer w(sink.fd());
    ASSERT_TRUE(w.writeHeader(file("/srv/x", c.recorded)));
    auto fit = w.copyFitted(src.fd(), "/srv/x");
    ASSERT_TRUE(fit) << fit.error().message;
    // Unlike copyFrom, a changed size is no error here. It comes back as a value, and the entry is
    // already whole, so the next header is accepted.
    EXPECT_EQ(*fit, c.fit);
    ASSERT_TRUE(w.writeHeader(file("/srv/next", 0)));
    ASSERT_TRUE(w.finish());
    // The expected data is the source cut at the recorded size, or extended to it with zeros. For
    // 10 recorded and 6 actual bytes that is the 6 bytes and 4 zeros.
    std::string stored = data.substr(0, c.recorded);
    stored.resize(c.recorded, '\0');
    const std::string a = sink.contents();
    // The next header starts at a whole block: 10 recorded bytes round up to 512, which puts it at
    // 1024, or block 2.
    const std::size_t next = 512 + (c.recorded + 511) / 512 * 512;
    ASSERT_EQ(a.size(), next + 512 + 1024);
    EXPECT_TRUE(a.substr(512, c.recorded) == stored);
    EXPECT_EQ(a.substr(512 + c.recorded, next - 512 - c.recorded),
              std::string(next - 512 - c.recorded, '\0'));
    EXPECT_EQ(text(a, next / 512, kName), "/srv/next");

    // The same source read ahead, as far as one byte past the entry, gives
    // the same archive.
    ArchiveSink ahead(GetParam());
    Writer wa(ahead.fd());
    ASSERT_TRUE(wa.writeHeader(file("/srv/x", c.recorded)));
    // One byte more than recorded is enough to tell that the file grew: with 4 recorded and 10
    // present the writer is handed 5 bytes. A shorter source is passed as it is, since substr
    // stops at its end.
    auto aheadFit = wa.writeFitted(std::string_view(data).substr(0, c.recorded + 1));
    ASSERT_TRUE(aheadFit) << aheadFit.error().message;
    EXPECT_EQ(*aheadFit, c.fit);
    ASSERT_TRUE(wa.writeHeader(file("/srv/next", 0)));
    ASSERT_TRUE(wa.finish());
    EXPECT_TRUE(ahead.contents() == a);
  }
}

TEST_P(TarCopyFrom, ReadErrorsNameTheSource) {
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a read
  // error without a special file system.
  int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY);
  ArchiveSink sink(GetParam());
  Writer w(sink.fd());
  ASSERT_TRUE(w.writeHeader(file("/srv/d", 10)));
  auto r = w.copyFrom(dir, "/srv/d");
  ::close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read /srv/d: Is a directory");
  sink.contents();
}

// Only the data of a file with holes is read; the archive holds what a
// plain read gives, and a file that grew or shrank meanwhile is told as for
// any other.
TEST_P(TarCopyFrom, AFileWithHolesGivesTheBytesOfAPlainRead) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::int64_t recorded;                 // the size in the header
    std::function<void(int)> afterHeader;  // changes the file after it
    std::string error;                     // of the copy, or of the next header
    bool atNextHeader = false;
  };
  // The file built below has data at 0 and at 1 MiB and is 3 MiB long. The second row records 1
  // MiB and 2 bytes, so the data is cut after "mi". The third adds a hole past the end, which must
  // count as growth although it has no data in it. The last loses 1 MiB, and just the next header
  // can tell.
  const std::vector<Case> cases = {
      {"as recorded", 3 * kMiB, [](int) {}, ""},
      {"data past the recorded size", kMiB + 2, [](int) {},
       "tar: /srv/h: more data than the 1048578 bytes recorded in its header"},
      {"a hole past the recorded size", 3 * kMiB, [](int fd) { (void)::ftruncate(fd, 4 * kMiB); },
       "tar: /srv/h: more data than the 3145728 bytes recorded in its header"},
      {"ended early", 3 * kMiB, [](int fd) { (void)::ftruncate(fd, 2 * kMiB); },
       "tar: /srv/h: 1048576 bytes of data missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile src("head");
    ASSERT_EQ(::pwrite(src.fd(), "middle", 6, kMiB), 6);
    ASSERT_EQ(::ftruncate(src.fd(), 3 * kMiB), 0);
    struct stat st;
    ASSERT_EQ(::fstat(src.fd(), &st), 0);
    // st_blocks counts units of 512 bytes. Without this check a file system that fills the gaps
    // would let the test pass without a single hole being copied.
    ASSERT_LT(st.st_blocks * 512, kMiB) << "the file system keeps no holes here";
    // The size recorded in the header comes from the row and not from the file, so after this
    // change the copy meets a file of another length than the one announced.
    c.afterHeader(src.fd());
    // The bytes come from ordinary reads, cut at the recorded size. When the file ended early,
    // plain is shorter than recorded and the comparison below covers what there is.
    const std::string plain = src.contents().substr(0, c.recorded);
    ArchiveSink sink(GetParam());
    {
      // The writer lives in a block of its own. The row that ends early never calls finish, so
      // what the writer holds goes out when it is destroyed, and that must happen before the sink
      // is read.
      Writer w(sink.fd());
      ASSERT_TRUE(w.writeHeader(file("/srv/h", c.recorded)));
      auto r = w.copyFrom(src.fd(), "/srv/h");
      if (!c.atNextHeader) {
        EXPECT_EQ(r ? "" : r.error().message, c.error);
        ASSERT_TRUE(w.finish());
      } else {
        ASSERT_TRUE(r) << r.error().message;
        auto next = w.writeHeader(file("/srv/next"));
        EXPECT_EQ(next ? "" : next.error().message, c.error);
      }
    }
    std::string a = sink.contents();
    EXPECT_TRUE(a.substr(512, plain.size()) == plain);
    if (!c.atNextHeader) {
      EXPECT_EQ(a.size(), 512 + (c.recorded + 511) / 512 * 512 + 1024);
    }
  }
}

// The same file read by its extents for a running container's backup: its
// entry gets exactly the recorded size, cut or padded with zeros.
TEST_P(TarCopyFrom, AFittedFileWithHolesGetsExactlyItsRecordedSize) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::int64_t recorded, actual;
    Fit fit;
  };
  // The file has the same two pieces of data each time; just its length changes. Growth by a hole
  // has to be reported like growth by data, and a file that lost its final hole still gets zeros
  // up to 3 MiB.
  for (const Case& c : std::vector<Case>{{"as recorded", 3 * kMiB, 3 * kMiB, Fit::whole},
                                         {"grew", kMiB + 2, 3 * kMiB, Fit::grew},
                                         {"grew by a hole", 3 * kMiB, 4 * kMiB, Fit::grew},
                                         {"shrank", 3 * kMiB, 2 * kMiB, Fit::shrank}}) {
    SCOPED_TRACE(c.what);
    TempFile src("head");
    ASSERT_EQ(::pwrite(src.fd(), "middle", 6, kMiB), 6);
    ASSERT_EQ(::ftruncate(src.fd(), c.actual), 0);
    std::string stored = src.contents().substr(0, static_cast<std::size_t>(c.recorded));
    stored.resize(static_cast<std::size_t>(c.recorded), '\0');
    ArchiveSink sink(GetParam());
    {
      Writer w(sink.fd());
      ASSERT_TRUE(w.writeHeader(file("/srv/h", c.recorded)));
      auto fit = w.copyFitted(src.fd(), "/srv/h");
      ASSERT_TRUE(fit) << fit.error().message;
      EXPECT_EQ(*fit, c.fit);
      ASSERT_TRUE(w.finish());
    }
    const std::string a = sink.contents();
    ASSERT_EQ(a.size(), static_cast<std::size_t>(512 + (c.recorded + 511) / 512 * 512 + 1024));
    EXPECT_TRUE(a.substr(512, stored.size()) == stored);
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, TarCopyFrom, ::testing::Values(false, true),
                         [](const auto& suite) { return suite.param ? "Pipe" : "File"; });

// The reader gets the archive from a regular file (seeks, copy_file_range)
// or from a pipe (reads everything).
class ArchiveSource {
 public:
  ArchiveSource(const std::string& archive, bool pipe) {
    if (!pipe) {
      file_.assign(archive);
      fd_ = file_.fd();
      return;
    }
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    fd_ = p[0];
    // The archive is fed from a thread with its own copy of the bytes, since writing more than the
    // pipe holds would block before the reader gets to run. A write may take just part of the
    // data, so the loop goes on from where it stopped.
    feed_ = std::thread([archive, out = p[1]] {
      for (std::size_t off = 0; off < archive.size();) {
        ssize_t n = ::write(out, archive.data() + off, archive.size() - off);
        if (n <= 0) break;
        off += n;
      }
      ::close(out);
    });
  }
  ~ArchiveSource() {
    if (!feed_.joinable()) return;
    ::close(fd_);  // a reader that stopped early must not leave the feeder blocked
    feed_.join();
  }
  int fd() const { return fd_; }

 private:
  MemFile file_;
  int fd_;
  std::thread feed_;
};

class TarReader : public ::testing::TestWithParam<bool> {};

// The checks do not stop at the first difference, so one run shows all fields that are wrong.
// Extended attributes and ACLs are not compared here.
void expectSameHeader(const Header& got, const Header& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.typeflag, want.typeflag);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.uid, want.uid);
  EXPECT_EQ(got.gid, want.gid);
  EXPECT_EQ(got.uname, want.uname);
  EXPECT_EQ(got.gname, want.gname);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.mtime, want.mtime);
  EXPECT_EQ(got.linkname, want.linkname);
  EXPECT_EQ(got.devmajor, want.devmajor);
  EXPECT_EQ(got.devminor, want.devminor);
}

// The list takes the writer through its different forms: plain ustar, a prefix, pax records for
// paths, link targets, ids and times, and the GNU form. Times at both ends of the 64-bit range
// check that a value survives being written as decimal text and parsed again.
std::vector<Entry> everyForm() {
  auto with = [](Header h, const std::function<void(Header&)>& set) {
    set(h);
    return h;
  };
  return {
      {with(file("container.json", 13), [](Header& h) { h.mode = 0600; }), "{\"Name\":\"x\"}\n"},
      {with(file("/srv"), [](Header& h) { h.typeflag = kDirectory, h.mode = 01777; }), ""},
      {with(file("/srv/" + std::string(100, 'p') + "/" + std::string(50, 'f'), 700),
            [](Header& h) { h.uid = 1000, h.gid = 1000, h.uname = "alice", h.gname = "users"; }),
       pattern(700)},
      {with(file("/srv/dir/" + std::string(300, 'l'), 1024), [](Header& h) { h.mtime = 12; }),
       pattern(1024)},
      {with(file("/srv/caf\xc3\xa9", 1), [](Header& h) { h.mode = 04755; }), "x"},
      {with(file("/srv/link"),
            [](Header& h) {
              h.typeflag = kSymlink, h.mode = 0777, h.linkname = std::string(200, 't');
            }),
       ""},
      {with(file("/srv/big-ids", 2),
            [](Header& h) { h.uid = 4000000000, h.gid = 3000000, h.uname = std::string(40, 'u'); }),
       "ab"},
      {with(file("/srv/old", 0), [](Header& h) { h.mtime = -86400; }), ""},
      {with(file("/srv/oldest", 0), [](Header& h) { h.mtime = INT64_MIN; }), ""},
      {with(file("/srv/latest", 0), [](Header& h) { h.mtime = INT64_MAX; }), ""},
      {with(file("/srv/null"),
            [](Header& h) { h.typeflag = kCharDevice, h.devmajor = 1, h.devminor = 3; }),
       ""},
      {with(file("/srv/gnu-" + std::string(150, 'g'), 3),
            [](Header& h) {
              // A mode of eight octal digits turns the header GNU, so the uid of 2 to the 40th,
              // the long name and the long link name all have to travel in that form. The
              // permission bits of this mode are 0 after masking.
              h.mode = 020000000, h.uid = 1ll << 40, h.linkname = std::string(120, 'k');
            }),
       "gnu"},
      {with(file("/srv/fifo"), [](Header& h) { h.typeflag = kFifo; }), ""},
      {file("/srv/empty"), ""},
  };
}

TEST_P(TarReader, ReadsBackEverythingTheWriterWrites) {
  const auto entries = everyForm();
  ArchiveSource src(writeArchive(entries), GetParam());
  Reader r(src.fd());
  MemFile out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].header.name.substr(0, 20));
    auto h = r.next();
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_TRUE(h->has_value());
    Header want = entries[i].header;
    want.mode &= 07777;  // the reader reports permission bits only
    expectSameHeader(**h, want);
    // Alternate the ways of taking the data: read, copyTo, skip.
    if (i % 3 == 0) {
      auto data = readRest(r, 100);
      ASSERT_TRUE(data) << data.error().message;
      EXPECT_EQ(*data, entries[i].data);
    } else if (i % 3 == 1) {
      out.assign("");
      auto c = r.copyTo(out.fd(), "out");
      ASSERT_TRUE(c) << c.error().message;
      EXPECT_EQ(out.contents(), entries[i].data);
    }
  }
  auto end = r.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(r.complete());
  // Asking again after the end must give the end again, not an error and not bytes from beyond the
  // trailer.
  end = r.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// A reader that reads ahead by position sees the archive as one that reads
// it in order does, whatever mix of small and large entries it holds: after
// a large entry the window reader reads little more than the next header.
TEST(TarReaderWindows, EveryWayOfReadingAheadSeesTheSameEntries) {
  std::vector<Entry> entries;
  // The sizes alternate between small and large. Each is followed by a 9-byte file with a long
  // name, so the sized files have even indices and the long names odd ones.
  for (std::size_t size : {700u, 40u << 10, 3u, 100u << 10, 0u, 300u << 10, 5000u, 33u << 10}) {
    entries.push_back({file("/srv/f" + std::to_string(entries.size()), size), pattern(size)});
    // A long name, so that an extended header comes before the next entry.
    entries.push_back(
        {file("/srv/" + std::string(120, 'n') + std::to_string(entries.size()), 9), pattern(9)});
  }
  MemFile archive;
  archive.assign(writeArchive(entries));
  for (auto mode : {ReadAhead::data, ReadAhead::headers, ReadAhead::window}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // All three readers share one descriptor, and the one before may have moved its position.
    ASSERT_EQ(::lseek(archive.fd(), 0, SEEK_SET), 0);
    Reader r(archive.fd(), "archive", mode);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      auto h = r.next();
      ASSERT_TRUE(h) << h.error().message;
      ASSERT_TRUE(h->has_value());
      expectSameHeader(**h, entries[i].header);
      if (mode != ReadAhead::data) {
        MemFile out;
        // The data is copied by offset from the descriptor the reader is using. That must not
        // disturb the reader, which goes on to read or skip the same entry afterwards.
        ASSERT_TRUE(copyData(archive.fd(), "archive", r.dataOffset(), (*h)->size, out.fd(), "out"));
        EXPECT_EQ(out.contents(), entries[i].data);
      }
      // The sized files, large ones included, are the ones skipped; the small files behind them
      // are read, which shows that the reader landed in the right place.
      if (i % 2 == 0) continue;  // skipped
      auto data = readRest(r);
      ASSERT_TRUE(data) << data.error().message;
      EXPECT_EQ(*data, entries[i].data);
    }
    auto end = r.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(r.complete());
  }
}

// Archive: pax header (blocks 0-1), a 700-byte file (2-4), a directory (5),
// trailer (6-7). Each row cuts it after that many bytes.
TEST_P(TarReader, TruncatedArchivesEndCleanlyOrFail) {
  Header dir = file("/srv/d");
  dir.typeflag = kDirectory;
  const std::string archive =
      writeArchive({{file("/srv/" + std::string(150, 'x'), 700), pattern(700)}, {dir, ""}});
  ASSERT_EQ(archive.size(), 8u * 512);
  struct Case {
    std::size_t cut;
    std::size_t entries;
    bool error, complete;
  };
  // A cut at a block border between entries (2560, 3072) ends without an error but is not
  // complete, and so does a cut after one zero block (3584). A cut inside a block, inside an
  // entry's data, or between an extended header and its entry (1024) is an error. Just both zero
  // blocks make the archive complete.
  const std::vector<Case> cases = {
      {0, 0, false, false},    {100, 0, true, false},   {512, 0, true, false},
      {1024, 0, true, false},  {1536, 1, true, false},  {2000, 1, true, false},
      {2048, 1, true, false},  {2560, 1, false, false}, {2700, 1, true, false},
      {3072, 2, false, false}, {3584, 2, false, false}, {3600, 2, true, false},
      {4096, 2, false, true},
  };
  // Skipping is tested apart from reading because a regular file can be skipped by seeking, and a
  // seek beyond the end succeeds; the reader has to notice the missing data all the same.
  for (bool readData : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.cut) + (readData ? " reading data" : " skipping data"));
      ArchiveSource src(archive.substr(0, c.cut), GetParam());
      Reader r(src.fd());
      std::size_t entries = 0;
      std::string error;
      for (;;) {
        auto h = r.next();
        if (!h) {
          // With the data skipped, a cut inside it shows up here, at the call for the next entry;
          // with the data read, the inner loop gets the error.
          error = h.error().message;
          break;
        }
        if (!h->has_value()) break;
        ++entries;
        char buf[4096];
        while (readData) {
          auto n = r.read(buf, sizeof buf);
          if (!n) error = n.error().message;
          if (!n || *n == 0) break;
        }
        if (!error.empty()) break;
      }
      EXPECT_EQ(error, c.error ? "tar: unexpected end of archive" : "");
      EXPECT_EQ(entries, c.entries);
      EXPECT_EQ(r.complete(), c.complete);
    }
  }
}

// Whole blocks of zeros come back as holes, wherever the reads of the
// archive split them; every other byte is written.
TEST_P(TarReader, CopyToLeavesBlocksOfZerosAsHoles) {
  const std::string tail = pattern(5000);
  // The tail starts at 1 + 1048576 + 3000 = 1051577, which is 3001 bytes into a 4096-byte block,
  // so zeros and data share a block there and that block must be written. The file ends in 2 MiB
  // of zeros, where no later write would set its length.
  std::string data = "x" + std::string(1024 * 1024 + 3000, '\0') + tail;
  data += std::string(2 * 1024 * 1024, '\0');
  Header h = file("/srv/z", static_cast<std::int64_t>(data.size()));
  ArchiveSource src(writeArchive({{file("/srv/small", 3), "abc"}, {h, data}}), GetParam());
  Reader r(src.fd());
  ASSERT_TRUE(r.next());
  auto got = r.next();
  ASSERT_TRUE(got && *got);
  TempFile out("");
  auto copied = r.copyTo(out.fd(), "/out");
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(out.contents() == data);
  // The position must stand at the end as after ordinary writes, even though the last 2 MiB were
  // not written.
  EXPECT_EQ(::lseek(out.fd(), 0, SEEK_CUR), static_cast<off_t>(data.size()));
  struct stat st;
  ASSERT_EQ(::fstat(out.fd(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  // The block holding "x" and the (at most three) holding the tail.
  EXPECT_LE(st.st_blocks * 512, 4 * 4096);

  // What cannot hold holes gets every byte.
  ArchiveSource again(writeArchive({{h, data}}), GetParam());
  Reader piped(again.fd());
  ASSERT_TRUE(piped.next());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string drained;
  // More than 3 MiB go into the pipe, so something has to read it while copyTo runs.
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) drained.append(buf, n);
  });
  auto toPipe = piped.copyTo(p[1], "/pipe");
  ::close(p[1]);
  // The thread ends because the write end was closed just before. The result is checked after the
  // join, as a failed ASSERT would otherwise return while the thread is still joinable and end the
  // program.
  drain.join();
  ::close(p[0]);
  ASSERT_TRUE(toPipe) << toPipe.error().message;
  EXPECT_TRUE(drained == data);
}

// A worker's copy by offset ends with the file's last partial block in the
// write of the data before it; the file is the same whatever its shape: a
// partial block of zeros at the end stays a hole, one of data follows a hole.
TEST(TarCopyData, EveryShapeOfFileEndsWithItsBytesAndLength) {
  const std::string block(4096, 'b'), zeros(4096, '\0');
  struct Case {
    const char* what;
    std::string data;
    off_t maxAllocated;  // bytes the file may take on disk
  };
  // The limits assume blocks of 4096 bytes. Two blocks of data and "tail" may take three; a block
  // of zeros between two blocks of data must not add a third; 100 zeros may take none, though the
  // file is still 100 bytes long.
  const std::vector<Case> cases = {
      {"less than a block", "abc", 4096},
      {"only zeros, less than a block", std::string(100, '\0'), 0},
      {"blocks and a partial block", block + block + "tail", 3 * 4096},
      {"blocks and a partial block of zeros", block + std::string(10, '\0'), 4096},
      {"a block of zeros before a partial block", block + zeros + "tail", 2 * 4096},
      {"whole blocks", block + zeros + block, 2 * 4096},
      {"past one read", std::string(300 * 1024, 'c') + "end", 300 * 1024 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFile archive;
    archive.assign(
        writeArchive({{file("/srv/f", static_cast<std::int64_t>(c.data.size())), c.data}}));
    // This reader is there to find the header and the offset of the data; the bytes are fetched by
    // copyData from the descriptor itself.
    Reader r(archive.fd(), "archive", ReadAhead::headers);
    auto h = r.next();
    ASSERT_TRUE(h && *h);
    TempFile out("");
    auto copied = copyData(archive.fd(), "archive", r.dataOffset(), (*h)->size, out.fd(), "out");
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_TRUE(out.contents() == c.data);
    // A partial block of zeros is not written, so length and position have to be set in another
    // way, and both are checked.
    EXPECT_EQ(::lseek(out.fd(), 0, SEEK_CUR), static_cast<off_t>(c.data.size()));
    struct stat st;
    ASSERT_EQ(::fstat(out.fd(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.data.size()));
    EXPECT_LE(st.st_blocks * 512, c.maxAllocated);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TarReader, ::testing::Values(false, true),
                         [](const auto& suite) { return suite.param ? "Pipe" : "File"; });

// Hand-made header blocks, for forms and damage the writer never produces.
struct RawField {
  std::size_t offset;
  std::string bytes;
};

// Fields are applied in order, so a later one overwrites an earlier one at the same offset. The
// checksum is computed last, over the finished bytes, which lets a test damage a field and still
// have the header pass the checksum.
std::string rawHeader(const std::vector<RawField>& fields, bool signedChecksum = false) {
  std::string b(512, '\0');
  for (const auto& f : fields) b.replace(f.offset, f.bytes.size(), f.bytes);
  int sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    // Some old programs summed the bytes as signed characters. A byte of 0xe9 counts 233 in one
    // sum and -23 in the other, so the two differ as soon as a byte is above 127.
    int c = signedChecksum ? static_cast<signed char>(b[i]) : static_cast<unsigned char>(b[i]);
    sum += (i >= 148 && i < 156) ? ' ' : c;
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%06o", static_cast<unsigned>(sum));
  b.replace(148, 8, std::string(buf, 6) + std::string("\0 ", 2));
  return b;
}

std::string ustarHeader(const std::string& name, char type, const std::string& size,
                        std::vector<RawField> more = {}) {
  std::vector<RawField> fields = {{0, name},
                                  {100, "0000644"},
                                  {108, "0000000"},
                                  {116, "0000000"},
                                  {124, size},
                                  {136, "00000000000"},
                                  {156, std::string(1, type)},
                                  {257, std::string("ustar\0"
                                                    "00",
                                                    8)}};
  // The extra fields go behind the defaults and so replace them, as with a mode given at offset
  // 100. The size is passed as text, which allows values that are not valid numbers.
  fields.insert(fields.end(), more.begin(), more.end());
  return rawHeader(fields);
}

std::string withData(const std::string& header, const std::string& data) {
  // The outer remainder keeps data that already ends at a block border from getting an extra
  // block: 5 bytes get 507 zeros, 512 bytes and empty data get none.
  return header + data + std::string((512 - data.size() % 512) % 512, '\0');
}

// The records are taken as they are and just their total size is computed, so a test can pass
// lengths that do not match.
std::string paxEntry(char type, const std::string& records) {
  char size[12];
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(records.size()));
  return withData(ustarHeader("pax", type, size), records);
}

const std::string kTrailer(1024, '\0');

// The data of the entries is never read, so each call of next has to skip it. At the first error
// the headers found so far are dropped and the error is returned.
Result<std::vector<Header>> readAll(const std::string& archive) {
  ArchiveSource src(archive, false);
  Reader r(src.fd());
  std::vector<Header> out;
  for (;;) {
    auto h = r.next();
    if (!h) return unexpected(h.error());
    if (!h->has_value()) return out;
    out.push_back(**h);
  }
}

// Attributes travel in the records GNU tar and bsdtar share: raw value
// bytes, "=" and "%" escaped in a name, in keyword order with the rest.
TEST(TarAttributes, RecordsInTheSharedFormReadBackAsTheyWere) {
  Header h = file("/srv/\xc3\xa9", 2);
  // The values hold a zero byte, a newline and "=", which a record can carry because its length,
  // not a delimiter, says where it ends. The attribute with an empty value must come back as one
  // that exists.
  h.xattrs = {{"user.bin", std::string("\0\xff\n=", 4)},
              {"user.a=b%c", "1"},
              {"user.empty", ""},
              {"security.capability", std::string("\x01\0\0\x02", 4)}};
  h.aclAccess = "user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n";
  h.aclDefault = "user::rwx\ngroup::r-x\nother::---\n";
  std::string a = writeArchive({{h, "hi"}});

  ASSERT_EQ(at(a, 0, kType), "x");
  // In a keyword "=" would end the name too early, so it is written as %3D, and % itself as %25.
  // Capital letters sort before small ones, which puts the SCHILY records before path.
  const std::string records =
      testing::paxRecord("SCHILY.acl.access", h.aclAccess) +
      testing::paxRecord("SCHILY.acl.default", h.aclDefault) +
      testing::paxRecord("SCHILY.xattr.security.capability", std::string("\x01\0\0\x02", 4)) +
      testing::paxRecord("SCHILY.xattr.user.a%3Db%25c", "1") +
      testing::paxRecord("SCHILY.xattr.user.bin", std::string("\0\xff\n=", 4)) +
      testing::paxRecord("SCHILY.xattr.user.empty", "") +
      testing::paxRecord("path", "/srv/\xc3\xa9");
  EXPECT_EQ(a.substr(512, records.size()), records);
  // The size field is compared as well, because the comparison above looks just at the expected
  // length and would miss additional records behind it.
  EXPECT_EQ(std::stoll(text(a, 0, kSize), nullptr, 8), static_cast<long long>(records.size()));

  auto all = readAll(a);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, h.name);
  EXPECT_EQ((*all)[0].xattrs, h.xattrs);
  EXPECT_EQ((*all)[0].aclAccess, h.aclAccess);
  EXPECT_EQ((*all)[0].aclDefault, h.aclDefault);

  // Without attributes, nothing but the plain header.
  EXPECT_EQ(at(writeArchive({{file("/srv/plain"), ""}}), 0, kType), "0");
}

TEST(TarReaderForms, DecodesFormsFromOtherWriters) {
  // This header has no magic, its numbers end in a blank, and its type is a zero byte, which the
  // reader reports as kOldRegular without turning it into kRegular.
  std::string v7 = rawHeader({{0, "old/file"},
                              {100, "000644 "},
                              {108, "001750 "},
                              {116, "000144 "},
                              {124, "00000000003 "},
                              {136, "14524770400 "},
                              {156, std::string(1, '\0')}});
  // Here a directory is marked by nothing but the slash at the end of its name. The reader passes
  // on both the old type and the slash, so its caller has to draw the conclusion.
  std::string oldDir = rawHeader({{0, "old/dir/"}, {100, "000755 "}, {124, "0"}});
  std::string signedSum =
      rawHeader({{0, "sign\xe9"}, {100, "0000644"}, {124, "00000000000"}, {156, "0"}}, true);
  // With 0x80 in front the remaining bytes are a positive number, and the 1 followed by four bytes
  // is 2 to the 32nd. With 0xff in front the field is a negative number in two's complement, here
  // -2.
  std::string base256 = ustarHeader("big", '0', "00000000000",
                                    {{108, std::string("\x80\0\0\x01\0\0\0\0", 8)},
                                     {116, std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8)}});
  // Some writers store the file type in the mode as well; 0100755 has to come back as 0755.
  std::string modeWithType = ustarHeader("typed", '0', "00000000000", {{100, "0100755"}});
  // The global record gives later entries the user name "everybody". An 'x' record applies to the
  // next entry alone and wins over the global one, so "negative" has the user "one" and the entry
  // after it "everybody" again. The K and L entries replace the link and the name in the header
  // that follows them. An empty global value takes the default away, so "plain" has no user name.
  std::string archive =
      withData(v7, "abc") + oldDir + signedSum + base256 + modeWithType +
      paxEntry('g', "19 uname=everybody\n") +
      paxEntry('x', "23 mtime=1700000000.75\n17 path=from/pax\n") +
      ustarHeader("ignored", '0', "00000000000") + paxEntry('x', "14 mtime=-1.5\n13 uname=one\n") +
      ustarHeader("negative", '0', "00000000000") +
      withData(ustarHeader("././@LongLink", 'K', "00000000005"), std::string("tgt/\0", 5)) +
      withData(ustarHeader("././@LongLink", 'L', "00000000010"), std::string("long/nm\0", 8)) +
      ustarHeader("short", '2', "00000000000", {{157, "short-target"}}) +
      paxEntry('g', "9 uname=\n") + ustarHeader("plain", '5', "0") + kTrailer;
  auto all = readAll(archive);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 9u);
  const auto& h = *all;
  EXPECT_EQ(h[0].name, "old/file");
  EXPECT_EQ(h[0].typeflag, kOldRegular);
  EXPECT_EQ(h[0].mode, 0644);
  EXPECT_EQ(h[0].uid, 1000);
  EXPECT_EQ(h[0].gid, 100);
  EXPECT_EQ(h[0].size, 3);
  EXPECT_EQ(h[0].mtime, 1700000000);
  EXPECT_EQ(h[1].name, "old/dir/");
  EXPECT_EQ(h[1].typeflag, kOldRegular);
  EXPECT_EQ(h[2].name, "sign\xe9");
  EXPECT_EQ(h[3].uid, 1ll << 32);
  EXPECT_EQ(h[3].gid, -2);
  EXPECT_EQ(h[4].mode, 0755);
  EXPECT_EQ(h[5].name, "from/pax");
  EXPECT_EQ(h[5].mtime, 1700000000);
  EXPECT_EQ(h[5].uname, "everybody");
  EXPECT_EQ(h[6].name, "negative");
  // The fraction of -1.5 is cut off towards zero and not rounded down, which would give -2.
  EXPECT_EQ(h[6].mtime, -1);
  EXPECT_EQ(h[6].uname, "one");
  EXPECT_EQ(h[7].name, "long/nm");
  EXPECT_EQ(h[7].linkname, "tgt/");
  EXPECT_EQ(h[7].uname, "everybody");
  EXPECT_EQ(h[8].name, "plain");
  EXPECT_EQ(h[8].uname, "");
}

// "<length> <key>=<value>\n", the length counting itself.
std::string record(const std::string& key, const std::string& value) {
  // The three extra bytes are the blank, the "=" and the newline. The digits of the length count
  // too, so the loop looks for the length that agrees with itself: for GNU.sparse.size and 20 the
  // rest is 20, 21 would need 22 bytes, and 22 fits.
  const std::size_t rest = key.size() + value.size() + 3;
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

Result<std::vector<Entry>> readAllWithData(const std::string& archive) {
  ArchiveSource src(archive, false);
  Reader r(src.fd());
  std::vector<Entry> out;
  for (;;) {
    auto h = r.next();
    if (!h) return unexpected(h.error());
    if (!h->has_value()) return out;
    auto data = readRest(r);
    if (!data) return unexpected(data.error());
    out.push_back(Entry{**h, std::move(*data)});
  }
}

// Sizes that POSIX gives no data to are ignored, and the headers of other
// tools that are no entries of their own apply to the next entry or are
// skipped.
TEST(TarReaderForms, EntriesWithoutDataAndOtherToolsHeaders) {
  // The directories, links, fifo and device record sizes, but no data follows them. A reader that
  // believed the 501 of the hard link would take the next headers for its contents. The X record
  // renames "short", the V label is dropped, and the D entry is reported with its data.
  std::string archive =
      ustarHeader("dir1", '5', "00000000001") + ustarHeader("dir2", '5', "0") +
      ustarHeader("hard", '1', "00000000501", {{157, "dir1/f"}}) +
      ustarHeader("sym", '2', "00000000005", {{157, "x"}}) + ustarHeader("fifo", '6', "7") +
      ustarHeader("chr", '3', "00000001000") + paxEntry('X', "17 path=from/sol\n") +
      withData(ustarHeader("short", '0', "00000000003"), "abc") + ustarHeader("label", 'V', "0") +
      withData(ustarHeader("dump", 'D', "00000000004"), std::string("Yf\0\0", 4)) +
      withData(ustarHeader("last", '0', "00000000001"), "z") + kTrailer;
  auto all = readAllWithData(archive);
  ASSERT_TRUE(all) << all.error().message;
  struct Want {
    std::string name;
    char type;
    std::int64_t size;
    std::string data;
  };
  const std::vector<Want> wants = {
      {"dir1", '5', 0, ""},        {"dir2", '5', 0, ""},
      {"hard", '1', 0, ""},        {"sym", '2', 0, ""},
      {"fifo", '6', 0, ""},        {"chr", '3', 0, ""},
      {"from/sol", '0', 3, "abc"}, {"dump", 'D', 4, std::string("Yf\0\0", 4)},
      {"last", '0', 1, "z"},
  };
  // The count is checked first and fatally, as the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(all->size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ((*all)[i].header.name, wants[i].name);
    EXPECT_EQ((*all)[i].header.typeflag, wants[i].type);
    EXPECT_EQ((*all)[i].header.size, wants[i].size);
    EXPECT_EQ((*all)[i].data, wants[i].data);
  }
}

// The sparse forms by hand, each standing for the same 20-byte file: "ab"
// at 3, a hole, "cde" at 12, and a hole to the end.
TEST(TarReaderForms, SparseEntriesReadAsTheFileTheyStandFor) {
  const std::string file =
      std::string(3, '\0') + "ab" + std::string(7, '\0') + "cde" + std::string(5, '\0');
  std::string oldGnu(512, '\0');
  // An old GNU header describes a region by two octal fields of 12 bytes, offset and length: this
  // one stands for the 2 bytes at 3.
  std::string region = "00000000003" + std::string(1, '\0') + "00000000002" + std::string(1, '\0');
  const std::string gnuMagic("ustar  \0", 8);
  // The size field gives the 5 bytes stored, while the field at 483 gives the real size, 24 in
  // octal or 20. The byte at 482 says that a further block of regions follows the header; that
  // block is not counted in the size.
  std::string gnu = rawHeader({{0, "old"},
                               {100, "0000644"},
                               {124, "00000000005"},
                               {156, "S"},
                               {257, gnuMagic},
                               {386, region},
                               {482, "\1"},
                               {483, "00000000024"}});
  std::string extension(512, '\0');
  // 14 in octal is 12, so the second region is the 3 bytes at 12.
  extension.replace(0, 24,
                    "00000000014" + std::string(1, '\0') + "00000000003" + std::string(1, '\0'));
  const std::string chunks = "abcde";
  // In this form the map is decimal text at the start of the entry's data: two regions, then 3 and
  // 2, then 12 and 3. It is padded to a whole block, so the size in that header is 1005 in octal,
  // 512 for the map and 5 for the data.
  const std::string map10 = "2\n3\n2\n12\n3\n";
  std::string archive =
      gnu + withData(extension, "") + withData("", chunks) +
      paxEntry('x', record("GNU.sparse.size", "20") + record("GNU.sparse.offset", "3") +
                        record("GNU.sparse.numbytes", "2") + record("GNU.sparse.offset", "12") +
                        record("GNU.sparse.numbytes", "3")) +
      withData(ustarHeader("p00", '0', "00000000005"), chunks) +
      paxEntry('x', record("GNU.sparse.size", "20") + record("GNU.sparse.name", "p01") +
                        record("GNU.sparse.map", "3,2,12,3")) +
      withData(ustarHeader("GNUSparseFile.1/p01", '0', "00000000005"), chunks) +
      paxEntry('x', record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
                        record("GNU.sparse.name", "p10") + record("GNU.sparse.realsize", "20")) +
      withData(ustarHeader("GNUSparseFile.1/p10", '0', "00000001005"),
               map10 + std::string(512 - map10.size(), '\0') + chunks) +
      kTrailer;
  auto all = readAllWithData(archive);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 4u);
  const char* names[] = {"old", "p00", "p01", "p10"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ((*all)[i].header.name, names[i]);
    // The old form has the type S in its header, and the caller must not see that: it gets a
    // regular file with the real size and the holes filled with zeros.
    EXPECT_EQ((*all)[i].header.typeflag, kRegular);
    EXPECT_EQ((*all)[i].header.size, 20);
    EXPECT_EQ((*all)[i].data, file);
  }
}

TEST(TarReaderForms, DamagedArchivesFailWithAClearError) {
  std::string good = ustarHeader("f", '0', "00000000000");
  std::string badSum = good;
  // The name is changed after the checksum was computed, so the sum no longer matches the bytes.
  badSum[0] = 'g';
  struct Case {
    std::string label, archive, error;
  };
  // Errors in a record's form give the offset of the extended header, 0; a bad value in a
  // well-formed record and a bad sparse map give that of the entry, 1024. The base-256 overflow is
  // 2 to the 80th. The size of 10^15 is accepted as a number and fails because the archive ends
  // first. The oversized header has no data behind it, yet its size is reported, so it is refused
  // before any attempt to read it. The map 3,2,12,9 describes 11 bytes where 5 are stored.
  const std::vector<Case> cases = {
      {"checksum", withData(good, "") + badSum + kTrailer,
       "tar: invalid header checksum at offset 512"},
      {"octal digit", ustarHeader("f", '0', "00000000000", {{100, "00006a4"}}) + kTrailer,
       "tar: invalid mode field in the header at offset 0"},
      {"negative size",
       ustarHeader("f", '0', std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)) +
           kTrailer,
       "tar: negative size -1 in the header at offset 0"},
      {"huge size",
       ustarHeader("f", '0', std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12)) +
           kTrailer,
       "tar: size 9223372036854775807 in the header at offset 0 is too large"},
      {"base-256 overflow",
       ustarHeader("f", '0', std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12)) + kTrailer,
       "tar: invalid size field in the header at offset 0"},
      {"pax length not a number", paxEntry('x', "x3 path=a\n") + good + kTrailer,
       "tar: invalid extended header at offset 0: a record has no valid length"},
      {"pax length beyond the header", paxEntry('x', "99 path=a\n") + good + kTrailer,
       "tar: invalid extended header at offset 0: a record length reaches beyond the header"},
      {"pax length too small", paxEntry('x', "2 path=a\n") + good + kTrailer,
       "tar: invalid extended header at offset 0: a record length is too small"},
      {"pax record without =", paxEntry('x', "11 pathxyz\n") + good + kTrailer,
       "tar: invalid extended header at offset 0: a record has no keyword=value"},
      {"pax record without newline", paxEntry('x', "10 path=abc") + good + kTrailer,
       "tar: invalid extended header at offset 0: a record does not end in a newline"},
      {"pax uid not a number", paxEntry('x', "12 uid=12x4\n") + good + kTrailer,
       "tar: invalid uid \"12x4\" in the extended header at offset 1024"},
      {"pax size 10^15", paxEntry('x', "25 size=1000000000000000\n") + good + kTrailer,
       "tar: unexpected end of archive"},
      {"oversized pax header", ustarHeader("pax", 'x', "00010000000") + kTrailer,
       "tar: extended header of 2097152 bytes at offset 0 is larger than 1048576 bytes"},
      {"long name without entry",
       withData(ustarHeader("././@LongLink", 'L', "00000000002"), "n") + kTrailer,
       "tar: unexpected end of archive"},
      {"zero block before a header", std::string(512, '\0') + good + kTrailer,
       "tar: a lone zero block stands before the header at offset 512"},
      {"sparse map longer than the data",
       paxEntry('x', record("GNU.sparse.size", "20") + record("GNU.sparse.map", "3,2,12,9")) +
           withData(ustarHeader("s", '0', "00000000005"), "abcde") + kTrailer,
       "tar: invalid sparse map at offset 1024"},
      {"sparse regions out of order",
       paxEntry('x', record("GNU.sparse.size", "20") + record("GNU.sparse.map", "12,3,3,2")) +
           withData(ustarHeader("s", '0', "00000000005"), "abcde") + kTrailer,
       "tar: invalid sparse map at offset 1024"},
      {"sparse region beyond the real size",
       paxEntry('x', record("GNU.sparse.size", "5") + record("GNU.sparse.map", "3,2,12,3")) +
           withData(ustarHeader("s", '0', "00000000005"), "abcde") + kTrailer,
       "tar: invalid sparse map at offset 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto all = readAll(c.archive);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, c.error);
  }
}

TEST(TarReaderForms, ManySmallExtendedHeadersCannotPileUp) {
  std::string archive;
  // The record is 13 + 986 + 1 = 1000 bytes long, as its first number says, and each entry takes
  // 512 + 1024 = 1536 bytes of the archive.
  const std::string record = "1000 comment=" + std::string(986, 'c') + "\n";
  for (int i = 0; i < 1100; ++i) archive += paxEntry('x', record);
  archive += ustarHeader("f", '0', "00000000000") + kTrailer;
  // After 1048 headers the sum is 1048000, still below 1048576; the next one exceeds it, and it
  // starts at 1048 * 1536 = 1609728, the offset in the message. No single header is too large by
  // itself.
  auto all = readAll(archive);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message,
            "tar: extended headers before the entry at offset 1609728 exceed 1048576 bytes");
}

// Global records outlive their entry: their sum is bounded across entries,
// each of which stays below the bound on its own.
TEST(TarReaderForms, GlobalHeadersCannotPileUpAcrossEntries) {
  // Each half is 614400 bytes, below the bound of 1048576, and the two together are above it. They
  // use different keywords so that the second cannot count as a replacement for the first.
  const std::string half(600 * 1024, 'c');
  const std::string first = paxEntry('g', record("comment1", half)) + ustarHeader("a", '0', "0");
  const std::string archive =
      first + paxEntry('g', record("comment2", half)) + ustarHeader("b", '0', "0") + kTrailer;
  auto all = readAll(archive);
  ASSERT_FALSE(all);
  // The error is expected at the second global header, which starts right after the first one and
  // the entry "a".
  EXPECT_EQ(all.error().message, "tar: global extended headers at offset " +
                                     std::to_string(first.size()) + " exceed 1048576 bytes");
}

}  // namespace
}  // namespace berthstow::tar
