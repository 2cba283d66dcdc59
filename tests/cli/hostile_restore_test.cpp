// Archives made to write where their entries do not belong, fed to the
// built binary: ".." in names, links the archive makes and then uses, links
// to absolute paths and upwards, odd names, and entries that clash with each
// other. Nothing may be written outside the entries' own target paths, no
// link may be followed, and every refusal names its entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"
#include "support/tar_builder.h"

namespace berthstow::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The create reply hands this id back, and the inspect and start paths below are built from it, so
// one change here moves all three together.
constexpr const char* kId = "9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef";
const std::string kInspectPath = std::string("/v1.36/containers/") + kId + "/json";
const std::string kStartPath = std::string("/v1.36/containers/") + kId + "/start";

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Uses lstat, so a link is reported as itself and a dangling link still counts as "link". A
// regular file with a second name comes out as "file+", which shows up in any expected tree that
// says "file". Any lstat failure reads as "missing".
std::string kindOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISREG(st.st_mode)) return st.st_nlink == 1 ? "file" : "file+";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "other";
}

// Drops the file type but keeps the permission, setuid, setgid and sticky bits. A path that cannot
// be read gives 0, the same as a file with mode 0000.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every path under root with its kind, mode and contents or link target.
std::string tree(const std::string& root) {
  std::vector<std::string> lines;
  // By default this iterator does not descend into links to directories, so a link out of the root
  // adds one line and nothing from its target.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    // The mode is printed in decimal, which is how the expected strings spell it: 0644 is 420,
    // 0755 is 493, 0600 is 384.
    std::string line =
        p.lexically_relative(root).string() + " " + kindOf(p) + " " + std::to_string(modeOf(p));
    // The prefix test takes in both "file" and "file+". Pipes must stay out of it, because opening
    // one to read would block until a writer came.
    if (kindOf(p).starts_with("file")) line += " [" + readFileOrDie(p) + "]";
    // Reads the text stored in the link without following it, so a target that does not exist is
    // fine.
    if (kindOf(p) == "link") line += " -> " + fs::read_symlink(p).string();
    lines.push_back(line);
  }
  // Directory iteration has no fixed order; sorting makes two trees comparable as plain strings.
  // An empty root gives an empty string.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class HostileRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new volume is a child of vol rather than vol itself, so an entry that climbs one level
    // lands in vol, where the tests can list it.
    fresh = vol / "new";
    fs::create_directory(fresh);
    fs::create_directory(outside / "victim");
    writeFileOrDie(outside / "victim/file", "sentinel");
    // Taken after the sentinel is written and before any restore. Later checks compare a new
    // listing with this one, so anything added to outside afterwards would fail them.
    untouched = tree(outside.path());
    victim = outside / "victim";
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    fake.on("POST", "/v1.36/containers/create",
            reply(R"({"Id":")" + std::string(kId) + R"("})", 201));
    // The new container's mount shares its destination /data with the saved one, whose source is
    // /old/_data. That pairing is how /old/_data/x in an archive comes to be written at fresh +
    // "/x".
    fake.on(
        "GET", kInspectPath,
        reply(json{{"Id", kId},
                   {"Mounts", {{{"Type", "volume"}, {"Source", fresh}, {"Destination", "/data"}}}}}
                  .dump()));
    fake.on("POST", kStartPath, reply("", 204));
  }

  // The description, the saved mount source, the given members and the
  // trailer, restored with --start from a fresh new volume.
  RunResult restore(const std::string& members) {
    // The table tests call this once per case on one fixture, so files left by the previous case
    // have to go first.
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    // Without this, started() would also find the start request of an earlier case that succeeded.
    fake.clearRequests();
    const std::string description =
        json{{"Name", "/web"},
             {"Config", {{"Image", "app:1"}}},
             {"Mounts", {{{"Type", "volume"}, {"Source", "/old/_data"}, {"Destination", "/data"}}}}}
            .dump();
    // The order matters: the description comes first, then the mount's own directory with mode
    // 0755, which matches the "new dir 493" line expected in listings of vol, then the entries
    // under test.
    writeFileOrDie(work / "web.tar",
                   tarMember({.name = "container.json", .data = description}) +
                       tarMember({.type = '5', .name = "/old/_data", .mode = 0755}) + members +
                       tarTrailer());
    RunOptions o;
    o.socket = fake.socketPath();
    // The archive is named relative to this directory, and a relative entry name such as ../escape
    // would resolve against it too.
    o.cwd = work.path();
    return runBerthstow({"restore", "web.tar", "--start"}, o);
  }

  // Looks at the requests recorded since the last clearRequests(), so it speaks for the latest
  // restore() alone.
  bool started() const {
    for (const auto& r : fake.requests()) {
      if (r.path == kStartPath) return true;
    }
    return false;
  }

  // A refusal stops the restore at the entry, before the start.
  void expectRefused(const RunResult& r, const std::string& tail) {
    EXPECT_EQ(r.status, 255);
    // Matching the end of the output shows that the refusal is the last thing reported before the
    // closing line, with no further entry announced in between.
    EXPECT_THAT(r.out, EndsWith(tail + incompleteRestoreLine("web")));
    // restore() always passes --start, so a missing start request means the failure held it back.
    EXPECT_FALSE(started());
  }

  FakeEngine fake;
  // work holds the archive and is the working directory, vol holds the new volume, and outside
  // holds the sentinel that no entry may touch.
  TempDir work, vol, outside;
  std::string fresh, victim, untouched;
};

// shownName arrives already quoted and escaped, while target is inserted raw. For a newline in the
// name, the first shows \n as two characters and the second breaks the line.
std::string dotDotRefusal(const std::string& shownName, const std::string& target) {
  return "refusing to restore " + shownName + ": target path " + target + " has a \"..\" element\n";
}

TEST_F(HostileRestore, DotDotAnywhereInANameIsRefusedByName) {
  struct Case {
    const char* what;
    // May hold two tar members, a pax or GNU long name header followed by the entry it renames.
    std::string member;
    std::string name;       // as "Restoring:" shows it
    std::string shownName;  // as the refusal quotes it
    // The path after the mount source has been swapped for the new one. A name under no mount,
    // like ../escape, stays as it is. Not used when reason is set.
    std::string target;
    bool madeLast = false;  // a link: the entries after it are already restored
    std::string reason{};   // when the refusal is not for a ".." element
  };
  // A ustar name field holds 100 bytes, so 120 characters need a pax record or a GNU long name.
  // The entry's own name, "short", must then not appear in the refusal.
  const std::string longTail(120, 'n');
  // Each row hides the ".." in a different place or header. The NUL row gives its length, 16,
  // because a string built from the bare literal would end at the NUL: 13 bytes up to "..", one
  // NUL, then "/x".
  const std::vector<Case> cases = {
      {"at the end", tarMember({.name = "/old/_data/d/.."}), "/old/_data/d/..",
       "\"/old/_data/d/..\"", fresh + "/d/.."},
      {"twice, climbing past the volume", tarMember({.name = "/old/_data/a/../../x"}),
       "/old/_data/a/../../x", "\"/old/_data/a/../../x\"", fresh + "/a/../../x"},
      {"a relative name", tarMember({.name = "../escape"}), "../escape", "\"../escape\"",
       "../escape"},
      {"in a directory entry", tarMember({.type = '5', .name = "/old/_data/../d"}),
       "/old/_data/../d", "\"/old/_data/../d\"", fresh + "/../d"},
      {"in a link entry", tarMember({.type = '2', .name = "/old/_data/../l", .link = "x"}),
       "/old/_data/../l", "\"/old/_data/../l\"", fresh + "/../l", true},
      {"in the ustar prefix", tarMember({.name = "x", .prefix = "/old/_data/.."}),
       "/old/_data/../x", "\"/old/_data/../x\"", fresh + "/../x"},
      {"in a pax path",
       paxMember(paxRecord("path", "/old/_data/" + longTail + "/../../x")) +
           tarMember({.name = "short"}),
       "/old/_data/" + longTail + "/../../x", "\"/old/_data/" + longTail + "/../../x\"",
       fresh + "/" + longTail + "/../../x"},
      {"in a GNU long name",
       tarMember(
           {.type = 'L', .name = "././@LongLink", .data = "/old/_data/../" + longTail + '\0'}) +
           tarMember({.name = "short"}),
       "/old/_data/../" + longTail, "\"/old/_data/../" + longTail + "\"",
       fresh + "/../" + longTail},
      {"after a newline", tarMember({.name = "/old/_data/x\n/../y"}), "/old/_data/x\n/../y",
       "\"/old/_data/x\\n/../y\"", fresh + "/x\n/../y"},
      // The system would read the name only up to the NUL, leaving "..".
      {"hidden by a NUL byte in a pax path",
       paxMember(paxRecord("path", std::string("/old/_data/..\0/x", 16))) +
           tarMember({.name = "short"}),
       std::string("/old/_data/..\0/x", 16), "\"/old/_data/..\\x00/x\"", "", false,
       "the name holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entries on both sides show where the restore stopped: "before" must be written, and
    // "after" must be absent unless the bad entry is a link, which is dealt with once the other
    // entries are done.
    RunResult r = restore(tarMember({.name = "/old/_data/before", .data = "b"}) + c.member +
                          tarMember({.name = "/old/_data/after", .data = "a"}));
    expectRefused(
        r, "Restoring: " + c.name + "\n" +
               (c.reason.empty() ? dotDotRefusal(c.shownName, c.target)
                                 : "refusing to restore " + c.shownName + ": " + c.reason + "\n"));
    EXPECT_EQ(readFileOrDie(fresh + "/before"), "b");
    EXPECT_EQ(fs::exists(fresh + "/after"), c.madeLast);
    // Lists vol and not just fresh, so a climb is caught: fresh + "/a/../../x" would be vol's own
    // x.
    EXPECT_EQ(tree(vol.path()), std::string("new dir 493\n") +
                                    (c.madeLast ? "new/after file 420 [a]\n" : "") +
                                    "new/before file 420 [b]\n");
    EXPECT_EQ(tree(outside.path()), untouched);
    // This is where the relative name would land, since the program runs in work.
    EXPECT_FALSE(fs::exists(work / "../escape"));
  }

  // Names that only look like it are ordinary names.
  RunResult r = restore(tarMember({.name = "/old/_data/...", .data = "1"}) +
                        tarMember({.name = "/old/_data/..x", .data = "2"}) +
                        tarMember({.name = "/old/_data/x..", .data = "3"}) +
                        tarMember({.name = "/old/_data/a\nb", .data = "4"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // These lines print the newline as it is; the escaped form belongs to the quoted name in a
  // refusal.
  EXPECT_THAT(r.out, HasSubstr("Restoring: /old/_data/a\nb\nCreated as: " + fresh + "/a\nb\n"));
  // Only an element that is exactly ".." is refused. The entry a\nb takes up two lines of this
  // listing but was sorted as one.
  EXPECT_EQ(tree(fresh),
            "... file 420 [1]\n..x file 420 [2]\na\nb file 420 [4]\nx.. file 420 [3]\n");
}

// Links the archive makes are made last, and never used as a way through.
TEST_F(HostileRestore, LinksMadeByTheArchiveAreNeverAWayOut) {
  struct Case {
    const char* what;
    std::string members;
    std::string tail;  // empty: the restore succeeds
    std::string tree;  // of the new volume afterwards
  };
  // In the first row the link does not exist yet when the file is opened, so its parent is
  // missing. In the second, real directories are made under root, and the link then finds its name
  // taken. In the third, links are made in archive order, so a is already a link when a/x comes
  // up.
  const std::vector<Case> cases = {
      {"a file beneath a link upwards",
       tarMember({.type = '2', .name = "/old/_data/up", .link = ".."}) +
           tarMember({.name = "/old/_data/up/new/x", .data = "owned"}),
       "open " + fresh + "/up/new/x: No such file or directory\n", ""},
      {"a directory beneath a link to the root",
       tarMember({.type = '2', .name = "/old/_data/root", .link = "/"}) +
           tarMember({.type = '5', .name = "/old/_data/root" + victim + "/made"}),
       "symlink " + fresh + "/root: File exists\n", ""},
      {"a link beneath a chain of two links",
       tarMember({.type = '2', .name = "/old/_data/a", .link = "b"}) +
           tarMember({.type = '2', .name = "/old/_data/b", .link = victim}) +
           tarMember({.type = '2', .name = "/old/_data/a/x", .link = "/etc/passwd"}),
       "refusing to restore \"/old/_data/a/x\": " + fresh + "/a is a symbolic link\n", ""},
      {"a link made where a directory with contents stands",
       tarMember({.type = '5', .name = "/old/_data/d"}) +
           tarMember({.name = "/old/_data/d/in", .data = "in"}) +
           tarMember({.type = '2', .name = "/old/_data/d", .link = victim}),
       "symlink " + fresh + "/d: File exists\n", ""},
      {"a link made where a file stands replaces the file",
       tarMember({.name = "/old/_data/f", .data = "file"}) +
           tarMember({.type = '2', .name = "/old/_data/f", .link = victim + "/file"}),
       "", "f link 511 -> " + victim + "/file\n"},
      // The restore wrote none of these targets; a size on a link entry
      // stands for no data.
      {"hard links to absolute and upward paths are empty files of their own",
       tarMember({.type = '1', .name = "/old/_data/h1", .link = victim + "/file"}) +
           tarMember({.type = '1', .name = "/old/_data/h2", .link = "../../victim/file"}) +
           tarMember({.type = '1', .name = "/old/_data/h3", .link = victim + "/file", .size = 4}),
       "", "h1 file 420 []\nh2 file 420 []\nh3 file 420 []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = restore(c.members);
    if (c.tail.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      // Only successful rows compare the volume, which is why the refused rows leave their tree
      // empty.
      EXPECT_EQ(tree(fresh), c.tree);
    } else {
      expectRefused(r, c.tail);
    }
    EXPECT_EQ(tree(outside.path()), untouched);
    EXPECT_FALSE(fs::exists(victim + "/made"));
  }
}

// A file in the new volume with a second name elsewhere is replaced, not
// truncated: the other name keeps its contents.
TEST_F(HostileRestore, HardLinksAlreadyInTheNewVolumeAreReplacedNotWrittenThrough) {
  struct Case {
    const char* what;
    std::string member;
    std::string tree;
  };
  // The kind matters as much as the contents: "file" instead of "file+" shows that h no longer
  // shares its data with the sentinel. 384 is 0600 and 420 is 0644.
  const std::vector<Case> cases = {
      {"a file", tarMember({.name = "/old/_data/h", .mode = 0600, .data = "owned"}),
       "h file 384 [owned]\n"},
      {"a hard link", tarMember({.type = '1', .name = "/old/_data/h", .link = "/x"}),
       "h file 420 []\n"},
      {"a named pipe", tarMember({.type = '6', .name = "/old/_data/h", .mode = 0600}),
       "h fifo 384\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    // A hard link cannot cross file systems, so vol and outside must lie on the same one, or this
    // call throws.
    fs::create_hard_link(victim + "/file", fresh + "/h");
    // restore() starts from an empty volume; this one keeps the link.
    const std::string description =
        json{{"Name", "/web"},
             {"Config", {{"Image", "app:1"}}},
             {"Mounts", {{{"Type", "volume"}, {"Source", "/old/_data"}, {"Destination", "/data"}}}}}
            .dump();
    // Unlike restore(), this archive has no entry for the mount directory, so the member under
    // test is the first to reach the volume.
    writeFileOrDie(work / "web.tar", tarMember({.name = "container.json", .data = description}) +
                                         c.member + tarTrailer());
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = work.path();
    RunResult r = runBerthstow({"restore", "web.tar"}, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree(fresh), c.tree);
    // The snapshot recorded the sentinel with one name. Had h stayed linked to it, the sentinel
    // would now list as "file+" and this would fail even with its contents intact.
    EXPECT_EQ(tree(outside.path()), untouched);
  }
}

TEST_F(HostileRestore, EntriesThatClashWithEachOther) {
  struct Case {
    const char* what;
    std::string members;
    std::string tail;  // empty: the restore succeeds
    std::string tree;
  };
  // The second "f" is shorter than the first, so leftover bytes would show in the listing. Opening
  // the existing pipe to write would hang without a reader, so the file has to replace it. 416 is
  // 0640 and 488 is 0750.
  const std::vector<Case> cases = {
      {"the same file twice: the last one wins",
       tarMember({.name = "/old/_data/f", .mode = 0600, .data = "first, longer"}) +
           tarMember({.name = "/old/_data/f", .mode = 0640, .data = "second"}),
       "", "f file 416 [second]\n"},
      {"the same directory twice: the last mode wins",
       tarMember({.type = '5', .name = "/old/_data/d", .mode = 0700}) +
           tarMember({.name = "/old/_data/d/in", .data = "in"}) +
           tarMember({.type = '5', .name = "/old/_data/d", .mode = 0750}),
       "", "d dir 488\nd/in file 420 [in]\n"},
      {"a file where a named pipe stands",
       tarMember({.type = '6', .name = "/old/_data/p"}) +
           tarMember({.name = "/old/_data/p", .data = "not into the pipe"}),
       "", "p file 420 [not into the pipe]\n"},
      {"a directory where a file stands",
       tarMember({.name = "/old/_data/x", .data = "file"}) +
           tarMember({.type = '5', .name = "/old/_data/x"}),
       "Restoring: /old/_data/x\nmkdir " + fresh + "/x: File exists\n", "x file 420 [file]\n"},
      {"a file where a directory stands",
       tarMember({.type = '5', .name = "/old/_data/y"}) +
           tarMember({.name = "/old/_data/y", .data = "file"}),
       "Restoring: /old/_data/y\nopen " + fresh + "/y: Is a directory\n", "y dir 420\n"},
      {"a named pipe where a directory stands",
       tarMember({.type = '5', .name = "/old/_data/z", .mode = 0755}) +
           tarMember({.type = '6', .name = "/old/_data/z"}),
       "Restoring: /old/_data/z\nmknod " + fresh + "/z: File exists\n", "z dir 493\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = restore(c.members);
    if (c.tail.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(started());
    } else {
      expectRefused(r, c.tail);
    }
    // Checked after refusals too: the earlier of two clashing entries must still stand with its
    // contents and mode, as in "x file 420 [file]".
    EXPECT_EQ(tree(fresh), c.tree);
    EXPECT_EQ(tree(outside.path()), untouched);
  }
}

}  // namespace
}  // namespace berthstow::testing
