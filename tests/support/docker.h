// Helpers for the tests against the real daemon: running the docker command
// line, and containers, volumes and images that the tests create under a
// prefix of their own and remove again.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace berthstow::testing {

// The prefix of every container, volume and image a test creates.
inline constexpr const char* kTestPrefix = "bstest-";
// The locally imported test image (a static busybox root file system).
inline constexpr const char* kTestImage = "bstest-busybox:1";

// The test image's reference as the tests' engine reports it in a
// container's configuration: Docker keeps the short name, Podman qualifies
// it ("docker.io/library/bstest-busybox:1").
std::string testImageReference();
// The start of the backup tag of a container made from the test image, the
// reference with "/" and ":" replaced: "bstest-busybox-1-" on Docker.
std::string testImageTag();

struct Cmd {
  std::string out;
  std::string err;
  int status = -1;
};

// The engine the real-engine tests run against: the socket named by
// BERTHSTOW_TEST_ENGINE_SOCKET when set (an engine that scripts/engines.sh
// brought up), else the host daemon's /var/run/docker.sock. docker() and
// runBerthstow() without isolation both reach this engine.
std::string engineSocket();
// True when BERTHSTOW_TEST_ENGINE_SOCKET names an engine of its own.
bool otherEngine();
// True when the tests' engine is Podman, whose compatible API differs from
// Docker's in what it reports (see the README's Engines section).
bool podmanEngine();
// The network namespace of that engine (BERTHSTOW_TEST_ENGINE_NETNS, a
// path such as /proc/PID/ns/net), where a server the engine must reach has
// to listen; empty for the host's.
std::string engineNetns();

// Runs `docker ARGS...` (no shell) against the tests' engine and captures
// its output.
Cmd docker(const std::vector<std::string>& args);
// The same against the engine on that socket.
Cmd dockerAt(const std::string& socket, const std::vector<std::string>& args);
// Runs a program (no shell) and captures its output.
Cmd command(const std::vector<std::string>& argv);

// True when a daemon answers on the tests' engine socket. Tests call
// requireDaemon(), which skips when none answers, except under CI=true,
// where it fails. Called from a fixture's SetUp it keeps the test body from
// running; in a test body use BERTHSTOW_REQUIRE_DAEMON(), which also
// returns from the body.
bool daemonAnswers();
void requireDaemon();
// The same for the engine on that socket.
bool daemonAnswersAt(const std::string& socket);

// A unique name under the test prefix, e.g. "bstest-backup-1a2b3c"; a test
// that needs its own prefix passes it.
std::string uniqueName(const std::string& what, const std::string& prefix = kTestPrefix);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freeLocalPort();

// Removes a container with its anonymous volumes (also those a restore
// mounted under an anonymous volume's saved name), killing it first:
// Podman stops a container before removing it, and a test's `sleep` as
// PID 1 ignores SIGTERM, so each removal would wait out the stop time-out.
Cmd removeContainer(const std::string& name);
Cmd removeContainerAt(const std::string& socket, const std::string& name);

// Removes a container with its anonymous volumes when it goes out of scope.
class ContainerGuard {
 public:
  explicit ContainerGuard(std::string name) : name_(std::move(name)) {}
  ~ContainerGuard();
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Removes an image reference (the tag, not the layers other tags still
// use) when it goes out of scope.
class ImageGuard {
 public:
  explicit ImageGuard(std::string reference) : reference_(std::move(reference)) {}
  ~ImageGuard();
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;

 private:
  std::string reference_;
};

}  // namespace berthstow::testing

#define BERTHSTOW_REQUIRE_DAEMON()                                                  \
  do {                                                                              \
    ::berthstow::testing::requireDaemon();                                          \
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return; \
  } while (0)
