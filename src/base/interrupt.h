// How a run learns that it was asked to stop (SIGINT, SIGTERM, SIGHUP).
// The handlers only record the signal; the work looks between its steps
// and ends through its ordinary error path, so that temporary files are
// removed, a held container is resumed and the lines printed so far reach
// their stream before the process exits with 255.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::interrupt {

// Installs the handlers (with SA_RESTART, so that system calls under way
// finish instead of failing). Called once by the entry point.
void install();

// The signal received first, 0 while none has arrived.
int received();
inline bool requested() { return received() != 0; }

// "SIGINT", "SIGTERM", "SIGHUP" for the signal received.
std::string signalName(int sig);

// The error that ends an interrupted run: "interrupted by SIGTERM <where>",
// for example "interrupted by SIGINT while writing web.tar".
Error error(std::string_view where);
// Fails with error(where) once a signal has arrived.
Status check(std::string_view where);

// A descriptor that becomes readable once a signal has arrived, for a wait
// that has to wake for it (poll it beside what it waits for). Never read
// from it: it stays readable.
int wakeFd();

// For tests: forgets the signal received, as if none had arrived.
void resetForTest();

}  // namespace berthstow::interrupt
