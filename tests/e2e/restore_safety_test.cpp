// Restores against the real daemon where data is already there: a writer
// under load in a container keeps appending numbered lines and writing
// files while a restore is refused beside it, a stopped container's volume
// kept or replaced, a bind source with a link out of it emptied without
// following the link, and a copy restored beside the running original.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"
#include "support/tree.h"

namespace berthstow::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "bse2e-s-";
// Numbered lines appended to /data/log, and twenty files rewritten in turn.
constexpr const char* kWriter =
    "mkdir -p /data/n; i=0; while :; do i=$((i+1)); echo $i >> /data/log; "
    "echo $i > /data/n/$((i % 20)); sleep 0.01; done";

// Removes what a test made, whatever way it ends: containers with their
// anonymous volumes, then named volumes, then networks.
struct Made {
  std::vector<std::string> containers, volumes, networks;
  ~Made() {
    for (const auto& c : containers) docker({"rm", "-f", "-v", c});
    for (const auto& v : volumes) docker({"volume", "rm", "-f", v});
    for (const auto& n : networks) docker({"network", "rm", n});
  }
};

json inspect(const std::string& name) {
  Cmd c = docker({"inspect", name});
  EXPECT_EQ(c.status, 0) << c.err;
  return c.status == 0 ? json::parse(c.out).at(0) : json::object();
}

bool exists(const std::vector<std::string>& inspectArgs) {
  std::vector<std::string> args = inspectArgs;
  args.insert(args.begin() + 1, "inspect");
  return docker(args).status == 0;
}

std::string mountpoint(const std::string& volume) {
  Cmd c = docker({"volume", "inspect", "-f", "{{.Mountpoint}}", volume});
  EXPECT_EQ(c.status, 0) << c.err;
  return std::string(c.out.substr(0, c.out.find('\n')));
}

std::string inContainer(const std::string& name, const std::string& script) {
  Cmd c = docker({"exec", name, "sh", "-c", script});
  EXPECT_EQ(c.status, 0) << script << ": " << c.err;
  return c.out;
}

std::string logOf(const std::string& name) { return inContainer(name, "cat /data/log"); }

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the writer has appended `lines` lines in all; the writer's
// speed decides only how long.
void waitForLines(const std::string& name, std::size_t lines) {
  for (int i = 0; i < 3000 && lineCount(logOf(name)) < lines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(lineCount(logOf(name)), lines) << "the writer in " << name << " did not get on";
}

// 1 to N, one a line, none lost or written twice.
bool consecutive(const std::string& log) {
  std::istringstream in(log);
  long expected = 1;
  for (std::string line; std::getline(in, line); ++expected) {
    if (line != std::to_string(expected)) return false;
  }
  return expected > 1;
}

// Every path below root with its type and permission bits and, for a
// file, its contents, for a link its target; read with lstat.
std::vector<std::string> contents(const std::string& root) {
  std::vector<std::string> out;
  for (const Seen& s : readTree(root)) {
    if (s.path.empty()) continue;
    std::ostringstream line;
    line << s.path << " " << std::oct << s.mode << " " << s.content << s.link;
    out.push_back(line.str());
  }
  return out;
}

// Backs up the container into dir with --tar and returns the archive.
std::string backupTar(const std::string& dir, const std::string& name) {
  RunResult r = runBerthstowOnEngine(dir, {"backup", "--tar", name});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tar") return e.path();
  }
  ADD_FAILURE() << "no archive in " << dir;
  return "";
}

class RestoreSafetyE2E : public ::testing::Test {
 protected:
  void SetUp() override { requireDaemon(); }

  // A running writer on a named volume of its own.
  void startWriter(const std::string& name, const std::string& volume,
                   std::vector<std::string> extra = {}) {
    made.volumes.push_back(volume);
    made.containers.push_back(name);
    ASSERT_EQ(docker({"volume", "create", volume}).status, 0);
    std::vector<std::string> args = {"run", "-d", "--name", name, "-v", volume + ":/data"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {kTestImage, "sh", "-c", kWriter});
    Cmd run = docker(args);
    ASSERT_EQ(run.status, 0) << run.err;
    waitForLines(name, 20);
  }

  Made made;
  TempDir work;
};

// A user frees the name with a rename and restores: the volume the
// renamed production container writes to is refused, with replace too,
// and the writer's lines go on without a gap or a repeat.
TEST_F(RestoreSafetyE2E, RestoreBesideARenamedRunningContainerIsRefusedAndItsDataUnchanged) {
  const std::string name = uniqueName("prod", kPrefix), volume = uniqueName("data", kPrefix);
  startWriter(name, volume);
  if (HasFatalFailure()) return;
  inContainer(name, "echo archived > /data/marker");
  const std::string archive = backupTar(work.path(), name);
  inContainer(name, "rm /data/marker");
  ASSERT_EQ(docker({"rename", name, name + "-prod"}).status, 0);
  made.containers.push_back(name + "-prod");
  const std::string before = logOf(name + "-prod");

  struct Case {
    std::vector<std::string> options;
    std::string head;
  };
  const std::vector<Case> cases = {
      {{}, "refusing to restore into data that is already there:\n"},
      {{"--existing", "replace"}, "refusing to empty data that a running container uses:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::vector<std::string> args = {"restore", archive};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = runBerthstowOnEngine(work.path(), args);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.starts_with("Restoring Container: " + name + "\n" + c.head + "  volume " +
                                  volume + ": used by container " + name +
                                  "-prod (running), holds "))
        << r.out;
    EXPECT_FALSE(exists({"container", name}));
  }
  waitForLines(name + "-prod", lineCount(before) + 20);
  const std::string after = logOf(name + "-prod");
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_TRUE(consecutive(after));
  EXPECT_EQ(docker({"exec", name + "-prod", "test", "-e", "/data/marker"}).status, 1);
}

// After a rename the stopped container keeps the volume, which has moved
// on since the backup: refused by default; kept as it is; replaced by
// exactly the archive's tree.
TEST_F(RestoreSafetyE2E, StoppedContainersVolumeIsKeptOrReplacedOnlyWhenAsked) {
  const std::string name = uniqueName("old", kPrefix), volume = uniqueName("data", kPrefix);
  startWriter(name, volume);
  if (HasFatalFailure()) return;
  ASSERT_EQ(docker({"stop", "-t", "1", name}).status, 0);
  const std::string data = mountpoint(volume);
  const auto archived = contents(data);
  const std::string archive = backupTar(work.path(), name);
  ASSERT_EQ(docker({"start", name}).status, 0);
  waitForLines(name, lineCount(readFileOrDie(data + "/log")) + 20);
  inContainer(name, "echo newer > /data/newer");
  ASSERT_EQ(docker({"stop", "-t", "1", name}).status, 0);
  ASSERT_EQ(docker({"rename", name, name + "-old"}).status, 0);
  made.containers.push_back(name + "-old");
  const auto moved = contents(data);
  ASSERT_NE(moved, archived);

  RunResult r = runBerthstowOnEngine(work.path(), {"restore", archive});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("  volume " + volume + ": used by container " + name +
                               "-old (stopped), holds "));
  EXPECT_FALSE(exists({"container", name}));
  EXPECT_EQ(contents(data), moved);

  r = runBerthstowOnEngine(work.path(), {"restore", archive, "--existing", "keep"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Keeping Volume: " + volume +
                               ": its files are not restored from this archive\n"));
  EXPECT_EQ(contents(data), moved);
  json kept = inspect(name);
  ASSERT_EQ(kept.at("Mounts").size(), 1u);
  EXPECT_EQ(kept.at("Mounts").at(0).value("Name", ""), volume);
  ASSERT_EQ(docker({"rm", name}).status, 0);

  r = runBerthstowOnEngine(work.path(), {"restore", archive, "--existing", "replace"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Emptied Volume: " + volume + ": "));
  EXPECT_EQ(contents(data), archived);
  EXPECT_FALSE(fs::exists(data + "/newer"));
}

// A bind source that, since its backup, holds a link to a directory
// outside it and one to a file there: replace removes the links, never
// what they lead to.
TEST_F(RestoreSafetyE2E, ReplaceEmptiesABindSourceWithoutFollowingALinkOutOfIt) {
  TempDir bind, outside;
  writeFileOrDie(bind / "app.conf", "archived");
  fs::create_directory(bind / "sub");
  writeFileOrDie(bind / "sub/x", "x");
  fs::create_directory(outside / "dir");
  writeFileOrDie(outside / "dir/file", "outside");
  writeFileOrDie(outside / "secret", "keep me");
  const auto outsideBefore = contents(outside.path());
  const std::string name = uniqueName("bind", kPrefix);
  made.containers.push_back(name);
  ASSERT_EQ(
      docker({"create", "--name", name, "-v", bind.path() + ":/conf", kTestImage, "sleep", "3600"})
          .status,
      0);
  const std::string archive = backupTar(work.path(), name);
  const auto archived = contents(bind.path());
  ASSERT_EQ(docker({"rm", "-f", name}).status, 0);
  fs::create_directory_symlink(outside / "dir", bind / "escape");
  fs::create_symlink(outside / "secret", bind / "sub/secret");
  writeFileOrDie(bind / "newer", "newer");

  RunResult r = runBerthstowOnEngine(work.path(), {"restore", archive});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, HasSubstr("  bind source " + bind.path() + ": holds 6 entries\n"));
  EXPECT_FALSE(exists({"container", name}));

  r = runBerthstowOnEngine(work.path(), {"restore", archive, "--existing", "replace"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Emptied Bind Source: " + bind.path() + ": 6 entries removed\n"));
  EXPECT_EQ(contents(bind.path()), archived);
  EXPECT_EQ(contents(outside.path()), outsideBefore);
}

// What of a container the copy must leave alone, as inspect shows it.
json surroundings(const json& c) {
  json networks = json::object();
  for (const auto& [network, endpoint] : c.at("NetworkSettings").at("Networks").items()) {
    json aliases = endpoint.value("Aliases", json());
    // The daemon adds the container's short ID, which stays.
    networks[network] = aliases;
  }
  // The daemon lists the mounts in an order of its own.
  json mounts = c.at("Mounts");
  std::sort(mounts.begin(), mounts.end(), [](const json& a, const json& b) {
    return a.value("Destination", "") < b.value("Destination", "");
  });
  return {{"Mounts", mounts},
          {"PortBindings", c.at("HostConfig").value("PortBindings", json())},
          {"RestartPolicy", c.at("HostConfig").at("RestartPolicy").value("Name", "")},
          {"Networks", networks},
          {"Running", c.at("State").at("Running")}};
}

TEST_F(RestoreSafetyE2E, CopyBesideTheRunningOriginalTouchesNothingOfIt) {
  const std::string name = uniqueName("web", kPrefix), volume = uniqueName("data", kPrefix),
                    network = uniqueName("net", kPrefix), copy = name + "-copy";
  TempDir bind;
  writeFileOrDie(bind / "app.conf", "conf v1");
  ASSERT_EQ(docker({"network", "create", network}).status, 0);
  made.networks.push_back(network);
  made.containers.push_back(copy);
  made.volumes.insert(made.volumes.end(), {copy + "-" + volume, copy + "-1"});
  const std::string port = std::to_string(freeLocalPort());
  startWriter(name, volume,
              {"--network", network, "--network-alias", "db", "-p", "127.0.0.1:" + port + ":80",
               "--restart", "always", "-v", bind.path() + ":/conf"});
  if (HasFatalFailure()) return;
  inContainer(name, "echo static > /data/static");
  const std::string archive = backupTar(work.path(), name);
  const json before = surroundings(inspect(name));
  const auto bindBefore = contents(bind.path());
  const std::string logBefore = logOf(name);

  RunResult r = runBerthstowOnEngine(work.path(), {"restore", archive, "--name", copy, "--start"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const std::string& line :
       {"Copy: volume " + copy + "-" + volume + " at /data in place of volume " + volume,
        "Copy: volume " + copy + "-1 at /conf in place of bind mount " + bind.path(),
        "Copy: port 80/tcp not published (the original publishes it on 127.0.0.1:" + port + ")",
        "Copy: not on network " + network + " (the default network only)",
        std::string("Copy: restart policy \"no\" (the original's is \"always\")")}) {
    EXPECT_THAT(r.out, HasSubstr(line + "\n"));
  }

  const json c = inspect(copy);
  EXPECT_TRUE(c.at("State").at("Running").get<bool>());
  std::map<std::string, std::string> mounts;
  for (const json& m : c.at("Mounts")) {
    mounts[m.at("Destination")] = m.at("Type").get<std::string>() + " " + m.value("Name", "");
  }
  EXPECT_EQ(mounts,
            (std::map<std::string, std::string>{{"/conf", "volume " + copy + "-1"},
                                                {"/data", "volume " + copy + "-" + volume}}));
  const json copied = surroundings(c);
  EXPECT_EQ(copied.at("RestartPolicy"), "no");
  const json bindings = copied.at("PortBindings");
  // No host port for any of them (Podman 4 lists an exposed port with null).
  bool published = false;
  if (bindings.is_object()) {
    for (const auto& [exposed, hosts] : bindings.items())
      published |= !hosts.is_null() && !hosts.empty();
  }
  EXPECT_FALSE(published) << bindings;
  ASSERT_EQ(copied.at("Networks").size(), 1u) << copied.at("Networks");
  const std::string joined = copied.at("Networks").begin().key();
  EXPECT_TRUE(joined == "bridge" || joined == "podman") << joined;
  EXPECT_EQ(inContainer(copy, "cat /conf/app.conf"), "conf v1");
  EXPECT_EQ(inContainer(copy, "cat /data/static"), "static\n");

  // The original: the same surroundings, its bind source as it was, and its
  // writer's lines still one after another (a copy writing into its volume
  // would repeat numbers).
  waitForLines(name, lineCount(logBefore) + 20);
  EXPECT_EQ(surroundings(inspect(name)), before);
  EXPECT_EQ(contents(bind.path()), bindBefore);
  const std::string logAfter = logOf(name);
  EXPECT_TRUE(logAfter.starts_with(logBefore));
  EXPECT_TRUE(consecutive(logAfter));
}

// An archive fed through a FIFO: refused before the daemon is asked for
// anything, so neither the container nor its volume comes back.
TEST_F(RestoreSafetyE2E, ArchiveThroughAFifoCreatesNothing) {
  const std::string name = uniqueName("fifo", kPrefix), volume = uniqueName("data", kPrefix);
  made.containers.push_back(name);
  made.volumes.push_back(volume);
  ASSERT_EQ(docker({"create", "--name", name, "-v", volume + ":/data", kTestImage, "true"}).status,
            0);
  const std::string bytes = readFileOrDie(backupTar(work.path(), name));
  ASSERT_EQ(docker({"rm", "-f", "-v", name}).status, 0);
  ASSERT_EQ(docker({"volume", "rm", volume}).status, 0);
  const std::string fifo = work / "piped.tar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t feeder = ::fork();
  if (feeder == 0) {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) (void)!::write(fd, bytes.data(), bytes.size());
    ::_exit(0);
  }
  RunResult r = runBerthstowOnEngine(work.path(), {"restore", fifo, "--start"});
  ::kill(feeder, SIGKILL);
  ::waitpid(feeder, nullptr, 0);
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out,
              ::testing::StartsWith("cannot restore from " + fifo + ": it is a pipe or FIFO"));
  EXPECT_FALSE(exists({"container", name}));
  EXPECT_FALSE(exists({"volume", volume}));
}

}  // namespace
}  // namespace berthstow::testing
