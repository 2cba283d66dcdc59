// Runs ended at random moments by SIGINT, SIGTERM, SIGHUP and SIGKILL
// against the real daemon: an older backup stays as it was, the next run
// leaves no temporary file behind and succeeds, and what an interrupted run
// printed is in its output file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/docker.h"
#include "support/runner.h"

namespace berthstow::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What tells a file apart from any rewrite of it: a replacement has another
// inode, a write in place moves the change time.
std::string identity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

class VolumeGuard {
 public:
  explicit VolumeGuard(std::string name) : name_(std::move(name)) {}
  ~VolumeGuard() { docker({"volume", "rm", "-f", name_}); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A container whose volume holds about 150 MB: three large files and a
// few hundred small ones in directories.
void fillVolume(const std::string& volume) {
  Cmd fill = docker({"run", "--rm", "-v", volume + ":/d", kTestImage, "sh", "-c",
                     "for i in 1 2 3; do dd if=/dev/urandom of=/d/big$i bs=1M count=50 "
                     "2>/dev/null || exit 1; done; for d in 1 2 3; do mkdir /d/dir$d; "
                     "for i in $(seq 1 100); do echo $d$i > /d/dir$d/f$i; done; done"});
  ASSERT_EQ(fill.status, 0) << fill.err;
}

struct Round {
  int sig;
  double delay;  // seconds after the start
};

std::string signalText(int sig) { return std::string("SIG") + ::sigabbrev_np(sig); }

class InterruptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    requireDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    fillVolume(volume_.name());
    if (HasFatalFailure()) return;
    Cmd created = docker({"create", "--name", container_.name(), "-v", volume_.name() + ":/data",
                          kTestImage, "sleep", "3600"});
    ASSERT_EQ(created.status, 0) << created.err;
    const unsigned seed = std::random_device{}();
    std::printf("random seed %u\n", seed);
    random_.seed(seed);
  }

  RunOptions inDir(const std::string& cwd) {
    RunOptions o;
    o.cwd = cwd;
    o.isolate = false;
    return o;
  }

  // A complete run, timed.
  double timedRun(const std::vector<std::string>& args, const std::string& cwd) {
    const auto start = Clock::now();
    RunResult r = runBerthstow(args, inDir(cwd));
    EXPECT_EQ(r.status, 0) << r.out;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // A run sent `round.sig` after `round.delay`: its exit status, its output.
  std::pair<int, std::string> interruptedRun(const std::vector<std::string>& args,
                                             const std::string& cwd, const Round& round) {
    const std::string log = logs_ / "out";
    const pid_t pid = startBerthstow(args, inDir(cwd), log);
    std::this_thread::sleep_for(std::chrono::duration<double>(round.delay));
    ::kill(pid, round.sig);
    const int status = waitBerthstow(pid);
    return {status, readFileOrDie(log)};
  }

  Round randomRound(double longest) {
    std::uniform_int_distribution<int> which(0, 3);
    std::uniform_real_distribution<double> when(0, longest);
    return Round{kSignals[which(random_)], when(random_)};
  }

  // The end of an interrupted run: a signal it caught gives exit 255 and the
  // line that says so; SIGKILL ends it at once, and so does any signal that
  // comes before the process has set up its handlers. True when it was
  // killed.
  bool expectInterruptedEnd(const Round& round, int status, const std::string& out) {
    if (status == 128 + round.sig) {
      // Whole lines only: each is written out at once.
      EXPECT_TRUE(out.empty() || out.ends_with("\n")) << out;
      return true;
    }
    EXPECT_NE(round.sig, SIGKILL);
    EXPECT_EQ(status, 255) << out;
    auto printed = lines(out);
    EXPECT_FALSE(printed.empty());
    if (!printed.empty()) {
      EXPECT_TRUE(printed.back().starts_with("interrupted by " + signalText(round.sig) + " "))
          << out;
    }
    return false;
  }

  // The volume outlives the container that uses it, or its removal fails.
  VolumeGuard volume_{uniqueName("intr-vol")};
  ContainerGuard container_{uniqueName("intr")};
  TempDir logs_;
  std::mt19937 random_;
};

TEST_F(InterruptE2E, BackupsStoppedAtRandomMomentsKeepTheOlderBackupAndLeaveNothing) {
  struct Mode {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const std::string tag = testImageTag() + container_.name();
  const std::vector<Mode> modes = {
      {{"backup", "--tar", container_.name()}, {tag + ".tar"}},
      {{"backup", container_.name()}, {tag + ".backup.files", tag + ".backup.json"}},
  };
  constexpr int kRounds = 30;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.args.size() == 3 ? "archive mode" : "JSON mode");
    TempDir dir;
    const double full = timedRun(mode.args, dir.path());
    ASSERT_EQ(listDir(dir.path()), mode.outputs);
    auto identities = [&] {
      std::vector<std::string> ids;
      for (const auto& o : mode.outputs) ids.push_back(o + " " + identity(dir / o));
      return ids;
    };
    // The description, the mount source, three large files, three
    // directories of a hundred files each.
    const std::size_t entries = 1 + 1 + 3 + 3 + 300;
    auto verify = [&] {
      if (mode.args.size() == 3) {
        Cmd check = command({"tar", "-tf", dir / mode.outputs[0]});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(lines(check.out).size(), entries);
      } else {
        auto list = lines(readFileOrDie(dir / mode.outputs[0]));
        EXPECT_EQ(list.size(), entries);
        if (!list.empty()) {
          EXPECT_EQ(list.front(), mode.outputs[1]);
        }
      }
    };
    auto kept = identities();
    for (int i = 0; i < kRounds; ++i) {
      const Round round = randomRound(full * 1.2);
      SCOPED_TRACE(signalText(round.sig) + " after " + std::to_string(round.delay) + " s");
      const auto before = listDir(dir.path());
      auto [status, out] = interruptedRun(mode.args, dir.path(), round);
      if (status == 0) {
        // Done before the signal came: the new backup took the names.
        kept = identities();
        continue;
      }
      if (expectInterruptedEnd(round, status, out)) {
        // Killed: the older backup, or a new one that took the names just
        // before the kill, whole.
        if (identities() != kept) {
          verify();
          kept = identities();
        }
        continue;
      }
      EXPECT_EQ(identities(), kept);
      // A caught signal leaves no file of the run's own; what a killed run
      // left before goes once a run gets as far as its outputs.
      for (const auto& name : listDir(dir.path())) {
        EXPECT_NE(std::find(before.begin(), before.end(), name), before.end()) << name;
      }
    }
    timedRun(mode.args, dir.path());
    EXPECT_EQ(listDir(dir.path()), mode.outputs);
    verify();
  }
}

bool exists(const std::vector<std::string>& inspect) { return docker(inspect).status == 0; }

// The volume's tree as a listing of every path with its kind and size, and
// a digest of every regular file's contents.
std::string volumeTree(const std::string& volume) {
  Cmd listing = docker({"run", "--rm", "-v", volume + ":/d", kTestImage, "sh", "-c",
                        "cd /d && find . | sort | while read -r p; do "
                        "if [ -f \"$p\" ]; then echo \"$p $(md5sum < \"$p\")\"; "
                        "else echo \"$p\"; fi; done"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  return listing.out;
}

TEST_F(InterruptE2E, RestoresStoppedAtRandomMomentsLeaveNothingAndTheNextRestoreIsWhole) {
  TempDir dir;
  ASSERT_EQ(runBerthstow({"backup", "--tar", container_.name()}, inDir(dir.path())).status, 0);
  const std::string archive = testImageTag() + container_.name() + ".tar";
  const std::string tree = volumeTree(volume_.name());
  auto removeRestored = [&] {
    docker({"rm", "-f", "-v", container_.name()});
    docker({"volume", "rm", "-f", volume_.name()});
  };
  auto nothingLeft = [&] {
    EXPECT_FALSE(exists({"container", "inspect", container_.name()}));
    EXPECT_FALSE(exists({"volume", "inspect", volume_.name()}));
  };
  removeRestored();
  const std::vector<std::string> args = {"restore", archive};
  const double full = timedRun(args, dir.path());
  EXPECT_EQ(volumeTree(volume_.name()), tree);
  constexpr int kRounds = 50;
  bool killed = false;
  int retries = 0;
  for (int i = 0; i < kRounds; ++i) {
    // A killed run's requests may still be at work in the daemon: give them
    // time to end before their results are removed.
    if (killed) std::this_thread::sleep_for(std::chrono::seconds(1));
    removeRestored();
    const Round round = randomRound(full);
    SCOPED_TRACE(signalText(round.sig) + " after " + std::to_string(round.delay) + " s");
    auto [status, out] = interruptedRun(args, dir.path(), round);
    // A killed run's creation request may still be at work in the daemon
    // after the removal above: its container then takes the name or the
    // volume, and this run fails for it.
    const bool inUse = out.find("is already in use") != std::string::npos ||
                       out.find("already there") != std::string::npos;
    if (killed && status == 255 && inUse && retries++ < 10) {
      --i;
      continue;
    }
    killed = false;
    if (status == 0) continue;  // done before the signal came
    if (expectInterruptedEnd(round, status, out)) {
      killed = true;  // nothing could undo it
      continue;
    }
    // Everything printed before the signal is there, the last line after
    // (a signal during the first read of the archive comes before any).
    if (lines(out).size() > 1) {
      EXPECT_TRUE(out.starts_with("Restoring Container: ")) << out;
    }
    nothingLeft();
  }
  removeRestored();
  timedRun(args, dir.path());
  EXPECT_EQ(volumeTree(volume_.name()), tree);
  EXPECT_TRUE(exists({"container", "inspect", container_.name()}));
}

}  // namespace
}  // namespace berthstow::testing
