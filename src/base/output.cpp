#include "base/output.h"

#include <cstdio>

namespace berthstow::output {

namespace {

// Each line goes out whole, in one write, as soon as it is complete: a run
// that a signal ends, or that is killed, keeps every line it printed.
void put(bool labelledLine, std::string_view label, std::string_view text) {
  ::flockfile(stdout);
  if (labelledLine) {
    std::fwrite(label.data(), 1, label.size(), stdout);
    std::fputc(' ', stdout);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace

void line(std::string_view text) { put(false, {}, text); }

void labelled(std::string_view label, std::string_view value) { put(true, label, value); }

void flush() { std::fflush(stdout); }

}  // namespace berthstow::output
