// Backups of real databases under a write load, held still by --pause or
// --stop: the container is removed with its volume and restored, the
// server starts, its own integrity check passes and every transaction
// committed before the backup began is there. Also: --all holds one
// container at a time, as the daemon's events show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

// Built by scripts/db-image.sh: PostgreSQL 15 and SQLite from Debian 12.
constexpr const char* kDbImage = "bstest-db:1";
constexpr int kRounds = 10;

enum class Db { postgres, sqlite };
enum class Hold { pause, stop, none };
enum class Mode { tar, launch };

struct DbSetup {
  Db db;
  Hold hold;
  Mode mode;
  std::string describe() const {
    return std::string(db == Db::postgres ? "postgres" : "sqlite") +
           (hold == Hold::pause  ? " --pause"
            : hold == Hold::stop ? " --stop"
                                 : " (no hold)") +
           (mode == Mode::tar ? " --tar" : " --launch tar");
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

RunResult berthstow(const std::string& cwd, const std::vector<std::string>& args) {
  RunOptions o;
  o.cwd = cwd;
  o.isolate = false;
  return runBerthstow(args, o);
}

// What one round found; empty texts mean the check passed.
struct Round {
  std::string backup, restore, start, integrity, committed;
  bool ok() const {
    return backup.empty() && restore.empty() && start.empty() && integrity.empty() &&
           committed.empty();
  }
};

// One database in a container of its own, backed up, removed and restored
// round after round; each round's load writes ids of its own range.
class Database {
 public:
  explicit Database(DbSetup setup)
      : setup_(setup), name_(uniqueName("db")), volume_(name_ + "-data") {}
  ~Database() {
    removeContainer(name_);
    docker({"volume", "rm", "-f", volume_});
  }

  std::string create() {
    const bool pg = setup_.db == Db::postgres;
    Cmd run = docker({"run", "-d", "--name", name_, "--stop-signal", "SIGINT", "-v",
                      volume_ + ":" + dataDir(), kDbImage, "bstest-db", pg ? "postgres" : "sleep"});
    if (run.status != 0) return "docker run: " + run.err;
    if (auto e = waitReady(); !e.empty()) return e;
    return sql("create table t(id bigint primary key, pad text)");
  }

  Round round(int n, const std::string& dir) {
    Round r;
    const long first = 10'000'000L * n;
    if (auto e = startLoad(first); !e.empty()) {
      r.backup = "load: " + e;
      return r;
    }
    // Every id up to the last line logged was committed before the backup
    // began: the load logs an id once its insert returned.
    long last = 0;
    for (int i = 0; i < 300 && last < first + 200; ++i) {
      last = lastLogged();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (last < first) {
      r.backup = "the load committed nothing";
      return r;
    }
    const std::string tag = "bstest-db-1-" + name_;
    std::vector<std::string> args = {"backup", name_};
    if (setup_.hold == Hold::pause) args.push_back("--pause");
    if (setup_.hold == Hold::stop) args.push_back("--stop");
    if (setup_.mode == Mode::tar) {
      args.push_back("--tar");
    } else {
      args.insert(args.end(), {"--launch", "tar -cf %tag.files.tar --no-recursion -T %list"});
    }
    RunResult b = berthstow(dir, args);
    if (b.status != 0) {
      r.backup = b.out + b.err;
      return r;
    }
    removeContainer(name_);
    docker({"volume", "rm", "-f", volume_});
    r.restore = restore(dir, tag);
    if (!r.restore.empty()) return r;
    r.start = waitReady();
    if (!r.start.empty()) return r;
    // Read while frozen, the data directory is what a power cut leaves: the
    // server recovers it from its log.
    if (setup_.db == Db::postgres && setup_.hold != Hold::stop &&
        log().find("automatic recovery in progress") == std::string::npos) {
      r.start = "no crash recovery in the server's log: " + log();
      return r;
    }
    r.integrity = integrity();
    if (!r.integrity.empty()) return r;
    Cmd count = query("select count(*) from t where id between " + std::to_string(first) + " and " +
                      std::to_string(last));
    if (count.status != 0 || count.out != std::to_string(last - first + 1) + "\n") {
      r.committed = "ids " + std::to_string(first) + ".." + std::to_string(last) +
                    " committed, found " + count.out + count.err;
    }
    return r;
  }

  // The server's log since the restored container started.
  std::string log() { return docker({"logs", name_}).err; }

 private:
  std::string dataDir() const {
    return setup_.db == Db::postgres ? "/var/lib/postgresql/data" : "/data";
  }

  Cmd exec(const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"exec", name_};
    args.insert(args.end(), argv.begin(), argv.end());
    return docker(args);
  }

  Cmd query(const std::string& statement) {
    if (setup_.db == Db::postgres) {
      return exec({"psql", "-h", "/tmp", "-U", "postgres", "-XqAtc", statement});
    }
    return exec({"sqlite3", "/data/db.sqlite", statement});
  }

  std::string sql(const std::string& statement) {
    Cmd c = query(setup_.db == Db::sqlite ? "pragma journal_mode=wal; " + statement : statement);
    return c.status == 0 ? "" : statement + ": " + c.out + c.err;
  }

  std::string waitReady() {
    if (setup_.db == Db::sqlite) {
      for (int i = 0; i < 100; ++i) {
        if (exec({"true"}).status == 0) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return "the container does not run";
    }
    for (int i = 0; i < 300; ++i) {
      if (exec({"pg_isready", "-h", "/tmp", "-q"}).status == 0) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the server did not start: " + log();
  }

  // One session of inserts, each committed on its own, each id logged once
  // its insert returned (the image's "load").
  std::string startLoad(long first) {
    Cmd c = docker({"exec", "-d", name_, "bstest-db", "load",
                    setup_.db == Db::postgres ? "postgres" : "sqlite", std::to_string(first)});
    return c.status == 0 ? "" : c.out + c.err;
  }

  long lastLogged() {
    Cmd c = exec({"cat", "/tmp/committed"});
    const auto all = lines(c.out);
    // The last line may be cut short by the buffer; the one before is whole.
    if (all.size() < 2) return 0;
    return std::atol(all[all.size() - 2].c_str());
  }

  std::string restore(const std::string& dir, const std::string& tag) {
    if (setup_.mode == Mode::tar) {
      RunResult r = berthstow(dir, {"restore", tag + ".tar", "--start"});
      return r.status == 0 ? "" : r.out + r.err;
    }
    RunResult r = berthstow(dir, {"restore", tag + ".backup.json"});
    if (r.status != 0) return r.out + r.err;
    Cmd x = command({"tar", "-xpf", dir + "/" + tag + ".files.tar", "-C", "/", "--numeric-owner",
                     "--exclude=" + tag + ".backup.json"});
    if (x.status != 0) return "tar -x: " + x.err;
    Cmd s = docker({"start", name_});
    return s.status == 0 ? "" : "docker start: " + s.err;
  }

  std::string integrity() {
    if (setup_.db == Db::postgres) {
      Cmd c = exec({"pg_amcheck", "-h", "/tmp", "-U", "postgres", "--all", "--install-missing"});
      return c.status == 0 ? "" : "pg_amcheck: " + c.out + c.err;
    }
    Cmd c = query("pragma integrity_check");
    return c.status == 0 && c.out == "ok\n" ? "" : "integrity_check: " + c.out + c.err;
  }

  DbSetup setup_;
  std::string name_;
  std::string volume_;
};

bool haveImage() { return docker({"image", "inspect", kDbImage}).status == 0; }

void requireDbImage() {
  if (otherEngine()) GTEST_SKIP() << "the database image is imported on the host daemon only";
  if (haveImage()) return;
  if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") {
    FAIL() << kDbImage << " missing (scripts/db-image.sh builds it)";
  }
  GTEST_SKIP() << kDbImage << " missing (scripts/db-image.sh builds it)";
}

// Runs every setup's rounds at once, one container each; what each round
// found, by setup.
std::vector<std::vector<Round>> runRounds(const std::vector<DbSetup>& setups, int rounds) {
  std::vector<std::vector<Round>> found(setups.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    workers.emplace_back([&, i] {
      Database db(setups[i]);
      TempDir dir;
      if (auto e = db.create(); !e.empty()) {
        Round failed;
        failed.backup = "create: " + e;
        found[i].push_back(failed);
        return;
      }
      for (int n = 1; n <= rounds; ++n) {
        found[i].push_back(db.round(n, dir.path()));
        if (!found[i].back().ok()) return;
      }
    });
  }
  for (auto& w : workers) w.join();
  return found;
}

TEST(ConsistentBackupE2E, HeldBackupsOfDatabasesUnderLoadRestoreWhole) {
  BERTHSTOW_REQUIRE_DAEMON();
  requireDbImage();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  std::vector<DbSetup> setups;
  for (Db db : {Db::postgres, Db::sqlite}) {
    for (Hold hold : {Hold::pause, Hold::stop}) {
      for (Mode mode : {Mode::tar, Mode::launch}) setups.push_back({db, hold, mode});
    }
  }
  const auto found = runRounds(setups, kRounds);
  for (std::size_t i = 0; i < setups.size(); ++i) {
    SCOPED_TRACE(setups[i].describe());
    ASSERT_FALSE(found[i].empty());
    const Round& last = found[i].back();
    EXPECT_EQ(last.backup, "");
    EXPECT_EQ(last.restore, "");
    EXPECT_EQ(last.start, "");
    EXPECT_EQ(last.integrity, "");
    EXPECT_EQ(last.committed, "");
    EXPECT_EQ(found[i].size(), static_cast<std::size_t>(kRounds)) << "rounds passed";
  }
}

// What the same load gives without a hold, for the README: measured, not
// asserted (BERTHSTOW_MEASURE_UNHELD=ROUNDS runs it).
TEST(ConsistentBackupE2E, UnheldBackupsMeasured) {
  const char* rounds = std::getenv("BERTHSTOW_MEASURE_UNHELD");
  if (!rounds) GTEST_SKIP() << "set BERTHSTOW_MEASURE_UNHELD=ROUNDS to measure";
  BERTHSTOW_REQUIRE_DAEMON();
  requireDbImage();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const int n = std::atoi(rounds);
  std::vector<DbSetup> setups;
  // Each round in a container of its own, so that a failed round does not
  // end the others.
  for (int i = 0; i < n; ++i) {
    for (Db db : {Db::postgres, Db::sqlite}) setups.push_back({db, Hold::none, Mode::tar});
  }
  const auto found = runRounds(setups, 1);
  std::map<std::string, std::map<std::string, int>> tally;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const Round& r = found[i].back();
    const std::string what = !r.backup.empty()      ? "backup failed"
                             : !r.restore.empty()   ? "restore failed"
                             : !r.start.empty()     ? "server did not start"
                             : !r.integrity.empty() ? "integrity check failed"
                             : !r.committed.empty() ? "committed ids missing"
                                                    : "good";
    tally[setups[i].db == Db::postgres ? "postgres" : "sqlite"][what]++;
    if (what != "good") std::cout << setups[i].describe() << ": " << what << "\n";
  }
  for (const auto& [db, counts] : tally) {
    for (const auto& [what, count] : counts)
      std::cout << db << " " << what << ": " << count << "\n";
  }
}

// `docker events` of the engine under test for the containers with a
// label, from `since` on, into a file. finish() makes one more event (a
// container created and removed) and returns what came up to it: the
// daemon sends events in order.
class EventWatch {
 public:
  EventWatch(const std::string& since, const std::string& label, std::string file)
      : label_(label), file_(std::move(file)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
      const std::string host = "unix://" + engineSocket();
      ::execlp("docker", "docker", "-H", host.c_str(), "events", "--since", since.c_str(),
               "--filter", ("label=" + label).c_str(), "--format",
               "{{.Action}} {{.Actor.Attributes.name}}", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~EventWatch() { stop(); }

  std::string finish() {
    const std::string marker = uniqueName("mark");
    docker({"create", "--name", marker, "-l", label_, kTestImage, "true"});
    removeContainer(marker);
    std::string seen;
    for (int i = 0; i < 300; ++i) {
      seen = readFileOrDie(file_);
      // Docker says destroy, Podman remove.
      if (seen.find("destroy " + marker) != std::string::npos ||
          seen.find("remove " + marker) != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop();
    std::string out;
    for (const std::string& line : lines(seen)) {
      if (line.find(marker) == std::string::npos) out += line + "\n";
    }
    return out;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string label_;
  std::string file_;
  pid_t pid_ = -1;
};

// The daemon's events for the test's containers while --all ran: each is
// held and resumed before the next one is held.
TEST(ConsistentBackupE2E, AllHoldsOneContainerAtATime) {
  BERTHSTOW_REQUIRE_DAEMON();
  const std::string label = "bstest.hold=" + uniqueName("all");
  std::vector<std::unique_ptr<ContainerGuard>> guards;
  for (int i = 0; i < 3; ++i) {
    guards.push_back(std::make_unique<ContainerGuard>(uniqueName("hold")));
    Cmd run = docker({"run", "-d", "--name", guards.back()->name(), "-l", label, "-v", "/data",
                      "--stop-timeout", "1", kTestImage, "sleep", "3600"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  struct Case {
    std::string flag;
    std::set<std::string> holds, resumes;
  };
  const std::vector<Case> cases = {{"--pause", {"pause"}, {"unpause"}},
                                   {"--stop", {"die"}, {"start"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const std::string since = std::to_string(::time(nullptr) - 1);
    TempDir dir;
    // Watched as they come: the daemon keeps only its last few hundred
    // events, which the other tests on a shared daemon soon push out.
    EventWatch watch(since, label, dir / "events");
    // Only the test's own containers: the daemon is shared.
    RunResult r =
        berthstow(dir.path(), {"backup", "--all", "--tar", c.flag, "--filter", "label=" + label});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Cmd events{watch.finish(), "", 0};
    std::set<std::string> held, everHeld;
    for (const std::string& e : lines(events.out)) {
      const std::string action = e.substr(0, e.find(' '));
      const std::string name = e.substr(e.find(' ') + 1);
      if (c.holds.count(action)) {
        EXPECT_TRUE(held.empty()) << name << " held while " << *held.begin() << " was\n"
                                  << events.out;
        held.insert(name);
        everHeld.insert(name);
      }
      if (c.resumes.count(action)) held.erase(name);
    }
    EXPECT_TRUE(held.empty()) << events.out;
    EXPECT_EQ(everHeld.size(), guards.size()) << events.out;
    for (const auto& g : guards) {
      Cmd state = docker({"inspect", "-f", "{{.State.Running}} {{.State.Paused}}", g->name()});
      EXPECT_EQ(state.out, "true false\n") << g->name();
    }
  }
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// SIGINT and SIGTERM at moments spread over a held backup (the walk, the
// archive's writing, the launched program): the container runs again
// afterwards, the run says what it interrupted and leaves no file of its
// own, and the older backup is as it was.
TEST(ConsistentBackupE2E, ASignalDuringAHeldBackupResumesTheContainer) {
  BERTHSTOW_REQUIRE_DAEMON();
  // The volume goes after the container, which the guards' order gives.
  const std::string name = uniqueName("sig");
  struct VolumeRemoval {
    std::string name;
    ~VolumeRemoval() { docker({"volume", "rm", "-f", name}); }
  } removeVolume{name + "-data"};
  ContainerGuard container(name);
  const std::string volume = removeVolume.name;
  Cmd run = docker({"run", "-d", "--name", container.name(), "--stop-timeout", "1", "-v",
                    volume + ":/data", kTestImage, "sh", "-c",
                    "for i in 1 2 3; do dd if=/dev/urandom of=/data/big$i bs=1M count=40 "
                    "2>/dev/null; done; for i in $(seq 1 300); do echo $i > /data/f$i; done; "
                    "touch /data/ready; exec sleep 3600"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (int i = 0; i < 300 && docker({"exec", container.name(), "test", "-e", "/data/ready"}).status;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string tag = testImageTag() + container.name();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {{"--tar", "--pause"}, {tag + ".tar"}},
      {{"--tar", "--stop"}, {tag + ".tar"}},
      // The launched program writes a file of its own, which a signal may
      // leave half written: it is the program's, not the run's.
      {{"--pause", "--launch", "tar -cf %tag.files.tar --no-recursion -T %list"},
       {tag + ".backup.files", tag + ".backup.json", tag + ".files.tar"}},
  };
  constexpr int kSignalRounds = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir, logs;
    std::vector<std::string> args = {"backup", container.name()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.cwd = dir.path();
    o.isolate = false;
    RunResult first = runBerthstow(args, o);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Timed with the files in the page cache, as the rounds read them.
    const auto started = std::chrono::steady_clock::now();
    RunResult second = runBerthstow(args, o);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    const double full =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(listDir(dir.path()), c.outputs);
    const std::string older = readFileOrDie(dir / c.outputs.front());
    int interrupted = 0;
    for (int i = 0; i < kSignalRounds; ++i) {
      const int sig = i % 2 ? SIGTERM : SIGINT;
      const double delay = full * (i + 0.5) / kSignalRounds;
      SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " after " +
                   std::to_string(delay) + " s");
      const pid_t pid = startBerthstow(args, o, logs / "out");
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(pid, sig);
      const int status = waitBerthstow(pid);
      const std::string out = readFileOrDie(logs / "out");
      Cmd state =
          docker({"inspect", "-f", "{{.State.Running}} {{.State.Paused}}", container.name()});
      EXPECT_EQ(state.out, "true false\n") << out;
      if (state.out != "true false\n") {
        docker({"unpause", container.name()});
        docker({"start", container.name()});
      }
      if (status == 0) continue;  // done before the signal came
      // A signal before the handlers are set ends the process at once,
      // before it printed or held anything.
      if (status == 128 + sig && out.empty()) continue;
      ++interrupted;
      EXPECT_EQ(status, 255) << out;
      const auto printed = lines(out);
      ASSERT_FALSE(printed.empty());
      EXPECT_EQ(printed.back().rfind(
                    std::string("interrupted by ") + (sig == SIGINT ? "SIGINT " : "SIGTERM "), 0),
                0u)
          << out;
      EXPECT_EQ(listDir(dir.path()), c.outputs) << out;
      // Replaced only by a complete backup, which printed its line.
      if (out.find("Created backup:") == std::string::npos) {
        EXPECT_EQ(readFileOrDie(dir / c.outputs.front()), older);
      }
    }
    std::cout << interrupted << " of " << kSignalRounds << " rounds interrupted\n";
  }
}

}  // namespace
}  // namespace berthstow::testing
