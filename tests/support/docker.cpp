/*
 * Runs programs as child processes for the tests and, on top of that, drives the docker command
 * line, probes the engine and clears away what tests created. A docker() call goes through
 * dockerAt() to command(), which forks, drains both output pipes and only then waits, handing back
 * streams and status in one Cmd. A child that could not be started is reported there too, with the
 * reason in err. The probe behind requireDaemon() speaks HTTP on the socket itself, so it needs no
 * docker program.
 */
#include "support/docker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

namespace berthstow::testing {
namespace {

constexpr const char* kDaemonSocket = "/var/run/docker.sock";
constexpr const char* kEngineSocketVariable = "BERTHSTOW_TEST_ENGINE_SOCKET";

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  // The -1 marks the end as closed, so that the destructor, running after an early closeWrite(),
  // does not close a number since given to another file.
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Reads both pipes to their ends together, so that a child that fills one
// while the other is being waited on cannot stall.
void drain(Pipe& out, Pipe& err, Cmd& cmd) {
  pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
  std::string* sinks[2] = {&cmd.out, &cmd.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so the finished stream drops out while the other goes
        // on. The descriptor itself stays open until its Pipe closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Gives the exit code, or 128 plus the signal number: a child killed by SIGKILL (9) yields 137. An
// interrupted wait is repeated; another failure yields -1.
int waitFor(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// The status stays at -1 when no child was started, with the reason in err. 126 comes from a child
// that could not set up its streams, 127 from one whose exec failed.
Cmd command(const std::vector<std::string>& argv) {
  Cmd cmd;
  if (argv.empty()) {
    cmd.err = "command: no program given";
    return cmd;
  }
  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    cmd.err = std::string("pipe: ") + std::strerror(errno);
    return cmd;
  }
  // Everything the child touches is prepared before the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    cmd.err = std::string("fork: ") + std::strerror(errno);
    return cmd;
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out.writeEnd(), 1) < 0 ||
        ::dup2(err.writeEnd(), 2) < 0) {
      ::_exit(126);
    }
    ::execvp(args[0], args.data());
    const char* reason = std::strerror(errno);
    (void)!::write(2, args[0], std::strlen(args[0]));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, reason, std::strlen(reason));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  }
  // The parent's own write ends have to go before drain(): while one is open, its pipe never
  // reports an end and the call would hang.
  out.closeWrite();
  err.closeWrite();
  drain(out, err, cmd);
  cmd.status = waitFor(pid);
  return cmd;
}

std::string engineSocket() {
  const char* socket = std::getenv(kEngineSocketVariable);
  return socket != nullptr && *socket != '\0' ? socket : kDaemonSocket;
}

// Compares the text of the paths, so the variable set to the default path still counts as the
// host's engine.
bool otherEngine() { return engineSocket() != kDaemonSocket; }

// Asked once per process and then kept: the first call settles the answer, and a docker command
// that fails there counts as not Podman.
bool podmanEngine() {
  static const bool podman =
      docker({"version", "--format", "{{range .Server.Components}}{{.Name}};{{end}}"})
          .out.find("Podman") != std::string::npos;
  return podman;
}

std::string engineNetns() {
  const char* netns = std::getenv("BERTHSTOW_TEST_ENGINE_NETNS");
  return netns != nullptr ? netns : "";
}

Cmd dockerAt(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"docker", "-H", "unix://" + socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return command(argv);
}

Cmd docker(const std::vector<std::string>& args) { return dockerAt(engineSocket(), args); }

std::string testImageReference() {
  // Other tags of the same image (a test pushing it to a registry) may be
  // listed first.
  Cmd c = docker(
      {"image", "inspect", "--format", "{{range .RepoTags}}{{println .}}{{end}}", kTestImage});
  // The slash ties the match to a whole last component: "docker.io/library/bstest-busybox:1"
  // matches, "my-bstest-busybox:1" does not.
  const std::string suffix = std::string("/") + kTestImage;
  std::istringstream in(c.out);
  for (std::string tag; std::getline(in, tag);) {
    if (tag == kTestImage) return tag;
    if (tag.size() > suffix.size() && tag.ends_with(suffix)) return tag;
  }
  return kTestImage;
}

std::string testImageTag() {
  std::string tag = testImageReference() + "-";
  for (char& ch : tag) {
    if (ch == '/') ch = '_';
    if (ch == ':') ch = '-';
  }
  return tag;
}

bool daemonAnswers() { return daemonAnswersAt(engineSocket()); }

bool daemonAnswersAt(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Five seconds for each transfer, so that a socket which accepts but never answers cannot hang
  // the tests.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte; one that fills sun_path is refused, as a
  // shortened path would name another socket.
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      // The check below needs 12 bytes, as in "HTTP/1.1 200": seven are compared, the minor
      // version digit is passed over, and " 200" is compared from offset 8.
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // "HTTP/1.0 200 OK" or "HTTP/1.1 200 OK".
      ok = n >= 12 && std::strncmp(buf, "HTTP/1.", 7) == 0 && std::strncmp(buf + 8, " 200", 4) == 0;
    }
  }
  ::close(fd);
  return ok;
}

void requireDaemon() {
  if (daemonAnswers()) return;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    GTEST_FAIL() << "no Docker daemon answers on " << engineSocket()
                 << "; under CI=true the real-daemon tests must run";
  }
  GTEST_SKIP() << "no Docker daemon answers on " << engineSocket();
}

std::string uniqueName(const std::string& what, const std::string& prefix) {
  static std::mutex mutex;
  // The shift binds tighter than ^, so the process ID goes into the upper half of the seed, above
  // the 32 random bits. The generator is shared by all callers, hence the lock.
  static std::mt19937_64 gen(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string name = prefix + what + "-";
  for (int i = 0; i < 8; ++i) name += kHex[gen() % 16];
  return name;
}

int freeLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, which has bind() pick a free one that getsockname() then reports. The socket
  // is closed before returning, so that the caller can bind the port itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A volume that a restore made under a saved anonymous volume's name is
// mounted by name, so that the removal of the container leaves it: it goes
// with the container all the same.
Cmd removeContainerAt(const std::string& socket, const std::string& name) {
  // The volumes are listed first, since a removed container can no longer be inspected. If this
  // fails, the container is still removed.
  Cmd mounts = dockerAt(
      socket, {"inspect", "--format",
               "{{range .Mounts}}{{if eq .Type \"volume\"}}{{.Name}}\n{{end}}{{end}}", name});
  dockerAt(socket, {"kill", name});
  Cmd removed = dockerAt(socket, {"rm", "-f", "-v", name});
  std::istringstream names(mounts.status == 0 ? mounts.out : "");
  for (std::string volume; std::getline(names, volume);) {
    // Docker names an anonymous volume with 64 lower-case hex digits. A volume named "data" fails
    // the length test and is kept.
    const bool anonymous =
        volume.size() == 64 && volume.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (anonymous) dockerAt(socket, {"volume", "rm", "-f", volume});
  }
  return removed;
}

Cmd removeContainer(const std::string& name) { return removeContainerAt(engineSocket(), name); }

ContainerGuard::~ContainerGuard() { removeContainer(name_); }

ImageGuard::~ImageGuard() { docker({"rmi", reference_}); }

}  // namespace berthstow::testing
