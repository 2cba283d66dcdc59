/*
 * Counts the usable CPUs and bounds the count by the caller's cap.
 */
#include "base/threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace berthstow {

unsigned workerThreads(unsigned cap) {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    cpus = std::thread::hardware_concurrency();
  }
  // hardware_concurrency may return 0, which becomes 1; raising a cap of 0 to 1 keeps the bounds
  // of std::clamp in order.
  return std::clamp(cpus, 1u, std::max(cap, 1u));
}

}  // namespace berthstow
