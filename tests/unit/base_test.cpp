/*
 * Runs the text, path, descriptor and signal helpers on small inputs and compares the results with
 * values written out by hand. Where a test has a table of cases, it loops over the rows and labels
 * a failure with the input, through a trace or a streamed message. The tests share no fixture, so
 * the table-driven ones can run in any order. The last test is different: it works on process-wide
 * signal state, so it clears that state before it starts and again at its end.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/io.h"
#include "base/path.h"
#include "base/text.h"

namespace berthstow {
namespace {

// Control bytes without a letter escape of their own come out as two hex digits, so byte 1 becomes
// \x01 while a newline becomes \n. Well-formed UTF-8 beyond ASCII passes through unchanged.
TEST(Quote, EscapesWhatWouldHideInAnError) {
  EXPECT_EQ(quote("/a b"), "\"/a b\"");
  EXPECT_EQ(quote("x\"y\\z"), "\"x\\\"y\\\\z\"");
  EXPECT_EQ(quote("a\nb\x01"), "\"a\\nb\\x01\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

// For ill-formed input the length tells a caller how far to skip: the lead byte plus the following
// bytes that could still have begun a valid sequence. "\xf0\x9f\x98(" gives 3, so decoding resumes
// at the parenthesis, while "\xe0\x80\x80" gives 1 because 0x80 can't follow 0xe0.
TEST(DecodeUtf8, TellsWellFormedFromMaximalIllFormedSubparts) {
  struct Case {
    std::string_view text;
    // The decoded code point, or the value of the first byte when the input is ill-formed.
    char32_t code;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xe9, 2, true},
      {"\xe2\x82\xac", 0x20ac, 3, true},
      {"\xf0\x9f\x98\x80", 0x1f600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
      {"\x80", 0x80, 1, false},              // a continuation byte alone
      {"\xc0\x80", 0xc0, 1, false},          // overlong two-byte form
      {"\xe0\x80\x80", 0xe0, 1, false},      // overlong three-byte form
      {"\xed\xa0\x80", 0xed, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xf4, 1, false},  // above U+10FFFF
      {"\xf5\x80", 0xf5, 1, false},          // a lead byte that starts nothing
      {"\xe2\x82", 0xe2, 2, false},          // cut off by the end
      {"\xf0\x9f\x98(", 0xf0, 3, false},     // broken by the fourth byte
      {"\xe2(\xac", 0xe2, 1, false},         // broken by the second byte
  };
  for (const auto& c : cases) {
    const Utf8Char d = decodeUtf8(c.text);
    EXPECT_EQ(d.code, c.code) << quote(c.text);
    EXPECT_EQ(d.length, c.length) << quote(c.text);
    EXPECT_EQ(d.valid, c.valid) << quote(c.text);
  }
}

// The digit count pads and cuts alike: 0x1f600 in 8 digits becomes 0001f600, and 0x12345 in 4
// digits loses its leading 1 and becomes 2345.
TEST(AppendHex, WritesExactlyTheDigitsAsked) {
  struct Case {
    std::uint32_t value;
    std::size_t digits;
    HexCase letters;
    std::string_view want;
  };
  const Case cases[] = {
      {0x0a, 2, HexCase::lower, "0a"},
      {0xab, 2, HexCase::upper, "AB"},
      {0x12345, 4, HexCase::lower, "2345"},
      {0x1f600, 8, HexCase::lower, "0001f600"},
      {0xffffffff, 8, HexCase::upper, "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the digits are appended and earlier content stays.
    std::string out = "x";
    appendHex(out, c.value, c.digits, c.letters);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.value;
  }
}

TEST(HexValue, ReadsEitherCaseAndRefusesTheRest) {
  // The refused characters are mostly the ASCII neighbours of the accepted ranges ('/' before '0',
  // ':' after '9', '@' before 'A', '`' before 'a'), so a bound that is off by one shows up here.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto& [c, want] : cases) EXPECT_EQ(hexValue(c), want) << int(c);
}

TEST(Trim, DropsOnlyTheGivenBytesAtTheChosenEnds) {
  struct Case {
    // A function pointer lets one table drive trim, trimStart and trimEnd, which works only while
    // the three share this exact signature.
    std::string_view (*trimmer)(std::string_view, std::string_view);
    std::string_view text;
    std::string_view bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {trim, " \t a b \r\n", kAsciiSpace, "a b"},
      {trim, " \t\n", kAsciiSpace, ""},
      {trim, "", kAsciiSpace, ""},
      {trim, " \ta\t ", " ", "\ta\t"},
      {trimStart, "  a  ", kAsciiSpace, "a  "},
      {trimEnd, "  a  ", kAsciiSpace, "  a"},
      {trimEnd, "a\r\t\r", " \t\r", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trimmer(c.text, c.bytes), c.want) << quote(c.text);
  }
}

// Works on the text alone, so "a/b/../c" loses b whatever b is on disk. A ".." directly after the
// root vanishes, but in a relative path one with nothing left to cancel is kept: "a/../../b"
// becomes "../b". When nothing remains, the result is "." and not an empty string.
TEST(CleanPath, IsLexical) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {".", "."},
           {"/", "/"},
           {"//", "/"},
           {"a", "a"},
           {"a/", "a"},
           {"/a//b///c/", "/a/b/c"},
           {"./a/./b/.", "a/b"},
           {"a/b/../c", "a/c"},
           {"a/..", "."},
           {"/..", "/"},
           {"/../a", "/a"},
           {"/a/../..", "/"},
           {"..", ".."},
           {"../../a", "../../a"},
           {"../a/..", ".."},
           {"a/../../b", "../b"},
           {"a/...", "a/..."},
           {"/x/\n/y", "/x/\n/y"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

// The match must end at an element boundary, so /srv/data2 is not under /srv/data. A path counts
// as under itself, which liesBelow denies, and an empty source holds nothing.
TEST(LiesUnder, MatchesWholeElementsOnly) {
  struct Case {
    const char* path;
    const char* source;
    bool expected;
  };
  std::vector<Case> cases = {
      {"/srv/data", "/srv/data", true},
      {"/srv/data/x", "/srv/data", true},
      {"/srv/data/", "/srv/data", true},
      {"/srv/data2", "/srv/data", false},
      {"/srv/data2/x", "/srv/data", false},
      {"/srv/dat", "/srv/data", false},
      {"/srv/x", "/srv/", true},
      {"/anything", "/", true},
      {"/srv/data", "", false},
      {"srv/data", "/srv/data", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.source);
    EXPECT_EQ(liesUnder(c.path, c.source), c.expected);
  }
}

// An element counts only if it is exactly two dots; "..b", "b.." and "..." are ordinary names, and
// a doubled slash before the dots changes nothing.
TEST(DotDot, FindsOnlyWholeElements) {
  struct Case {
    const char* path;
    bool expected;
  };
  std::vector<Case> cases = {
      {"..", true},        {"/a/../b", true}, {"/a/..", true},   {"../a", true},
      {"/a//../b", true},  {"/a/b", false},   {"/a/..b", false}, {"/a/b..", false},
      {"/a/.../b", false}, {"/a/./b", false}, {"", false},       {"/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hasDotDotElement(c.path), c.expected);
  }
}

// The lexical rules of base/path.h that have no table of their own above.
TEST(Paths, LexicalRulesOfOneTable) {
  struct Case {
    std::string path;
    // Expected from elementPath, parentOf, directoryOf and lastElement, in this order. elementPath
    // drops empty and "." elements but keeps "..", unlike cleanPath; directoryOf differs from
    // parentOf only in giving "." where the parent is empty.
    std::string elements, parent, directory, last;
    // Index just past the last slash, or npos when there is no slash or when what follows it is
    // empty, "." or "..". In "rel/./x" the x stands at 6.
    std::size_t nameStart;
  };
  constexpr std::size_t npos = std::string::npos;
  for (const Case& c : std::vector<Case>{
           {"/v//a/./b/", "/v/a/b", "/v//a/./b", "/v//a/./b", "", npos},
           {"/v/a/b", "/v/a/b", "/v/a", "/v/a", "b", 5},
           {"rel/./x", "rel/x", "rel/.", "rel/.", "x", 6},
           {"name", "name", "", ".", "name", npos},
           {"/name", "/name", "/", "/", "name", 1},
           {"/", "/", "/", "/", "", npos},
           {"", "", "", ".", "", npos},
           {"a/..", "a/..", "a", "a", "..", npos},
           {"a/.", "a", "a", "a", ".", npos},
           {"./a", "a", ".", ".", "a", 2},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(elementPath(c.path), c.elements);
    EXPECT_EQ(parentOf(c.path), c.parent);
    EXPECT_EQ(directoryOf(c.path), c.directory);
    EXPECT_EQ(lastElement(c.path), c.last);
    EXPECT_EQ(lastNameStart(c.path), c.nameStart);
  }
  // forEachElement gives each element's end, which the entry writer
  // compares with the length of the host's part of a path.
  std::vector<std::pair<std::string, std::size_t>> seen;
  // The ends are offsets into the string as given, so skipped slashes and "." still count: in
  // "/srv//a/./b" the a sits at 6 and ends at 7, and b ends at 11.
  forEachElement("/srv//a/./b", [&](std::string_view name, std::size_t end) {
    seen.emplace_back(std::string(name), end);
  });
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::size_t>>{{"srv", 4}, {"a", 7}, {"b", 11}}));

  // Strictly below: a directory is not below itself. An empty dir stands for the root of absolute
  // paths, so "/a" is below it and "a" is not.
  struct Below {
    const char *path, *dir;
    bool below;
  };
  for (const Below& c : std::vector<Below>{
           {"/a/b", "/a", true},
           {"/a", "/a", false},
           {"/ab", "/a", false},
           {"/a/b", "/a/", true},
           {"/a", "", true},
           {"a", "", false},
       }) {
    SCOPED_TRACE(std::string(c.path) + " below " + c.dir);
    EXPECT_EQ(liesBelow(c.path, c.dir), c.below);
  }

  // A directory before what lies in it, then its siblings in byte order:
  // "a/b" before "a-b" ('-' sorts before '/' as a byte), "\xff" last.
  std::vector<std::string> walk = {"a", "a/b", "a/b/c", "a/c", "a-b", "a0", "b", "\xff"};
  // Compares every pair in both directions and each name with itself, where i < j demands false,
  // as a strict ordering for sorting must.
  for (std::size_t i = 0; i < walk.size(); ++i) {
    for (std::size_t j = 0; j < walk.size(); ++j) {
      SCOPED_TRACE(walk[i] + " against " + walk[j]);
      EXPECT_EQ(walkOrderLess(walk[i], walk[j]), i < j);
    }
  }
}

TEST(WriteFully, WritesEveryByteOrTellsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Has to fit in the pipe's buffer, 65536 bytes by default on Linux. Nothing reads until the
  // write returns, so a larger string would block the test forever.
  const std::string data(40000, 'x');
  EXPECT_EQ(writeFully(fds[1], data), 0);
  std::string back(data.size() + 1, '\0');
  std::size_t got = 0;
  // Stops on the byte count and not at end of file: the write end is still open, so another read
  // on the empty pipe would block.
  for (ssize_t n;
       got < data.size() && (n = ::read(fds[0], back.data() + got, back.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  EXPECT_EQ(back.substr(0, got), data);
  EXPECT_EQ(writeFully(fds[0], "x"), EBADF);  // the pipe's read end
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Interrupt, RecordsTheFirstSignalAndWakesAWaiter) {
  interrupt::install();
  // Clears whatever an earlier run of the handler recorded, so that the checks below start from no
  // signal.
  interrupt::resetForTest();
  EXPECT_TRUE(interrupt::check("while walking /data").has_value());
  pollfd wake{interrupt::wakeFd(), POLLIN, 0};
  // A timeout of 0 makes poll report the present state without waiting; here the descriptor must
  // not be readable yet.
  EXPECT_EQ(::poll(&wake, 1, 0), 0);

  // raise returns only after the handler has run in this thread, so the record can be read right
  // away. Without the installed handler, SIGTERM would end the test program.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(interrupt::received(), SIGTERM);
  auto stopped = interrupt::check("while walking /data");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "interrupted by SIGTERM while walking /data");
  // Still readable after check, which therefore doesn't consume the wake-up; resetForTest below
  // does.
  EXPECT_EQ(::poll(&wake, 1, 0), 1);

  interrupt::resetForTest();
  EXPECT_FALSE(interrupt::requested());
  EXPECT_EQ(::poll(&wake, 1, 0), 0);
}

}  // namespace
}  // namespace berthstow
