/*
 * Text goes to the C stream stdout by pointer and length, so views need no terminating zero; flush
 * pushes out whatever the stream still buffers.
 */
#include "base/output.h"

#include <cstdio>

namespace berthstow::output {

void line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void labelled(std::string_view label, std::string_view value) {
  std::fwrite(label.data(), 1, label.size(), stdout);
  std::fputc(' ', stdout);
  line(value);
}

void flush() { std::fflush(stdout); }

}  // namespace berthstow::output
