// Runs a program with posix_spawn: no shell, and no copy of the parent's
// memory or stdio buffers that could be flushed twice.
#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/interrupt.h"
#include "base/text.h"

extern char** environ;

namespace berthstow::proc {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Only absolute directories of PATH are searched: an empty or relative
// element would run a program from wherever the tool happens to be (the
// backup directory), which nobody means by it. An unset PATH has no
// directories at all.
Result<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (env) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail("exec: " + quote(name) + ": executable file not found in $PATH");
}

std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  return asciiLower(text ? text : "signal " + std::to_string(sig));
}

// Owns the spawn attributes so that every way out destroys them. A step of
// the set-up that fails leaves its error in `error`, and the program is then
// not started.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  int error = 0;

  SpawnSetup() {
    haveActions = step(posix_spawn_file_actions_init(&actions));
    haveAttr = step(posix_spawnattr_init(&attr));
    if (!haveActions || !haveAttr) return;
    step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_adddup2(&actions, 1, 2));
    // The child starts with no blocked and no ignored signals, whatever
    // this process has set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &all));
    // A group of its own, so that ending it on a signal ends what it
    // started too.
    step(posix_spawnattr_setpgroup(&attr, 0));
    step(posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  }
  ~SpawnSetup() {
    if (haveAttr) posix_spawnattr_destroy(&attr);
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

 private:
  bool step(int rc) {
    if (rc != 0 && error == 0) error = rc;
    return rc == 0;
  }
};

Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("wait: unexpected status " + std::to_string(status));
}

Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
  }
  return status;
}

// A descriptor that becomes readable when the child exits; -1 where the
// kernel has none, and the wait then looks every 50 ms.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until the child exits (true) or the time is up, or, when
// `wakeOnSignal`, a signal to this process has arrived (false).
bool waitExit(pid_t pid, int pidfd, int timeoutMs, bool wakeOnSignal) {
  using Clock = std::chrono::steady_clock;
  const int wake = wakeOnSignal ? interrupt::wakeFd() : -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (exited(pid)) return true;
    if (wakeOnSignal && interrupt::requested()) return false;
    int slice = pidfd >= 0 ? -1 : 50;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (slice < 0 || slice > left) slice = static_cast<int>(left);
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, slice);
  }
}

// A program that SIGTERM does not end within this time gets SIGKILL.
constexpr int kTermGraceMs = 10'000;

// Ends the child's group after a signal to this process: SIGTERM, and
// SIGKILL if it is still there after the grace time; then reaps it.
void endChild(pid_t pid, int pidfd) {
  ::kill(-pid, SIGTERM);
  if (!waitExit(pid, pidfd, kTermGraceMs, false)) ::kill(-pid, SIGKILL);
  (void)reap(pid);
}

// A signal to this process (SIGINT, SIGTERM, SIGHUP) wakes the wait: the
// program is ended and the run fails with the signal's error.
Status waitFor(pid_t pid, const std::string& name) {
  OwnedFd pidfd(openPidfd(pid));
  if (!waitExit(pid, pidfd.get(), -1, true)) {
    endChild(pid, pidfd.get());
    return unexpected(interrupt::error("while waiting for " + name));
  }
  auto status = reap(pid);
  if (!status) return unexpected(status.error());
  return exitStatus(*status);
}

}  // namespace

Status run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  auto program = findProgram(argv[0]);
  if (!program) return unexpected(program.error());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (auto st = interrupt::check("before starting " + argv[0]); !st) return st;
  SpawnSetup setup;
  if (setup.error != 0) return fail("fork/exec " + *program + ": " + std::strerror(setup.error));
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail("fork/exec " + *program + ": " + std::strerror(rc));
  return waitFor(pid, argv[0]);
}

}  // namespace berthstow::proc
