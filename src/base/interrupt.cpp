/*
 * Turns the first stop signal into state the work can look at: an atomic number, and a byte in a
 * self-pipe for code that waits in poll. install() makes the pipe before it registers the
 * handlers.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace berthstow::interrupt {
namespace {

std::atomic<int> first{0};
// The self-pipe behind wakeFd(): made before any handler can run.
int pipeFds[2] = {-1, -1};

// Only the first signal finds 0 to exchange, so a SIGTERM after a SIGINT changes nothing. errno is
// put back because the handler can run between a failed call and the test of its errno.
void onSignal(int sig) {
  int none = 0;
  if (first.compare_exchange_strong(none, sig) && pipeFds[1] >= 0) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
  }
}

void makePipe() {
  if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) pipeFds[0] = pipeFds[1] = -1;
}

}  // namespace

void install() {
  makePipe();
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int received() { return first.load(std::memory_order_relaxed); }

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

Error error(std::string_view where) {
  std::string text = "interrupted by " + signalName(received());
  if (!where.empty()) text.append(" ").append(where);
  return Error{std::move(text)};
}

Status check(std::string_view where) {
  if (requested()) return unexpected<Error>(error(where));
  return {};
}

int wakeFd() {
  makePipe();
  return pipeFds[0];
}

void resetForTest() {
  first.store(0);
  char buffer[16];
  // Drained too, or wakeFd() would stay readable; the pipe is non-blocking, so the loop ends once
  // it is empty.
  if (pipeFds[0] >= 0)
    while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace berthstow::interrupt
