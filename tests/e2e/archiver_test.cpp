// JSON mode with an external archiver: restic saves what the file list
// names, the container and its volume are removed, restic puts the files
// back at their saved host paths, and the restore from the description
// alone gives the new container those files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"
#include "support/tree.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Owners, modes, contents, nested directories and a link.
std::vector<Node> volumeTree() {
  return {{Node::Kind::dir, "", 0755, 0, 0, {1650000000, 0}},
          {Node::Kind::file, "app.ini", 0640, 4242, 4343, {1650000001, 0}, "[app]\nport=80\n"},
          {Node::Kind::dir, "logs", 0750, 1, 1, {1650000002, 0}},
          {Node::Kind::dir, "logs/2026", 0700, 1, 1, {1650000003, 0}},
          {Node::Kind::file, "logs/2026/today", 0600, 1, 1, {1650000004, 0}, "line\n"},
          {Node::Kind::file, "empty", 0644, 0, 0, {1650000005, 0}},
          {Node::Kind::symlink, "current", 0777, 0, 0, {1650000006, 0}, "logs/2026/today"}};
}

TEST(ArchiverE2E, ResticRoundTripOfAJsonModeBackupGivesTheNewContainerEveryFile) {
  BERTHSTOW_REQUIRE_DAEMON();
  if (command({"restic", "version"}).status != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") GTEST_FAIL() << "restic not found";
    GTEST_SKIP() << "restic not found (scripts/setup.sh installs it)";
  }
  TempDir work, cwd;
  const std::string repo = work / "repo", password = work / "password";
  writeFileOrDie(password, "not a secret of anyone's\n");
  auto restic = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"restic", "-q", "-r", repo, "-p", password});
    return command(args);
  };
  Cmd init = restic({"init"});
  ASSERT_EQ(init.status, 0) << init.err;

  const std::string name = uniqueName("restic");
  ContainerGuard guard(name);
  Cmd run = docker({"run", "-d", "--name", name, "-v", "/data", kTestImage, "sleep", "3600"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json mount = json::parse(docker({"inspect", name}).out).at(0).at("Mounts").at(0);
  const std::string volume = mount.at("Name"), source = mount.at("Source");
  makeTree(source, volumeTree());
  const std::vector<Seen> before = readTree(source);

  RunOptions o;
  o.cwd = cwd.path();
  o.isolate = false;
  RunResult backup = runBerthstow(
      {"backup", name, "--launch",
       "restic -q -r " + repo + " -p " + password + " backup --files-from-verbatim %list"},
      o);
  ASSERT_EQ(backup.status, 0) << backup.out;
  const std::string description = testImageTag() + name + ".backup.json";
  ASSERT_TRUE(exists(cwd / description)) << backup.out;

  // Everything gone: the container, its anonymous volume, the description.
  ASSERT_EQ(removeContainer(name).status, 0);
  ASSERT_FALSE(exists(source)) << "the anonymous volume outlived its container";
  ASSERT_EQ(std::remove((cwd / description).c_str()), 0);

  // restic keeps the description, given by a bare name, at its root, and
  // the volume's files under their host paths.
  Cmd dump = restic({"dump", "latest", "/" + description});
  ASSERT_EQ(dump.status, 0) << dump.err;
  writeFileOrDie(cwd / description, dump.out);
  Cmd back = restic({"restore", "latest", "--target", "/", "--exclude", "/" + description});
  ASSERT_EQ(back.status, 0) << back.err;

  RunResult restore = runBerthstow({"restore", description, "--start"}, o);
  ASSERT_EQ(restore.status, 0) << restore.out;
  EXPECT_NE(restore.out.find("Created Volume: " + volume + " (anonymous, under its saved name)\n"),
            std::string::npos)
      << restore.out;
  const json after = json::parse(docker({"inspect", name}).out).at(0);
  EXPECT_EQ(after.at("State").at("Running"), true);
  ASSERT_EQ(after.at("Mounts").size(), 1u) << after.at("Mounts").dump();
  EXPECT_EQ(after.at("Mounts").at(0).at("Name"), volume);
  EXPECT_EQ(after.at("Mounts").at(0).at("Destination"), "/data");
  EXPECT_EQ(describe(readTree(source)), describe(before));
  Cmd seen = docker({"exec", name, "cat", "/data/logs/2026/today"});
  EXPECT_EQ(seen.out, "line\n") << seen.err;
}

}  // namespace
}  // namespace berthstow::testing
