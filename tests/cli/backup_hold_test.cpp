// A container held still for its backup (paused, or stopped and started
// again) and the commands run inside it around the backup, against the
// scripted fake engine: every request in order, the exact lines, the exit
// status, and the container resumed whatever failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/docker.h"
#include "support/fake_engine.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using json = nlohmann::json;

// 64 hex digits, as the daemon writes a full ID. The tool prints only the first 12 of them, so the
// expected lines say 4f1c2a9b7d3e.
constexpr const char* kId = "4f1c2a9b7d3e5f60718293a4b5c6d7e8f90123456789abcdef0123456789abcd";
// The container is inspected by the name the user gave, /containers/web/json, but held, resumed
// and given its commands by its full ID. The expected request lists therefore mix both forms.
const std::string kContainer = std::string("/v1.36/containers/") + kId;

// Takes the body by value and moves it into the reply. The content type stays at the default of
// Reply; stream() below overrides it for exec output.
Reply reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply noContent() { return reply("", 204); }

// One frame of the daemon's multiplexed stream.
std::string frame(int stream, const std::string& payload) {
  // The header is eight bytes: the stream number (1 standard output, 2 standard error), three zero
  // bytes, and the payload's length with the high byte first. frame(2, "notice\n") has 7 bytes of
  // payload and so starts 02 00 00 00 00 00 00 07; a 40 KiB payload, 0xA000 bytes, ends its header
  // in 00 00 A0 00.
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

// The body is one or more frame() results joined together. An empty string stands for a command
// that wrote nothing.
Reply stream(std::string frames) {
  Reply r = reply(std::move(frames));
  r.contentType = "application/vnd.docker.raw-stream";
  return r;
}

// Keeps the order in which the fake got the requests and leaves any query string in the target, so
// a comparison with ElementsAre checks order, count and parameters at once.
std::vector<std::string> requestLines(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Looks at the name itself with lstat, so a dangling symbolic link counts as existing. Whatever
// makes lstat fail, not only a missing file, gives false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Builds what the daemon answers to an inspection. The name carries a leading "/", which the tool
// drops: "/web" with the image "app:1" gives the output name app-1-web.
json inspection(const std::string& name, const std::string& id, json state, json labels,
                json mounts) {
  return {{"Id", id},
          {"Name", name},
          {"State", std::move(state)},
          {"Config", {{"Image", "app:1"}, {"Labels", std::move(labels)}}},
          {"HostConfig", json::object()},
          {"Mounts", std::move(mounts)}};
}

// A paused container still reports Running as true, so both fields are needed to tell one that is
// moving from one that is already still.
const json kRunning = {{"Running", true}, {"Paused", false}};

class HoldCli : public ::testing::Test {
 protected:
  // All four verbs succeed unless a test says otherwise. Registering the same method and path
  // again replaces the earlier answer, which is how the tests below make a single verb fail or
  // send a signal.
  void SetUp() override {
    writeFileOrDie(data / "f", "contents");
    for (const char* verb : {"pause", "unpause", "stop", "start"}) {
      fake.on("POST", kContainer + "/" + verb, noContent());
    }
  }

  // One bind mount on the data directory, which holds the single file "f" from SetUp, so a backup
  // has something real to read and its members are known.
  json mounts() const {
    return json::array(
        {{{"Type", "bind"}, {"Source", data.path()}, {"Destination", "/data"}, {"RW", true}}});
  }
  // Can be called again within a test: the new inspection replaces the old one, so each case of a
  // table gets its own state and labels.
  void web(json state = kRunning, json labels = json::object()) {
    fake.on("GET", "/v1.36/containers/web/json",
            reply(inspection("/web", kId, std::move(state), std::move(labels), mounts()).dump()));
  }
  // An exec the fake runs: created, its output streamed, its exit code.
  void exec(const std::string& execId, const std::string& frames, int exitCode) {
    // Covers only the start of the exec and the question for its exit code afterwards. The request
    // that creates it and hands out execId has to be registered separately, through execIds() or a
    // handler of the test's own.
    fake.on("POST", "/v1.36/exec/" + execId + "/start", stream(frames));
    fake.on("GET", "/v1.36/exec/" + execId + "/json",
            reply(json{{"Running", false}, {"ExitCode", exitCode}}.dump()));
  }
  // The exec requests in turn get the IDs pre, post, ...
  void execIds(std::vector<std::string> ids) {
    // The handler is kept by the fake after this function has returned, so the counter lives on
    // the heap and is shared with it. It is atomic because the handler runs on the fake's thread.
    // One creation more than there are IDs makes at() throw instead of reading past the end.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    fake.on("POST", kContainer + "/exec", [ids, next](const Request&) {
      Reply r = reply(json{{"Id", ids.at((*next)++)}}.dump(), 201);
      return r;
    });
  }

  // Output names are relative to the working directory, so pointing it at cwd makes every file the
  // run leaves behind visible to the test.
  RunResult backup(std::vector<std::string> args) {
    args.insert(args.begin(), "backup");
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = cwd.path();
    return runBerthstow(args, o);
  }
  std::string inCwd(const std::string& name) const { return cwd / name; }

  // cwd takes the outputs and data is the mounted source. They are separate directories so that a
  // backup never reads its own output and an empty cwd proves that nothing was written.
  FakeEngine fake;
  TempDir cwd;
  TempDir data;
};

const std::string kCreating = "Creating backup of web (app:1, 4f1c2a9b7d3e)\n";
const std::string kPausing =
    "Pausing web while its files are read; should this run be killed, resume it with: docker "
    "unpause web\n";
const std::string kStopping =
    "Stopping web while its files are read; should this run be killed, start it again with: "
    "docker start web\n";
// Expected on standard error, unlike the lines above, which go to standard output. It appears only
// when a running container is read without being held.
const std::string kTorn =
    "Warning: web is running while its files are read, so the backup may hold a torn copy; "
    "--pause gives a consistent one\n";

// Runs one table of flags and labels through the same steps. The archive is not removed between
// cases, so from the second case on each run also replaces the backup the one before it made of
// the same container.
TEST_F(HoldCli, HoldsARunningContainerAsFlagsOrLabelsAskAndResumesIt) {
  struct Case {
    std::vector<std::string> args;
    json labels;
    std::string line;
    std::vector<std::string> verbs;  // what is posted to the container, in order
  };
  const std::vector<Case> cases = {
      {{"--tar", "--pause"}, json::object(), kPausing, {"pause", "unpause"}},
      {{"--tar", "-p"}, json::object(), kPausing, {"pause", "unpause"}},
      {{"--tar", "--stop"}, json::object(), kStopping, {"stop", "start"}},
      {{"--tar"}, {{"berthstow.backup.pause", "true"}}, kPausing, {"pause", "unpause"}},
      {{"--tar"}, {{"berthstow.backup.stop", "true"}}, kStopping, {"stop", "start"}},
      // The command line applies to every container, whatever its labels say.
      {{"--tar", "--pause"}, {{"berthstow.backup.stop", "true"}}, kPausing, {"pause", "unpause"}},
      // Only "true" asks.
      {{"--tar"}, {{"berthstow.backup.pause", "yes"}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.labels.dump());
    web(kRunning, c.labels);
    // Without this the list would still hold the requests of the cases before, and the exact
    // comparison at the end of the loop would fail.
    fake.clearRequests();
    std::vector<std::string> args = c.args;
    args.push_back("web");
    RunResult r = backup(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kCreating + c.line + "Created backup: app-1-web.tar\n");
    // An empty line in the case means no hold, and then the torn copy warning must be there; with
    // a hold, standard error must stay empty.
    EXPECT_EQ(r.err, c.line.empty() ? kTorn : "");
    std::vector<std::string> expected = {"GET /v1.36/containers/web/json"};
    // For --stop this gives the inspection, then POST .../stop, then POST .../start. The
    // comparison is exact, so a second resume or a stray request fails the test too.
    for (const auto& verb : c.verbs) expected.push_back("POST " + kContainer + "/" + verb);
    EXPECT_THAT(requestLines(fake.requests()), ElementsAreArray(expected));
  }
}

TEST_F(HoldCli, AContainerThatIsStillAlreadyIsNeitherHeldNorWarnedAbout) {
  // The first container is stopped, the second was paused before the backup began.
  const std::vector<json> states = {{{"Running", false}, {"Paused", false}},
                                    {{"Running", true}, {"Paused", true}}};
  for (const json& state : states) {
    for (const char* flag : {"--pause", "--stop"}) {
      SCOPED_TRACE(state.dump() + " " + flag);
      web(state);
      fake.clearRequests();
      RunResult r = backup({"--tar", flag, "web"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, kCreating + "Created backup: app-1-web.tar\n");
      EXPECT_EQ(r.err, "");
      // The inspection is the only request. In particular a container somebody else paused is not
      // unpaused at the end, since this run did not pause it.
      EXPECT_THAT(requestLines(fake.requests()), ElementsAre("GET /v1.36/containers/web/json"));
    }
  }
}

TEST_F(HoldCli, WithLaunchTheContainerIsResumedOnlyAfterTheProgramExited) {
  web();
  // Written by the handler on the fake's thread and read by the test's thread, hence atomic. It
  // records whether the marker existed at the very moment the unpause arrived, which the list of
  // requests alone could not show.
  std::atomic<bool> launchedBeforeUnpause{false};
  const std::string marker = inCwd("launched");
  fake.on("POST", kContainer + "/unpause", [&](const Request&) {
    launchedBeforeUnpause = exists(marker);
    return noContent();
  });
  // The program runs in the directory the backup was started in, so "touch launched" creates
  // exactly the file the handler looks for.
  RunResult r = backup({"--pause", "--launch", "touch launched", "web"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, kCreating + kPausing +
                       "Created backup: app-1-web.backup.json\n"
                       "Launching external command and waiting for it to finish:\n"
                       "touch launched\n");
  EXPECT_TRUE(launchedBeforeUnpause);

  // A launched program that fails still has the container resumed.
  fake.clearRequests();
  // The program "false" exits with 1. The tool prints that status but ends with its own, 255.
  r = backup({"--pause", "--launch", "false", "web"});
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.out, ::testing::EndsWith("false\nexit status 1\n"));
  EXPECT_THAT(requestLines(fake.requests()),
              ElementsAre("GET /v1.36/containers/web/json", "POST " + kContainer + "/pause",
                          "POST " + kContainer + "/unpause"));
}

// The launched program signals the tool itself, so the signal is known to
// come while the tool waits for it.
TEST_F(HoldCli, ASignalDuringLaunchEndsTheProgramAndResumesTheContainer) {
  web();
  for (const char* sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    // $PPID is the tool, the parent of the launched shell. The sleep keeps the program alive well
    // after the signal, so the run can only end early if the tool stops waiting and ends the
    // program.
    writeFileOrDie(inCwd("stop-me"), std::string("kill -") + sig + " $PPID\nsleep 60\n");
    fake.clearRequests();
    RunResult r = backup({"--pause", "--launch", "sh stop-me", "web"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kCreating + kPausing +
                         "Created backup: app-1-web.backup.json\n"
                         "Launching external command and waiting for it to finish:\n"
                         "sh stop-me\n"
                         "interrupted by SIG" +
                         sig + " while waiting for sh\n");
    EXPECT_THAT(requestLines(fake.requests()),
                ElementsAre("GET /v1.36/containers/web/json", "POST " + kContainer + "/pause",
                            "POST " + kContainer + "/unpause"));
    // The file list was complete before the program started; nothing else
    // of the run's own is left.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cwd.path())) {
      names.push_back(e.path().filename());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("app-1-web.backup.files", "app-1-web.backup.json", "stop-me"));
  }
}

// The signal comes while the daemon holds the container: the fake sends it
// before it answers the pause or the stop.
TEST_F(HoldCli, ASignalWhileHeldEndsTheBackupResumesTheContainerAndKeepsTheOlderBackup) {
  // outputs lists what a complete backup leaves in the directory. It has to be in sorted order,
  // because it is compared as a whole with the sorted listing.
  struct Case {
    std::vector<std::string> args;
    int sig;
    std::string hold, resume, line, last;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {{"--tar", "--pause"},
       SIGTERM,
       "pause",
       "unpause",
       kPausing,
       "interrupted by SIGTERM before writing app-1-web.tar",
       {"app-1-web.tar"}},
      {{"--stop"},
       SIGINT,
       "stop",
       "start",
       kStopping,
       "interrupted by SIGINT before writing app-1-web.backup.json",
       {"app-1-web.backup.files", "app-1-web.backup.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    // Each case gets an empty directory, since its listing is compared exactly. The log goes into
    // a second one so that it does not appear in that listing.
    TempDir dir, logs;
    web();
    RunOptions o;
    o.socket = fake.socketPath();
    o.cwd = dir.path();
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("web");
    // The first run is not disturbed: the hold verb still has its plain answer. It leaves the
    // older backup that the interrupted run must not touch.
    ASSERT_EQ(runBerthstow(args, o).status, 0);
    std::vector<std::string> older;
    for (const auto& name : c.outputs) older.push_back(readFileOrDie(dir / name));

    // The handler may be called before startBerthstow() has returned and the process ID is stored.
    // It waits for a value other than 0, because kill() with 0 would signal the test's own process
    // group.
    std::atomic<pid_t> pid{0};
    fake.on("POST", kContainer + "/" + c.hold, [&](const Request&) {
      while (pid == 0) std::this_thread::yield();
      ::kill(pid, c.sig);
      return noContent();
    });
    fake.clearRequests();
    // Starts the tool without waiting for it, since the handler needs the process ID while the
    // tool is still running.
    pid = startBerthstow(args, o, logs / "out");
    EXPECT_EQ(waitBerthstow(pid), 255);
    EXPECT_EQ(readFileOrDie(logs / "out"), kCreating + c.line + c.last + "\n");
    // The resume is sent although the run was interrupted; without it the container would stay
    // paused or stopped after the tool is gone.
    EXPECT_THAT(requestLines(fake.requests()),
                ElementsAre("GET /v1.36/containers/web/json", "POST " + kContainer + "/" + c.hold,
                            "POST " + kContainer + "/" + c.resume));
    std::vector<std::string> names, now;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.outputs) << "no file of the interrupted run is left";
    for (const auto& name : c.outputs) now.push_back(readFileOrDie(dir / name));
    // Compares contents, not just names: the interrupted run wrote nothing into the older files.
    EXPECT_EQ(now, older);
    // The handler refers to pid and c, which end with this round of the loop, so the plain answer
    // is put back before they do. It also lets the next case make its first backup undisturbed.
    fake.on("POST", kContainer + "/" + c.hold, noContent());
  }
}

TEST_F(HoldCli, PauseAndStopTogetherAreRefusedBeforeAnyRequest) {
  web();
  // Two flags that contradict each other can be seen in the arguments alone, so neither the
  // Creating line nor any request comes before the refusal.
  RunResult r = backup({"--pause", "--stop", "web"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "--pause and --stop cannot be used together: a container is either paused or stopped "
            "for its backup\n");
  EXPECT_TRUE(fake.requests().empty());

  // Labels are known only once the container has been inspected, so here the Creating line comes
  // first. The refusal still comes before any archive is written.
  web(kRunning, {{"berthstow.backup.pause", "true"}, {"berthstow.backup.stop", "true"}});
  r = backup({"--tar", "web"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, kCreating +
                       "container web has both berthstow.backup.pause=true and "
                       "berthstow.backup.stop=true; it can be held only one way\n");
  EXPECT_FALSE(exists(inCwd("app-1-web.tar")));
}

TEST_F(HoldCli, ARefusedHoldFailsBeforeAnyFileIsRead) {
  web();
  // The tool quotes the message field of the daemon's JSON error after "Error response from
  // daemon: ".
  fake.on("POST", kContainer + "/pause",
          reply(R"({"message":"cannot pause container: freezer not supported"})", 500));
  // --verbose makes the tool name each file it adds, so the exact comparison below would show a
  // file read in spite of the refusal.
  RunResult r = backup({"--tar", "--pause", "--verbose", "web"});
  EXPECT_EQ(r.status, 255);
  // No "Adding" line: nothing was read.
  EXPECT_EQ(r.out, kCreating + kPausing +
                       "cannot pause web for its backup: Error response from daemon: cannot "
                       "pause container: freezer not supported\n");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  // No unpause follows: a pause the daemon refused leaves nothing to resume.
  EXPECT_THAT(requestLines(fake.requests()),
              ElementsAre("GET /v1.36/containers/web/json", "POST " + kContainer + "/pause"));
}

TEST_F(HoldCli, AFailedResumeIsReportedAndTheCompleteArchiveKept) {
  web();
  // Only the resume fails. The files have been read by then, so the archive is complete and kept,
  // but the status is 255 because the container is left paused.
  fake.on("POST", kContainer + "/unpause", reply(R"({"message":"daemon is shutting down"})", 500));
  RunResult r = backup({"--tar", "--pause", "web"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, kCreating + kPausing +
                       "Created backup: app-1-web.tar\n"
                       "cannot unpause web again: Error response from daemon: daemon is shutting "
                       "down; it stays paused until: docker unpause web\n");
  // Read with the system's tar, to prove the archive whole without relying on the tool's own
  // reader. The description comes first, then the mounted directory and its file under their paths
  // on the host.
  Cmd list = command({"tar", "-tf", inCwd("app-1-web.tar")});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "container.json\n" + data.path() + "\n" + data.path() + "/f\n");

  // A backup that fails and a resume that fails: both are said.
  fake.on("POST", kContainer + "/start", reply(R"({"message":"no space left"})", 500));
  // The mount's source does not exist, so the backup fails after the container has been stopped.
  fake.on("GET", "/v1.36/containers/web/json",
          reply(inspection("/web", kId, kRunning, json::object(),
                           json::array({{{"Source", data / "gone"}, {"Destination", "/d"}}}))
                    .dump()));
  fake.clearRequests();
  r = backup({"--tar", "--stop", "web"});
  EXPECT_EQ(r.status, 255);
  // The backup's own error comes first and the failed start second, with the command that repairs
  // it, so neither hides the other.
  EXPECT_EQ(r.out, kCreating + kStopping + "lstat " + (data / "gone") +
                       ": No such file or directory\n"
                       "cannot start web again: Error response from daemon: no space left; it "
                       "stays stopped until: docker start web\n");
  EXPECT_THAT(requestLines(fake.requests()),
              ElementsAre("GET /v1.36/containers/web/json", "POST " + kContainer + "/stop",
                          "POST " + kContainer + "/start"));
}

TEST_F(HoldCli, AllHoldsOneContainerAtATime) {
  // IDs of 64 equal digits, whose containers are named c1 and c2 after the first digit. Different
  // names give their archives different file names.
  const std::string id1(64, '1'), id2(64, '2');
  for (const auto& id : {id1, id2}) {
    fake.on(
        "GET", "/v1.36/containers/" + id + "/json",
        reply(inspection("/c" + id.substr(0, 1), id, kRunning, json::object(), mounts()).dump()));
    for (const char* verb : {"pause", "unpause"}) {
      fake.on("POST", "/v1.36/containers/" + id + "/" + verb, noContent());
    }
  }
  // Registered without a query, yet it answers the request for ?limit=0 expected below: the fake
  // matches on the path alone.
  fake.on("GET", "/v1.36/containers/json",
          reply(json::array({{{"Id", id1}}, {{"Id", id2}}}).dump()));
  RunResult r = backup({"--all", "--tar", "--pause"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string c1 = "/v1.36/containers/" + id1, c2 = "/v1.36/containers/" + id2;
  // The first container's unpause comes before the second is even inspected, so no more than one
  // is held at a time and the second's description is fresh when its turn comes.
  EXPECT_THAT(requestLines(fake.requests()),
              ElementsAre("GET /v1.36/containers/json?limit=0", "GET " + c1 + "/json",
                          "POST " + c1 + "/pause", "POST " + c1 + "/unpause", "GET " + c2 + "/json",
                          "POST " + c2 + "/pause", "POST " + c2 + "/unpause"));
}

TEST_F(HoldCli, VerboseSaysHowLongTheContainerWasHeld) {
  web();
  RunResult r = backup({"--tar", "--pause", "-v", "web"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The time differs from run to run, so only its form is checked: milliseconds with three
  // decimals. The pattern must match the whole output, and the leading ".*" takes in the earlier
  // lines, the Adding lines among them.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(".*Created backup: app-1-web.tar\n"
                                             "Held web for [0-9]+\\.[0-9]{3} ms\n"));
}

// Asks for a command on each side of the hold and for the hold itself, so the tests can check the
// order of all three.
const json kExecLabels = {{"berthstow.backup.exec-pre", "pg_dump -f /backup/db.sql"},
                          {"berthstow.backup.exec-post", "rm /backup/db.sql"},
                          {"berthstow.backup.pause", "true"}};

TEST_F(HoldCli, ExecCommandsRunBeforeTheHoldAndAfterTheResume) {
  web(kRunning, kExecLabels);
  // The first creation gets "pre" and the second "post", so the paths of the later requests show
  // which command each belongs to.
  execIds({"pre", "post"});
  exec("pre", frame(1, "dumped 3 tables\n") + frame(2, "notice\n"), 0);
  exec("post", "", 0);
  RunResult r = backup({"--tar", "web"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Each line a command prints is given the container's name as a prefix and stays on the stream
  // it came from: frame 1 ends up here, frame 2 on standard error.
  EXPECT_EQ(r.out, kCreating +
                       "Running berthstow.backup.exec-pre in web: pg_dump -f /backup/db.sql\n"
                       "web: dumped 3 tables\n" +
                       kPausing +
                       "Created backup: app-1-web.tar\n"
                       "Running berthstow.backup.exec-post in web: rm /backup/db.sql\n");
  EXPECT_EQ(r.err, "web: notice\n");
  const auto requests = fake.requests();
  EXPECT_THAT(requestLines(requests),
              ElementsAre("GET /v1.36/containers/web/json", "POST " + kContainer + "/exec",
                          "POST /v1.36/exec/pre/start", "GET /v1.36/exec/pre/json",
                          "POST " + kContainer + "/pause", "POST " + kContainer + "/unpause",
                          "POST " + kContainer + "/exec", "POST /v1.36/exec/post/start",
                          "GET /v1.36/exec/post/json"));
  // The label is split into words and sent as an argument list, with no shell added around it.
  // Parsed JSON is compared so that the order of the keys does not matter, and the extra
  // parentheses keep the macro from splitting at the commas inside the braces.
  EXPECT_EQ(json::parse(requests.at(1).body), (json{{"AttachStdin", false},
                                                    {"AttachStdout", true},
                                                    {"AttachStderr", true},
                                                    {"Tty", false},
                                                    {"Cmd", {"pg_dump", "-f", "/backup/db.sql"}}}));
  EXPECT_EQ(json::parse(requests.at(2).body), (json{{"Detach", false}, {"Tty", false}}));
}

TEST_F(HoldCli, ExecFailures) {
  const std::string runPre =
      "Running berthstow.backup.exec-pre in web: pg_dump -f /backup/db.sql\n";
  const std::string runPost = "Running berthstow.backup.exec-post in web: rm /backup/db.sql\n";
  // Ends in a carriage return and a line feed. The expected output keeps both, so the tool must
  // cut lines at the line feed only and pass the rest through.
  const std::string notFound =
      "OCI runtime exec failed: exec failed: unable to start container process: exec: "
      "\"pg_dump\": executable file not found in $PATH: unknown\r\n";
  // preCreate answers the creation of the first exec; when it is an error, preFrames and preCode
  // are never asked for. held means both that the container was paused and that an archive was
  // written.
  struct Case {
    std::string what;
    Reply preCreate;
    std::string preFrames;
    int preCode, postCode;
    std::string out;
    bool held;
  };
  // A failed pre command means no hold and no archive, but the post command still runs to clean
  // up. The errors are printed after it, the pre command's first: with exit codes 1 and 2 both
  // lines appear, in that order.
  const std::vector<Case> cases = {
      {"pre exits non-zero", reply(R"({"Id":"pre"})", 201), frame(1, "no space\n"), 3, 0,
       kCreating + runPre + "web: no space\n" + runPost +
           "berthstow.backup.exec-pre in web: exit status 3\n",
       false},
      {"pre not found", reply(R"({"Id":"pre"})", 201), frame(1, notFound), 126, 0,
       kCreating + runPre + "web: " + notFound + runPost +
           "berthstow.backup.exec-pre in web: exit status 126\n",
       false},
      {"pre cannot run", reply(R"({"message":"Container 4f1c is not running"})", 409), "", 0, 0,
       kCreating + runPre + runPost +
           "berthstow.backup.exec-pre in web: Error response from daemon: Container 4f1c is "
           "not running\n",
       false},
      {"post exits non-zero", reply(R"({"Id":"pre"})", 201), "", 0, 2,
       kCreating + runPre + kPausing + "Created backup: app-1-web.tar\n" + runPost +
           "berthstow.backup.exec-post in web: exit status 2\n",
       true},
      {"pre and post fail", reply(R"({"Id":"pre"})", 201), "", 1, 2,
       kCreating + runPre + runPost +
           "berthstow.backup.exec-pre in web: exit status 1\n"
           "berthstow.backup.exec-post in web: exit status 2\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web(kRunning, kExecLabels);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Captures the case by value, because the fake may keep the handler longer than the loop keeps
    // its reference. The counter is new for each case, so the first creation is always the pre
    // command's.
    fake.on("POST", kContainer + "/exec", [c, calls](const Request&) {
      return (*calls)++ == 0 ? c.preCreate : reply(R"({"Id":"post"})", 201);
    });
    exec("pre", c.preFrames, c.preCode);
    exec("post", "", c.postCode);
    fake.clearRequests();
    // The case where only the post command fails leaves an archive, which would make the check for
    // the next one wrong. Removing a file that is not there is no error.
    std::filesystem::remove(inCwd("app-1-web.tar"));
    RunResult r = backup({"--tar", "web"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(exists(inCwd("app-1-web.tar")), c.held);
    const auto lines = requestLines(fake.requests());
    const auto count = [&](const std::string& verb) {
      return std::count(lines.begin(), lines.end(), "POST " + kContainer + "/" + verb);
    };
    EXPECT_EQ(count("pause"), c.held ? 1 : 0);
    // Ties the two counts together: a container that was never paused is not unpaused, and one
    // that was is resumed exactly once.
    EXPECT_EQ(count("unpause"), count("pause"));
    EXPECT_EQ(lines.back(), "GET /v1.36/exec/post/json") << "the post command runs last";
  }
}

// The fake keeps the command's stream open after it sent the signal, as a
// command that runs on would: the wait ends all the same, the container is
// never held, and the post command is not started.
TEST_F(HoldCli, ASignalWhileTheCommandRunsEndsTheWait) {
  web(kRunning, kExecLabels);
  // An ID for "post" is on hand although it must not be used. Starting the post command would
  // print its Running line and break the exact output below.
  execIds({"pre", "post"});
  // Shared with the fake's thread, which may look at them after the test
  // body has ended.
  auto pid = std::make_shared<std::atomic<pid_t>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  fake.on("POST", "/v1.36/exec/pre/start", [pid, done](const Request&) {
    while (*pid == 0) std::this_thread::yield();
    ::kill(*pid, SIGTERM);
    while (!*done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stream("");
  });
  TempDir logs;
  RunOptions o;
  o.socket = fake.socketPath();
  o.cwd = cwd.path();
  *pid = startBerthstow({"backup", "--tar", "web"}, o, logs / "out");
  // Returns while the handler is still holding the stream open, since done is set only afterwards.
  // If the tool waited for the stream to end, the test would hang here.
  const int status = waitBerthstow(*pid);
  *done = true;
  EXPECT_EQ(status, 255);
  EXPECT_EQ(readFileOrDie(logs / "out"),
            kCreating +
                "Running berthstow.backup.exec-pre in web: pg_dump -f /backup/db.sql\n"
                "berthstow.backup.exec-pre in web: interrupted by SIGTERM while the command ran\n");
  // The signal came before the hold and before any file was read, so not even a temporary file may
  // be left. The log lies in a directory of its own for this reason.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(HoldCli, ExecOutputKeepsLongLinesAndBinaryBytes) {
  web(kRunning, {{"berthstow.backup.exec-pre", "dump"}});
  execIds({"pre"});
  const std::string longLine(100 * 1024, 'x');
  // The length is given because the string holds a zero byte, at which a plain C string would end
  // after "a".
  std::string binary = std::string("a\0b\xff\x01", 5);
  // The long line comes in frames of 40 KiB, as a pipe would deliver it;
  // the last line has no line feed.
  std::string frames;
  // 100 KiB come as frames of 40, 40 and 20 KiB; substr() shortens the last one by itself.
  for (std::size_t at = 0; at < longLine.size(); at += 40 * 1024) {
    frames += frame(1, longLine.substr(at, 40 * 1024));
  }
  // The leading line feed ends the long line, so that line arrives in four frames and must still
  // get only one prefix.
  frames += frame(1, "\n" + binary + "\nlast");
  // The line "e2" is cut between two frames: "e" ends this one and "2" starts the next. It has to
  // come out as one line.
  frames += frame(2, "e1\ne");
  frames += frame(2, "2\n");
  exec("pre", frames, 0);
  RunResult r = backup({"--tar", "web"});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 300);
  // The unfinished "last" is printed too, and is given a line feed so that the next line of the
  // tool starts on its own.
  EXPECT_EQ(r.out, kCreating + "Running berthstow.backup.exec-pre in web: dump\nweb: " + longLine +
                       "\nweb: " + binary + "\nweb: last\nCreated backup: app-1-web.tar\n");
  EXPECT_EQ(r.err, "web: e1\nweb: e2\n" + kTorn);
}

}  // namespace
}  // namespace berthstow::testing
