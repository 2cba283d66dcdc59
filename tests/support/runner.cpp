/*
 * Starts the built binary in a child process with a chosen environment, directory, CPU set and
 * view of the daemon's socket, and collects its output and status. Launch prepares all of that
 * before its start() forks. runBerthstow() then drains the pipes and waits, while startBerthstow()
 * sends the output to a file and leaves the wait to the caller. An isolated run goes through
 * unshare and a shell script that sets up the mounts and then execs the program. System call
 * failures in the test process are thrown; in the child they become status 126 or 127.
 */
#include "support/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/docker.h"

extern char** environ;

namespace berthstow::testing {

namespace {

std::runtime_error sysFailure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Inside a fresh mount namespace: a private tmpfs over /run (and so over
// /var/run) holding at most the bound socket. The socket path comes in
// through the environment so that no path is ever parsed as shell text.
constexpr const char* kIsolateScript =
    "mount --make-rprivate / 2>/dev/null; "
    "mount -t tmpfs none /run && "
    "{ [ -z \"$BERTHSTOW_TEST_SOCKET\" ] || "
    "{ touch /run/docker.sock && mount --bind \"$BERTHSTOW_TEST_SOCKET\" /run/docker.sock; }; } && "
    // The program may itself lie under /var/tmp (a checkout there): it is
    // run through a binding of it under /run, which the tmpfs leaves alone.
    "{ [ -z \"$BERTHSTOW_TEST_VAR_TMP_SIZE\" ] || "
    "{ program=$(command -v \"$1\") && touch /run/program && "
    "mount --bind \"$program\" /run/program && shift && set -- /run/program \"$@\" && "
    "mount -t tmpfs -o size=\"$BERTHSTOW_TEST_VAR_TMP_SIZE\" none /var/tmp; }; } && "
    "unset BERTHSTOW_TEST_SOCKET BERTHSTOW_TEST_VAR_TMP_SIZE && exec \"$@\"";

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> buildEnv(const RunOptions& options) {
  std::vector<std::string> extra = options.env;
  // Set even when the socket is empty: the script takes that as no daemon, and an inherited value
  // of the same name is displaced.
  if (options.isolate) extra.push_back("BERTHSTOW_TEST_SOCKET=" + options.socket);
  if (options.isolate && !options.varTmpSize.empty()) {
    extra.push_back("BERTHSTOW_TEST_VAR_TMP_SIZE=" + options.varTmpSize);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // An inherited entry gives way to an extra one of the same name: "HOME=/x" in the options
    // drops the test's own HOME.
    for (const std::string& x : extra) replaced = replaced || envName(x) == envName(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> buildArgv(const std::vector<std::string>& args,
                                   const RunOptions& options) {
  std::vector<std::string> argv;
  // The last "sh" becomes the script's $0, so that "$@" starts at the wrapper's first word, or at
  // the binary when there is no wrapper.
  if (options.isolate) argv = {"unshare", "-m", "sh", "-c", kIsolateScript, "sh"};
  argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
  argv.push_back(BERTHSTOW_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The pointers hold only while the strings are neither changed nor destroyed; a copied Launch
// would still point into the first one's strings.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) < 0) throw sysFailure("pipe");
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Reads both pipes to their end at once, so that a child filling one of them
// never blocks while the other is being drained.
void drain(Pipe& out, Pipe& err, RunResult& result) {
  struct Source {
    Pipe* pipe;
    std::string* text;
  };
  Source sources[] = {{&out, &result.out}, {&err, &result.err}};
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    Source* active[2];
    for (Source& s : sources) {
      // The poll set is rebuilt each round from the pipes still open. active[] leads from a slot
      // back to its source, because err moves to slot 0 once out has ended.
      if (s.pipe->readEnd() < 0) continue;
      fds[n] = {s.pipe->readEnd(), POLLIN, 0};
      active[n++] = &s;
    }
    if (n == 0) return;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw sysFailure("poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        active[i]->text->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        active[i]->pipe->closeRead();
      }
    }
  }
}

}  // namespace

namespace {

// Everything the child needs, prepared before the fork: after it, only
// async-signal-safe calls are allowed (the fake engine runs a thread).
struct Launch {
  std::vector<std::string> argvStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  unsigned cpuCount = 0;
  cpu_set_t cpus;

  Launch(const std::vector<std::string>& args, const RunOptions& given) {
    RunOptions options = given;
    // The binary looks for its daemon at the default path, so another engine's socket has to be
    // bound there. This must happen before argv and the environment are built from the options.
    if (!options.isolate && otherEngine()) {
      options.isolate = true;
      options.socket = engineSocket();
    }
    argvStrings = buildArgv(args, options);
    envStrings = buildEnv(options);
    argv = pointers(argvStrings);
    envp = pointers(envStrings);
    cwd = options.cwd;
    cpuCount = options.cpus;
    CPU_ZERO(&cpus);
    if (cpuCount == 0) return;
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) throw sysFailure("sched_getaffinity");
    unsigned taken = 0;
    // Picks from the CPUs the test itself may use: with 2, 3 and 6 allowed and a cpuCount of 2,
    // the child gets 2 and 3. If fewer are allowed than asked for, it gets them all.
    for (int i = 0; i < CPU_SETSIZE && taken < cpuCount; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &cpus);
        ++taken;
      }
    }
  }

  // Forks a child with these standard output and error descriptors.
  pid_t start(int outFd, int errFd) {
    const pid_t pid = ::fork();
    if (pid < 0) throw sysFailure("fork");
    if (pid != 0) return pid;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The dup2() copies do not carry O_CLOEXEC and survive the exec, while the originals close.
    // _exit() keeps the child from running the test process's exit handlers.
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
      ::_exit(126);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) < 0) ::_exit(126);
    if (cpuCount > 0 && ::sched_setaffinity(0, sizeof cpus, &cpus) < 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
};

}  // namespace

RunResult runBerthstow(const std::vector<std::string>& args, const RunOptions& options) {
  Launch launch(args, options);
  Pipe out, err;
  int outFd = out.writeEnd();
  if (!options.stdoutPath.empty()) {
    // The out pipe is then left without a writer, so drain() finds its end and RunResult::out
    // stays empty. O_NOCTTY keeps a terminal opened here from becoming the controlling one.
    outFd = ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC,
                   0644);
    if (outFd < 0) throw sysFailure("open " + options.stdoutPath);
  }
  const pid_t pid = launch.start(outFd, err.writeEnd());
  if (outFd != out.writeEnd()) ::close(outFd);
  // As long as the parent held a write end, drain() would never see that pipe end.
  out.closeWrite();
  err.closeWrite();

  RunResult result;
  drain(out, err, result);
  result.status = waitBerthstow(pid);
  return result;
}

pid_t startBerthstow(const std::vector<std::string>& args, const RunOptions& options,
                     const std::string& outPath) {
  Launch launch(args, options);
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sysFailure("open " + outPath);
  // Both streams share one file offset, so neither overwrites the other's output. The caller has
  // to reap the child with waitBerthstow().
  const pid_t pid = launch.start(fd, fd);
  ::close(fd);
  return pid;
}

// A run killed by SIGTERM (15) gives 143. Each pid can be waited for once; a second call throws.
int waitBerthstow(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw sysFailure("waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string incompleteRestoreLine(const std::string& name) {
  return "Container " + name +
         " is incomplete: the restore did not finish. Remove it with: " + "docker rm -v " + name +
         "\n";
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so the path is taken
  // from templ after the call.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bstest-XXXXXX";
  if (!::mkdtemp(templ.data())) throw sysFailure("mkdtemp " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code remove_all() reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator's order is unspecified, hence the sort below. A directory that cannot be opened
  // throws.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw sysFailure("open " + path);
  std::ostringstream data;
  data << in.rdbuf();
  // The input stream is what gets checked: an empty file sets the fail bit on data, as nothing was
  // inserted, and rightly returns "".
  if (in.bad()) throw sysFailure("read " + path);
  return data.str();
}

void writeFileOrDie(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw sysFailure("open " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a full disk may show only here; the check has to follow it.
  out.close();
  if (!out) throw sysFailure("write " + path);
}

RunResult runBerthstowOnEngine(const std::string& cwd, const std::vector<std::string>& args) {
  RunOptions o;
  o.cwd = cwd;
  // Launch turns isolation back on by itself when the tests run against another engine than the
  // host's.
  o.isolate = false;
  return runBerthstow(args, o);
}

}  // namespace berthstow::testing
