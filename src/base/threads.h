// How many threads one run spreads its file work over: the CPUs that the
// process may run on (its affinity mask, which taskset and cgroups narrow),
// up to a cap. One CPU gives one thread: the work then runs as a single
// sequence of steps on the calling thread.
#pragma once

namespace berthstow {

unsigned workerThreads(unsigned cap);

}  // namespace berthstow
