// backup --output against the scripted fake engine: the outputs in another
// directory under the same names and rules, the one archive on standard
// output with every line on standard error, and the values refused before
// the daemon is asked anything.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/fake_engine.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kId = "4f1c2a9b7d3e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd";
// A plain C string, so it has to be turned into a std::string before anything can be added to it
// with +.
constexpr const char* kCreating = "Creating backup of web (nginx:latest, 4f1c2a9b7d3e)\n";

// A failed ASSERT leaves only this function, not its caller, which is why the command is printed
// along with the failure.
void run(const std::string& shellCommand) {
  ASSERT_EQ(std::system(shellCommand.c_str()), 0) << shellCommand;
}

// Each member as "name:data" (data for regular files only), read by an
// independent reader, which also checks that two zero blocks end the file.
std::vector<std::string> members(const std::string& archive) {
  // Prints one line per member. The data of container.json is left out, so callers compare its
  // name and place only. The first assert wants whole blocks of 512 bytes and 1024 zero bytes at
  // the end.
  const std::string script = R"(
import sys, tarfile
raw = open(sys.argv[1], 'rb').read()
assert len(raw) % 512 == 0 and raw[-1024:] == bytes(1024), 'trailer'
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        data = t.extractfile(m).read().decode() if m.isreg() and m.name != 'container.json' else ''
        print(m.name + ':' + data)
)";
  // With -c, Python puts the first argument after the script into sys.argv[1], so the path needs
  // no quoting inside the script.
  Cmd c = command({"python3", "-c", script, archive});
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a failure the list is simply short or empty and the caller's comparison fails as well.
  EXPECT_EQ(c.status, 0) << c.err;
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // Each line ends in a line feed, so the text after the last one is empty and is not added.
  for (auto nl = c.out.find('\n'); nl != std::string::npos; nl = c.out.find('\n', start)) {
    lines.push_back(c.out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class BackupOutputCli : public ::testing::Test {
 protected:
  // The mount holds a directory and a file inside it, so the tests see a nested path and a file
  // with known contents, "hi".
  void SetUp() override {
    run("mkdir '" + data.path() + "/sub' && printf hi > '" + data.path() + "/sub/f'");
    mountWeb(data.path());
  }

  // Can be called again to move the mount: the later answer replaces the earlier one. The
  // description has no State, and the exact outputs below expect no warning about a running
  // container.
  void mountWeb(const std::string& source) {
    const json inspected = {
        {"Id", kId},
        {"Name", "/web"},
        {"Config", {{"Image", "nginx:latest"}}},
        {"HostConfig", json::object()},
        {"Mounts",
         {{{"Type", "bind"}, {"Source", source}, {"Destination", "/data"}, {"RW", true}}}}};
    Reply r;
    r.body = inspected.dump();
    fake.on("GET", "/v1.36/containers/web/json", r);
  }

  // The socket and the working directory are always set here, so a caller's options count only for
  // the rest, such as the environment or where standard output goes.
  RunResult backup(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), "backup");
    o.socket = fake.socketPath();
    o.cwd = cwd.path();
    return runBerthstow(args, o);
  }

  FakeEngine fake;
  TempDir cwd;
  TempDir data;
  // Apart from cwd, so a test can tell an output that went where --output says from one that
  // landed in the current directory.
  TempDir out;
};

TEST_F(BackupOutputCli, DirectoryTakesEveryOutputUnderItsNameInBothModes) {
  // The external command finds the file list through the name it is given,
  // from the directory the backup was started in.
  TempDir tools;
  const std::string prog = tools / "record";
  const std::string record = tools / "args";
  // Writes each argument in brackets on a line of its own, so the test sees where one argument
  // ends and the next begins, not just the joined text.
  writeFileOrDie(prog, "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > \"$RECORD\"\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const std::string o = out.path();
  RunOptions withRecord;
  withRecord.env = {"RECORD=" + record};

  // %tag becomes nginx-latest-web and %list the path of the file list, with the output directory
  // in front. The "Launching" lines show the command after this replacement.
  RunResult r = backup({"web", "-o", o, "--launch", prog + " %tag %list"}, withRecord);

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(kCreating) + "Created backup: " + o +
                       "/nginx-latest-web.backup.json\n"
                       "Launching external command and waiting for it to finish:\n" +
                       prog + " nginx-latest-web " + o + "/nginx-latest-web.backup.files\n");
  EXPECT_EQ(readFileOrDie(record),
            "[nginx-latest-web]\n[" + o + "/nginx-latest-web.backup.files]\n");
  // The list names the description beside it by its bare name.
  const std::string d = data.path();
  // The first entry has no directory and so is to be found next to the list itself, while the
  // mounted files follow with their full paths.
  EXPECT_EQ(readFileOrDie(out / "nginx-latest-web.backup.files"),
            "nginx-latest-web.backup.json\n" + d + "\n" + d + "/sub\n" + d + "/sub/f\n");
  EXPECT_THAT(readFileOrDie(out / "nginx-latest-web.backup.json"), HasSubstr("\"Name\": \"/web\""));

  // An archive in the directory is checked before it is replaced, as one in
  // the current directory is; a trailing "/" adds none of its own.
  writeFileOrDie(out / "nginx-latest-web.tar", "notes");
  // The five bytes "notes" are too short for a tar header, so the file is not taken for a backup
  // and must survive unchanged.
  r = backup({"web", "--tar", "--output", o + "/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            std::string(kCreating) + "refusing to replace " + o +
                "/nginx-latest-web.tar: it is not a backup (tar: unexpected end of archive)\n");
  EXPECT_EQ(readFileOrDie(out / "nginx-latest-web.tar"), "notes");
  // Once the foreign file is gone the same command succeeds, which shows that it alone caused the
  // refusal.
  ASSERT_EQ(::unlink((out / "nginx-latest-web.tar").c_str()), 0);

  r = backup({"web", "--tar", "--output", o + "/"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(kCreating) + "Created backup: " + o + "/nginx-latest-web.tar\n");
  EXPECT_THAT(members(out / "nginx-latest-web.tar"),
              ElementsAre("container.json:", d + ":", d + "/sub:", d + "/sub/f:hi"));
  // Nothing else in the directory, no temporary file, nothing in the
  // current directory.
  EXPECT_THAT(listDir(o), ElementsAre("nginx-latest-web.backup.files",
                                      "nginx-latest-web.backup.json", "nginx-latest-web.tar"));
  EXPECT_THAT(listDir(cwd.path()), ElementsAre());
}

TEST_F(BackupOutputCli, StandardOutputCarriesTheArchiveAloneAndTheLinesGoToStandardError) {
  const std::string d = data.path();
  const std::vector<std::string> expected = {"container.json:", d + ":",
                                             d + "/sub:", d + "/sub/f:hi"};

  // -v adds the Adding lines. They must all go to standard error, because a single one on standard
  // output would damage the archive.
  RunResult r = backup({"--tar", "-o", "-", "-v", "web"});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, std::string(kCreating) + "Adding " + d + "\nAdding " + d + "/sub\nAdding " + d +
                       "/sub/f\nCreated backup: standard output (nginx-latest-web.tar)\n");
  // The captured output is stored byte for byte and read as an archive, so any stray text in it
  // would break the reader or the comparison.
  writeFileOrDie(out / "piped.tar", r.out);
  EXPECT_EQ(members(out / "piped.tar"), expected);
  EXPECT_THAT(listDir(cwd.path()), ElementsAre());

  // Standard output redirected into a file under the mount: the archive
  // holds no entry of itself.
  RunOptions intoMount;
  // The shell's usual "> file" case: the output file exists in the mounted directory before the
  // files are listed, so the tool has to recognise its own output and leave it out.
  intoMount.stdoutPath = data / "sub/self.tar";
  r = backup({"--tar", "-o", "-", "web"}, intoMount);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(members(data / "sub/self.tar"), expected);

  // A failure is told on standard error too; the stream holds archive bytes
  // only.
  mountWeb(data / "gone");
  r = backup({"--tar", "-o", "-", "web"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string(kCreating) + "lstat " + d + "/gone: No such file or directory\n");
  // Part of an archive may already have been written when the missing source is found, so the
  // output is checked for the error text and not for being empty.
  EXPECT_THAT(r.out, Not(HasSubstr("lstat")));
}

TEST_F(BackupOutputCli, UnusableOutputIsRefusedBeforeTheDaemonIsAsked) {
  // A pseudo-terminal stands in for a user's screen. O_NOCTTY keeps it from becoming the test's
  // controlling terminal, and grantpt() and unlockpt() are needed before its other end can be
  // opened.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  // ptsname() returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string terminalPath = ::ptsname(terminal);
  const std::string missing = out / "missing";
  const std::string file = out / "file";
  writeFileOrDie(file, "");

  struct Case {
    std::vector<std::string> args;
    std::string stdoutPath;
    std::string error;
  };
  // Each case can be judged without the daemon: from the arguments alone, from the output path, or
  // from what standard output is. The gzip level 10 lies just above the highest one allowed, 9.
  const std::vector<Case> cases = {
      {{"web", "-o", missing}, "", "--output " + missing + ": no such directory"},
      {{"--all", "--tar", "-o", missing}, "", "--output " + missing + ": no such directory"},
      {{"web", "-o", file}, "", "--output " + file + ": not a directory"},
      {{"web", "-o", "-"}, "", "--output - writes an archive: it needs --tar"},
      {{"--all", "--tar", "-o", "-"},
       "",
       "--output - holds one archive: it cannot be used with --all"},
      {{"web", "--compress", "zstd"}, "", "--compress compresses an archive: it needs --tar"},
      {{"web", "--tar", "--compress", "lz4"},
       "",
       "unknown compression \"lz4\": expected zstd[:LEVEL] or gzip[:LEVEL]"},
      {{"web", "--tar", "--compress", "gzip:10"}, "", "invalid gzip level \"10\": expected 1 to 9"},
      {{"web", "--tar", "-o", "-"},
       terminalPath,
       "refusing to write an archive to a terminal: redirect standard output or give --output a "
       "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.error);
    fake.clearRequests();
    RunOptions o;
    o.stdoutPath = c.stdoutPath;
    RunResult r = backup(c.args, o);
    EXPECT_EQ(r.status, 255);
    // With "-" nothing at all reaches standard output, not even the error.
    const bool dash = c.args.back() == "-";
    // A case that writes to standard output has "-" as its last argument, and then the error is
    // expected on the other stream. A new case of that kind has to keep "-" last for this to hold.
    EXPECT_EQ(dash ? r.err : r.out, c.error + "\n");
    EXPECT_EQ(dash ? r.out : r.err, "");
    EXPECT_THAT(fake.requests(), ElementsAre());
  }
  EXPECT_THAT(listDir(cwd.path()), ElementsAre());
  ::close(terminal);
}

// The archive decoded by the zstd or gzip tool, as a file the independent
// reader reads.
std::string decoded(const std::string& tool, const std::string& path, const std::string& into) {
  // The word "sh" after the script fills $0, so tool, path and into become $1, $2 and $3 and need
  // no quoting of their own. The tool reads from standard input and so cannot go by the file's
  // suffix.
  Cmd c = command({"sh", "-c", "\"$1\" -q -d -c < \"$2\" > \"$3\"", "sh", tool, path, into});
  EXPECT_EQ(c.status, 0) << c.err;
  return into;
}

TEST_F(BackupOutputCli, CompressedArchiveTakesTheSuffixAndReadsBackWithTheTools) {
  const std::string d = data.path();
  const std::vector<std::string> expected = {"container.json:", d + ":",
                                             d + "/sub:", d + "/sub/f:hi"};

  RunResult r = backup({"--tar", "--compress", "zstd", "web"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(kCreating) + "Created backup: nginx-latest-web.tar.zst\n");
  EXPECT_THAT(listDir(cwd.path()), ElementsAre("nginx-latest-web.tar.zst"));
  // decoded() returns the path it wrote, so its result goes straight to members(). The decoded
  // copy lies in out, which leaves cwd with the one archive checked above.
  EXPECT_EQ(members(decoded("zstd", cwd / "nginx-latest-web.tar.zst", out / "z.tar")), expected);

  // gzip at a level of its own, into a directory.
  r = backup({"--tar", "--compress", "gzip:9", "-o", out.path(), "web"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(kCreating) + "Created backup: " + out.path() +
                       "/nginx-latest-web.tar.gz\n");
  EXPECT_EQ(members(decoded("gzip", out / "nginx-latest-web.tar.gz", out / "g.tar")), expected);

  // Through a pipe.
  r = backup({"--tar", "--compress", "zstd:19", "-o", "-", "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, std::string(kCreating) +
                       "Created backup: standard output (nginx-latest-web.tar.zst)\n");
  // r.out holds the compressed bytes, zero bytes included, because std::string keeps a length and
  // does not stop at them.
  writeFileOrDie(out / "piped.tar.zst", r.out);
  EXPECT_EQ(members(decoded("zstd", out / "piped.tar.zst", out / "p.tar")), expected);
}

TEST_F(BackupOutputCli, CompressedArchiveReplacesOnlyTheSameContainersCompressedBackup) {
  // The older archive's description is read through its compression.
  ASSERT_EQ(backup({"--tar", "--compress", "zstd", "web"}).status, 0);
  // The second run finds web's own archive under the name it wants to write. It has to decode it,
  // read the name in it and then replace it without complaint.
  RunResult again = backup({"--tar", "--compress", "zstd", "web"});
  ASSERT_EQ(again.status, 0) << again.out;

  // Has the same ID and image as web and differs only in its name, so the refusal below must come
  // from comparing names.
  const json other = {{"Id", kId},
                      {"Name", "/web2"},
                      {"Config", {{"Image", "nginx:latest"}}},
                      {"HostConfig", json::object()},
                      {"Mounts", json::array()}};
  Reply reply;
  reply.body = other.dump();
  fake.on("GET", "/v1.36/containers/web2/json", reply);
  // web's archive under web2's name.
  const std::string archive = cwd / "nginx-latest-web2.tar.zst";
  // web2 would write to this very path, so the tool now meets a good backup that belongs to
  // another container.
  ASSERT_EQ(::rename((cwd / "nginx-latest-web.tar.zst").c_str(), archive.c_str()), 0);
  const std::string before = readFileOrDie(archive);
  RunResult refused = backup({"--tar", "--compress", "zstd", "web2"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_THAT(refused.out, EndsWith("refusing to replace nginx-latest-web2.tar.zst: it holds the "
                                    "backup of container \"web\", not of \"web2\"\n"));
  EXPECT_EQ(readFileOrDie(archive), before);

  // Damaged compressed data is no backup of ours either.
  std::string damaged = before;
  // Flips one bit a third of the way in and leaves the length alone: of 300 bytes, byte 100
  // changes. XOR yields an int, hence the cast back to char.
  damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x40);
  writeFileOrDie(archive, damaged);
  refused = backup({"--tar", "--compress", "zstd", "web2"});
  EXPECT_EQ(refused.status, 255);
  // Only the text up to the offset is compared, since the byte at which the damage is noticed
  // depends on the compressed data.
  EXPECT_THAT(refused.out, HasSubstr("refusing to replace nginx-latest-web2.tar.zst: it is not a "
                                     "backup (nginx-latest-web2.tar.zst: damaged zstd data at "
                                     "byte "));
  EXPECT_EQ(readFileOrDie(archive), damaged);
}

TEST_F(BackupOutputCli, DamagedOrCutCompressedArchiveIsRefusedBeforeTheDaemonIsAsked) {
  // Declared as std::string, although the list holds C strings, so that == compares the text and +
  // joins it.
  for (const std::string method : {"zstd", "gzip"}) {
    SCOPED_TRACE(method);
    TempDir dir;
    ASSERT_EQ(backup({"--tar", "--compress", method, "-o", dir.path(), "web"}).status, 0);
    const std::string name =
        method == "zstd" ? "nginx-latest-web.tar.zst" : "nginx-latest-web.tar.gz";
    const std::string whole = readFileOrDie(dir / name);
    std::string flipped = whole;
    // whole stays untouched, and both damaged forms are made from it, so the cut archive does not
    // carry the flipped bit as well.
    flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x08);
    struct Case {
      std::string what, bytes, error;
    };
    // A cut is reported at the exact end of the data: of 301 bytes 150 are kept, and the message
    // says byte 150. For the flipped bit the offset is left open, and the check is on the start of
    // the line only.
    const std::vector<Case> cases = {
        {"a bit flipped", flipped, dir / name + ": damaged " + method + " data at byte "},
        {"cut short", whole.substr(0, whole.size() / 2),
         dir / name + ": the " + method + " stream is cut short at byte " +
             std::to_string(whole.size() / 2)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      writeFileOrDie(dir / name, c.bytes);
      fake.clearRequests();
      // The options are built by a lambda called on the spot. backup() cannot be used here because
      // it puts "backup" in front of the arguments and runs in cwd.
      RunResult r = runBerthstow({"restore", dir / name}, [&] {
        RunOptions ro;
        ro.socket = fake.socketPath();
        ro.cwd = dir.path();
        return ro;
      }());
      EXPECT_EQ(r.status, 255);
      EXPECT_THAT(r.out, ::testing::StartsWith(c.error));
      // An empty list shows that the archive is checked to its end before the restore asks the
      // daemon for anything, so a damaged one changes nothing there.
      EXPECT_THAT(fake.requests(), ElementsAre());
    }
  }
}

TEST_F(BackupOutputCli, AFullVarTmpFailsTheRestoreOfACompressedArchiveNamingIt) {
  // Text that decodes to far more than the room left in /var/tmp.
  std::string text;
  // 2 << 20 is 2 MiB, eight times the room given below. Each line carries the length of the text
  // so far, so no two lines are the same, yet the whole still compresses well.
  while (text.size() < (2 << 20))
    text += "a line of the log of a service, " + std::to_string(text.size()) + "\n";
  writeFileOrDie(data / "sub/log", text);
  TempDir dir;
  ASSERT_EQ(backup({"--tar", "--compress", "zstd", "-o", dir.path(), "web"}).status, 0);
  // Drops the requests of the backup above, so that the check at the end sees only those of the
  // restore.
  fake.clearRequests();
  RunOptions o;
  o.socket = fake.socketPath();
  o.cwd = dir.path();
  // Limits /var/tmp for this run to 256 KiB, so writing the decoded archive there runs out of
  // space long before its end.
  o.varTmpSize = "256k";
  RunResult r = runBerthstow({"restore", "nginx-latest-web.tar.zst"}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "cannot keep the decoded archive of nginx-latest-web.tar.zst in /var/tmp: No space "
            "left on device\n");
  // The decoded copy has to be complete before the daemon is asked anything, so a full disk leaves
  // no half-restored container behind.
  EXPECT_THAT(fake.requests(), ElementsAre());
}

}  // namespace
}  // namespace berthstow::testing
