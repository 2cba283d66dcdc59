// backup --output against the real daemon: an archive taken through a pipe
// on standard output restores the container as one written to a file does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"
#include "support/tree.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kPrefix = "bse2e-o-";

RunResult berthstowIn(const std::string& cwd, const std::vector<std::string>& args) {
  RunOptions o;
  o.cwd = cwd;
  o.isolate = false;
  return runBerthstow(args, o);
}

std::string volumeAtData(const std::string& name) {
  Cmd c = docker({"inspect", name});
  EXPECT_EQ(c.status, 0) << c.err;
  if (c.status != 0) return "";
  const json inspected = json::parse(c.out);
  for (const json& m : inspected.at(0).at("Mounts")) {
    if (m.at("Destination") == "/data") return m.at("Source");
  }
  ADD_FAILURE() << "no mount at /data";
  return "";
}

// Set-id bits are not restored, nor the sticky bit but on directories, and
// times come back in whole seconds.
std::vector<Seen> asRestored(std::vector<Seen> tree) {
  for (Seen& s : tree) {
    s.mode &= ~static_cast<mode_t>(S_ISDIR(s.mode) ? 06000 : 07000);
    s.mtime = timespec{roundedSeconds(s.mtime), 0};
  }
  return tree;
}

// A running container whose volume at /data holds every kind of file.
class OutputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    BERTHSTOW_REQUIRE_DAEMON();
    Cmd run = docker(
        {"run", "-d", "--name", name, "-v", "/data", "--entrypoint", "sleep", kTestImage, "3600"});
    ASSERT_EQ(run.status, 0) << run.err;
    volume = volumeAtData(name);
    ASSERT_FALSE(volume.empty());
    makeTree(volume, everyKindOfFile());
    before = readTree(volume);
  }

  const std::string name = uniqueName("out", kPrefix);
  ContainerGuard guard{name};
  std::string volume;
  std::vector<Seen> before;
  TempDir cwd;
};

TEST_F(OutputE2E, ArchiveThroughAPipeRestoresTheContainerAndItsVolume) {
  TempDir elsewhere;
  const std::string archive = testImageTag() + name + ".tar";

  RunResult backup = berthstowIn(cwd.path(), {"backup", "--tar", "-o", "-", name});

  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_THAT(backup.err,
              ::testing::EndsWith("\nCreated backup: standard output (" + archive + ")\n"));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  writeFileOrDie(elsewhere / archive, backup.out);
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);

  RunResult restore = berthstowIn(elsewhere.path(), {"restore", archive});

  ASSERT_EQ(restore.status, 0) << restore.out;
  const std::string restored = volumeAtData(name);
  ASSERT_FALSE(restored.empty());
  EXPECT_NE(restored, volume);
  EXPECT_EQ(describe(readTree(restored)), describe(asRestored(before)));
}

// `tar -tv` of an archive, the description's line left out (each backup
// writes it at its own second).
std::string listing(const std::string& tarOptions, const std::string& archive) {
  Cmd c = command({"sh", "-c", "tar " + tarOptions + " -tvf \"$1\" | grep -v ' container.json$'",
                   "sh", archive});
  EXPECT_EQ(c.status, 0) << c.err;
  return c.out;
}

TEST_F(OutputE2E, CompressedArchivesOfOursAndOfOtherToolsRestoreTheVolume) {
  const std::string tag = testImageTag() + name;
  for (const char* compress : {"", "zstd", "gzip"}) {
    std::vector<std::string> args = {"backup", "--tar", name};
    if (*compress) args.insert(args.end(), {"--compress", compress});
    RunResult r = berthstowIn(cwd.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const std::string plain = cwd / (tag + ".tar");
  // GNU tar lists the same entries in ours as in the plain archive.
  const std::string entries = listing("", plain);
  EXPECT_NE(entries, "");
  EXPECT_EQ(listing("-I zstd", cwd / (tag + ".tar.zst")), entries);
  EXPECT_EQ(listing("-z", cwd / (tag + ".tar.gz")), entries);

  // The plain archive compressed by the tools, under each name a restore
  // takes; a .tar that holds gzip restores too.
  struct Foreign {
    std::string script, file;
  };
  for (const Foreign& f : {Foreign{"zstd -q -T0 -c \"$1\" > \"$2\"", tag + ".f.tar.zst"},
                           Foreign{"zstd -q -c \"$1\" > \"$2\"", tag + ".f.tzst"},
                           Foreign{"pigz -c \"$1\" > \"$2\"", tag + ".f.tgz"},
                           Foreign{"xz -T0 -c \"$1\" > \"$2\"", tag + ".f.tar.xz"},
                           Foreign{"gzip -c \"$1\" > \"$2\"", tag + ".f.tar"}}) {
    Cmd c = command({"sh", "-c", f.script, "sh", plain, cwd / f.file});
    ASSERT_EQ(c.status, 0) << f.script << ": " << c.err;
  }
  for (const std::string& file :
       {tag + ".tar.zst", tag + ".tar.gz", tag + ".f.tar.zst", tag + ".f.tzst", tag + ".f.tgz",
        tag + ".f.tar.xz", tag + ".f.tar"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
    RunResult r = berthstowIn(cwd.path(), {"restore", file});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string restored = volumeAtData(name);
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(describe(readTree(restored)), describe(asRestored(before)));
  }
}

}  // namespace
}  // namespace berthstow::testing
