#include "base/output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace berthstow::output {

namespace {

// Set before any work starts, read by every thread that prints.
std::FILE* target = stdout;

std::mutex m;
bool holding = false;
std::string held;

// With the mutex held.
void writeLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), target);
  std::fflush(target);
}

// Each line goes out whole, in one write, as soon as it is complete: a run
// that a signal ends, or that is killed, keeps every line it printed.
void put(bool labelledLine, std::string_view label, std::string_view text) {
  std::string whole;
  whole.reserve(label.size() + text.size() + 2);
  if (labelledLine) whole.append(label).push_back(' ');
  whole.append(text).push_back('\n');
  std::lock_guard lock(m);
  if (!holding) return writeLine(whole);
  if (!held.empty()) writeLine(held);
  held = std::move(whole);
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
  std::lock_guard lock(m);
  if (target != stderr) std::fflush(target);
  ::flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

HoldLast::HoldLast() {
  std::lock_guard lock(m);
  holding = true;
}

HoldLast::~HoldLast() {
  std::lock_guard lock(m);
  holding = false;
  if (!held.empty()) writeLine(held);
  held.clear();
}

}  // namespace berthstow::output
