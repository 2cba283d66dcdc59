// Runs a program with posix_spawn: no shell, and no copy of the parent's
// memory or stdio buffers that could be flushed twice.
#include "proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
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

Status waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("wait: unexpected status " + std::to_string(status));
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

  SpawnSetup setup;
  if (setup.error != 0) return fail("fork/exec " + *program + ": " + std::strerror(setup.error));
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail("fork/exec " + *program + ": " + std::strerror(rc));
  return waitFor(pid);
}

}  // namespace berthstow::proc
