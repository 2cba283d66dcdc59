// Runs the built binary and captures what it prints. With a fake engine the
// run goes into a private mount namespace in which the fake socket covers
// /var/run/docker.sock, so the binary talks to it unchanged (needs root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace berthstow::testing {

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; 128 + signal number when killed by one
};

struct RunOptions {
  // Socket to bind over /var/run/docker.sock; empty leaves no socket there
  // at all (a daemon that is not running).
  std::string socket;
  // Working directory of the run; empty keeps the test's own.
  std::string cwd;
  // Extra environment entries, "NAME=value".
  std::vector<std::string> env;
  // When false the binary runs against the real-engine tests' engine:
  // directly for the host's daemon, else in a private mount namespace with
  // that engine's socket bound over /var/run/docker.sock (see
  // engineSocket() in support/docker.h).
  bool isolate = true;
  // When set, the binary may run on this many CPUs only (the first ones the
  // test may use), as on a machine with that many cores.
  unsigned cpus = 0;
  // When set, the binary's standard output is this file (opened for
  // writing, created and truncated; a terminal's device works too) instead
  // of the pipe that fills RunResult::out.
  std::string stdoutPath;
  // When set (with isolate), a file system of this size ("256k") covers
  // /var/tmp for the run, as a nearly full disk there would.
  std::string varTmpSize;
  // A program that runs the binary, put before it on the command line
  // (for example {"strace", "-f", "-o", FILE}).
  std::vector<std::string> wrapper;
};

RunResult runBerthstow(const std::vector<std::string>& args, const RunOptions& options);
// The same in cwd against the real-engine tests' engine (isolate off).
RunResult runBerthstowOnEngine(const std::string& cwd, const std::vector<std::string>& args);

// Starts the binary without waiting for it, both its streams going to the
// file at outPath as a shell's redirection would send them, and returns its
// process ID (the same process once an isolating wrapper has exec'd it).
pid_t startBerthstow(const std::vector<std::string>& args, const RunOptions& options,
                     const std::string& outPath);
// Waits for a started run: its exit status, 128 + signal number when a
// signal killed it.
int waitBerthstow(pid_t pid);

// The line that ends a restore which failed after it had created the
// container `name`, without a signal.
std::string incompleteRestoreLine(const std::string& name);

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFileOrDie(const std::string& path);
// The names in a directory, in ascending byte order.
std::vector<std::string> listDir(const std::string& dir);
void writeFileOrDie(const std::string& path, const std::string& data);

}  // namespace berthstow::testing
