#include "base/output.h"

#include <cstdio>

namespace berthstow::output {

namespace {

// Set before any work starts, read by every thread that prints.
std::FILE* target = stdout;

// Each line goes out whole, in one write, as soon as it is complete: a run
// that a signal ends, or that is killed, keeps every line it printed.
void put(bool labelledLine, std::string_view label, std::string_view text) {
  ::flockfile(target);
  if (labelledLine) {
    std::fwrite(label.data(), 1, label.size(), target);
    std::fputc(' ', target);
  }
  std::fwrite(text.data(), 1, text.size(), target);
  std::fputc('\n', target);
  std::fflush(target);
  ::funlockfile(target);
}

}  // namespace

void line(std::string_view text) { put(false, {}, text); }

void labelled(std::string_view label, std::string_view value) { put(true, label, value); }

void flush() { std::fflush(target); }

void toStandardError() {
  std::fflush(stdout);
  // Unbuffered, a line would go out in pieces.
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  target = stderr;
}

void errorLine(std::string_view text) {
  if (target != stderr) std::fflush(target);
  ::flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

}  // namespace berthstow::output
