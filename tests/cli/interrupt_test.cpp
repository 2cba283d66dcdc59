// Runs that a signal or a kill ends while the fake engine holds a reply:
// the lines printed so far are in the output file, an interrupted run says
// where it stopped and leaves no file of its own behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.h"
#include "support/runner.h"
#include "support/tar_builder.h"

namespace berthstow::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kId = "4f1c2a9b7d3e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd";

Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A reply that waits until the test lets it go, so that the run is known
// to stand at that request when the signal is sent.
class Gate {
 public:
  Handler holding(Reply answer) {
    return [this, answer](const Request&) {
      std::unique_lock lock(m_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return answer;
    };
  }
  bool awaitReached() {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// A running container with one bind mount, its bare image reference
// resolved through the image list, which the gate holds.
void serveBackup(FakeEngine& fake, Gate& gate, const std::string& source) {
  json inspected = {{"Id", kId},
                    {"Name", "/web"},
                    {"Config", {{"Image", "nginx"}}},
                    {"HostConfig", json::object()},
                    {"Mounts",
                     {{{"Type", "bind"},
                       {"Source", source},
                       {"Destination", "/data"},
                       {"Mode", ""},
                       {"RW", true},
                       {"Propagation", "rprivate"}}}}};
  fake.on("GET", "/v1.36/containers/web/json", reply(inspected.dump()));
  fake.on("GET", "/v1.36/images/json",
          gate.holding(reply(R"([{"Id":"sha256:1","RepoTags":["nginx:latest"]}])")));
}

TEST(InterruptCli, BackupStoppedBySignalSaysWhereAndLeavesNoFile) {
  struct Case {
    std::vector<std::string> args;
    int sig;
    std::string last;
  };
  const std::vector<Case> cases = {
      {{"backup", "--tar", "web"}, SIGTERM, "interrupted by SIGTERM before writing nginx-web.tar"},
      {{"backup", "web"}, SIGINT, "interrupted by SIGINT before writing nginx-web.backup.json"},
      {{"backup", "--tar", "web"}, SIGHUP, "interrupted by SIGHUP before writing nginx-web.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    TempDir dir, source;
    writeFileOrDie(source / "a", "data");
    Gate gate;  // outlives the engine, whose thread may still be in its reply
    FakeEngine fake;
    serveBackup(fake, gate, source.path());
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = dir.path();
    TempDir logs;
    const pid_t pid = startBerthstow(c.args, o, logs / "out");
    ASSERT_TRUE(gate.awaitReached());
    ASSERT_EQ(::kill(pid, c.sig), 0);
    gate.open();
    EXPECT_EQ(waitBerthstow(pid), 255);
    EXPECT_EQ(readFileOrDie(logs / "out"),
              "Creating backup of web (nginx, 4f1c2a9b7d3e)\n" + c.last + "\n");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
  }
}

// Written line by line, the lines are in the file while the run still
// waits: a kill cannot take them away.
TEST(InterruptCli, KilledBackupKeepsTheLinesItPrinted) {
  TempDir dir, source, logs;
  Gate gate;  // outlives the engine, whose thread may still be in its reply
  FakeEngine fake;
  serveBackup(fake, gate, source.path());
  RunOptions o;
  o.socket = fake.socketPath();
  o.cwd = dir.path();
  const pid_t pid = startBerthstow({"backup", "--tar", "web"}, o, logs / "out");
  ASSERT_TRUE(gate.awaitReached());
  EXPECT_EQ(readFileOrDie(logs / "out"), "Creating backup of web (nginx, 4f1c2a9b7d3e)\n");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  gate.open();
  EXPECT_EQ(waitBerthstow(pid), 128 + SIGKILL);
}

RunOptions against(const FakeEngine& fake, const std::string& cwd) {
  RunOptions o;
  o.socket = fake.socketPath();
  o.cwd = cwd;
  return o;
}

// A killed writer's temporary file has no lock and goes; a live writer's
// keeps its lock and stays; another tag's is not looked at.
TEST(InterruptCli, BackupRemovesOnlyTheUnlockedTemporaryFilesOfItsOwnOutputs) {
  TempDir dir, source, logs;
  Gate gate;  // outlives the engine, whose thread may still be in its reply
  FakeEngine fake;
  gate.open();
  serveBackup(fake, gate, source.path());
  for (const char* name : {".nginx-web.tar.partial-dead01", ".nginx-web.tar.partial-live01",
                           ".nginx-webx.tar.partial-other1", ".nginx-web.tar.partial-toolong"}) {
    writeFileOrDie(dir / name, "half an archive");
  }
  const int live = ::open((dir / ".nginx-web.tar.partial-live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  RunResult r = runBerthstow({"backup", "--tar", "web"}, against(fake, dir.path()));
  ::close(live);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Creating backup of web (nginx, 4f1c2a9b7d3e)\n"
            "Removed the unfinished file of an interrupted backup: .nginx-web.tar.partial-dead01\n"
            "Created backup: nginx-web.tar\n");
  EXPECT_EQ(
      listDir(dir.path()),
      (std::vector<std::string>{".nginx-web.tar.partial-live01", ".nginx-web.tar.partial-toolong",
                                ".nginx-webx.tar.partial-other1", "nginx-web.tar"}));
}

// While a backup runs its external command (here one that waits on a pipe
// the test holds), a second backup of the same container into the same
// directory refuses and writes nothing; the first one then completes.
TEST(InterruptCli, SecondBackupOfTheSameContainerRefusesWhileTheFirstRuns) {
  TempDir dir, source, logs;
  writeFileOrDie(source / "a", "data");
  Gate gate;  // outlives the engine, whose thread may still be in its reply
  FakeEngine fake;
  gate.open();
  serveBackup(fake, gate, source.path());
  const std::string fifo = logs / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t first = startBerthstow({"backup", "web", "--launch", "cat " + fifo},
                                     against(fake, dir.path()), logs / "first");
  // The launch line is printed before the command starts.
  for (int i = 0; i < 3000 && readFileOrDie(logs / "first").find("cat ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto before = listDir(dir.path());
  RunResult second = runBerthstow({"backup", "web"}, against(fake, dir.path()));
  EXPECT_EQ(second.status, 255);
  EXPECT_EQ(second.out,
            "Creating backup of web (nginx, 4f1c2a9b7d3e)\n"
            "another backup of \"web\" is running in this directory (it holds "
            ".nginx-web.lock); not starting a second one\n");
  EXPECT_EQ(listDir(dir.path()), before);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_EQ(waitBerthstow(first), 0) << readFileOrDie(logs / "first");
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"nginx-web.backup.files", "nginx-web.backup.json"}));
}

constexpr const char* kNewId = "9a8b7c6d5e4f30211203a4b5c6d7e8f90123456789abcdef0123456789abcdef";
const std::string kNewContainer = std::string("/v1.36/containers/") + kNewId;

// A restore whose description names a volume "data" and a bind mount of a
// source that does not exist yet, so that the restore makes both before
// the container.
class RestoreInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    bindSource = top.path() + "/missing/deeper/src";
    fake.on("GET", "/v1.36/images/app:1/json", reply("{}"));
    fake.on("GET", "/v1.36/volumes/data", reply(R"({"message":"no such volume"})", 404));
    fake.on("POST", "/v1.36/volumes/create", reply(R"({"Name":"data"})", 201));
    fake.on("POST", "/v1.36/containers/create",
            reply(R"({"Id":")" + std::string(kNewId) + R"(","Warnings":null})", 201));
    fake.on("DELETE", kNewContainer, reply("", 204));
    fake.on("DELETE", "/v1.36/volumes/data", reply("", 204));
    json mounts = {
        {{"Type", "volume"}, {"Name", "data"}, {"Source", volume.path()}, {"Destination", "/vol"}},
        {{"Type", "bind"}, {"Source", bindSource}, {"Destination", "/data"}}};
    inspected = reply(json{{"Id", kNewId}, {"Mounts", mounts}}.dump());
    json saved = {
        {{"Type", "volume"}, {"Name", "data"}, {"Source", "/old/_data"}, {"Destination", "/vol"}},
        {{"Type", "bind"}, {"Source", bindSource}, {"Destination", "/data"}}};
    const std::string description = json{
        {"Name", "/web"},
        {"Config", {{"Image", "app:1"}}},
        {"PortMap", json::object()},
        {"HostConfig", {{"Binds", {bindSource + ":/data"}}}},
        {"Mounts", saved}}.dump();
    writeFileOrDie(cwd / "web.tar",
                   tarMember({.name = "container.json", .mode = 0600, .data = description}) +
                       tarMember({.type = '5', .name = "/old/_data", .mode = 0755}) +
                       tarMember({.name = "/old/_data/f", .data = "contents"}) +
                       tarMember({.type = '5', .name = bindSource, .mode = 0755}) +
                       tarMember({.name = bindSource + "/g", .data = "more"}) + tarTrailer());
  }

  RunOptions options() {
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = cwd.path();
    return o;
  }

  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  Gate gate;  // outlives the engine, whose thread may still be in its reply
  FakeEngine fake;
  TempDir cwd, top, volume, logs;
  std::string bindSource;
  Reply inspected;
};

// A signal after the creation: no entry is written, and the container, the
// volume and the bind source's directories the restore made are removed
// again, each said.
TEST_F(RestoreInterrupt, SignalAfterTheCreationRemovesWhatTheRestoreMade) {
  fake.on("GET", kNewContainer + "/json", gate.holding(inspected));
  const pid_t pid = startBerthstow({"restore", "web.tar", "--start"}, options(), logs / "out");
  ASSERT_TRUE(gate.awaitReached());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  gate.open();
  EXPECT_EQ(waitBerthstow(pid), 255);
  EXPECT_EQ(readFileOrDie(logs / "out"),
            "Restoring Container: web\n"
            "Created Volume: data\n"
            "Created Directory: " +
                bindSource +
                "\n"
                "Created Container with ID: " +
                kNewId +
                "\n"
                "Old Mount (type volume) /old/_data -> /vol\n"
                "Old Mount (type bind) " +
                bindSource +
                " -> /data\n"
                "New Mount (type volume) " +
                volume.path() +
                " -> /vol\n"
                "New Mount (type bind) " +
                bindSource +
                " -> /data\n"
                "Removed Container: web\n"
                "Removed Volume: data\n"
                "Removed Directory: " +
                top.path() +
                "/missing\n"
                "interrupted by SIGTERM while restoring web.tar; removed what it had created\n");
  const auto calls = requested();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DELETE " + kNewContainer + "?v=1&force=1"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DELETE /v1.36/volumes/data"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "POST " + kNewContainer + "/start"), calls.end());
  EXPECT_FALSE(std::filesystem::exists(top.path() + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(volume / "f"));
}

// A signal before anything is made ends the restore with nothing to remove.
TEST_F(RestoreInterrupt, SignalBeforeTheCreationMakesNothing) {
  fake.on("GET", "/v1.36/images/app:1/json", gate.holding(reply("{}")));
  fake.on("GET", kNewContainer + "/json", inspected);
  const pid_t pid = startBerthstow({"restore", "web.tar"}, options(), logs / "out");
  ASSERT_TRUE(gate.awaitReached());
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  gate.open();
  EXPECT_EQ(waitBerthstow(pid), 255);
  EXPECT_EQ(readFileOrDie(logs / "out"),
            "Restoring Container: web\ninterrupted by SIGINT while restoring web.tar\n");
  // Only looks: nothing was asked to be made, nor anything after the image.
  const auto calls = requested();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "GET /v1.36/images/app:1/json");
  for (const auto& call : calls) EXPECT_TRUE(call.starts_with("GET ")) << call;
  EXPECT_FALSE(std::filesystem::exists(top.path() + "/missing"));
}

// The restore is on disk before it says it is done: a sync of each file
// system it wrote to comes after the last write of a restored file and
// before the last line.
TEST_F(RestoreInterrupt, SyncComesAfterTheLastWriteAndBeforeTheLastLine) {
  fake.on("GET", kNewContainer + "/json", inspected);
  fake.on("POST", kNewContainer + "/start", reply("", 204));
  const std::string trace = logs / "trace";
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--start"}}) {
    SCOPED_TRACE(extra.empty() ? "without --start" : "with --start");
    std::filesystem::remove_all(top.path() + "/missing");
    std::filesystem::remove(volume / "f");
    RunOptions o = options();
    // LeakSanitizer cannot run under a tracer; the leak check has runs of its own.
    o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    o.wrapper = {"strace",
                 "-f",
                 "-y",
                 "-qq",
                 "-o",
                 trace,
                 "-e",
                 "trace=write,pwrite64,writev,copy_file_range,sendfile,splice,syncfs,sync,fsync,"
                 "fdatasync"};
    std::vector<std::string> args = {"restore", "web.tar"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = runBerthstow(args, o);
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(trace);
    long lastData = -1, lastSync = -1, lastLine = -1, syncedTarget = -1;
    long n = 0;
    std::string syncs;  // for the message of a failure
    for (std::string line; std::getline(in, line); ++n) {
      const bool sync = line.find("syncfs(") != std::string::npos;
      if (sync) syncs += line + "\n";
      if (sync && (line.find(volume.path()) != std::string::npos ||
                   line.find(bindSource) != std::string::npos)) {
        syncedTarget = n;
      }
      if (sync) lastSync = n;
      if (!sync && (line.find(volume.path() + "/f>") != std::string::npos ||
                    line.find(bindSource + "/g>") != std::string::npos)) {
        lastData = n;
      }
      if (line.find("write(1<") != std::string::npos) lastLine = n;
    }
    EXPECT_GE(lastData, 0);
    EXPECT_GT(lastSync, lastData);
    EXPECT_GT(lastLine, lastSync);
    // The file system of the new mounts (one here for both).
    EXPECT_GE(syncedTarget, 0) << syncs;
    EXPECT_EQ(readFileOrDie(volume / "f"), "contents");
  }
}

}  // namespace
}  // namespace berthstow::testing
