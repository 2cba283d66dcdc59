// The one place where progress lines reach standard output, and warnings
// standard error. Each line is written out as soon as it is printed,
// whatever standard output is. A run whose standard output carries data
// sends the progress lines to standard error too.
#pragma once

#include <string_view>

namespace berthstow::output {

void line(std::string_view text);
// label, one space, value, newline.
void labelled(std::string_view label, std::string_view value);
void flush();
// From here on every line goes to standard error; called before any work
// starts.
void toStandardError();
// A line on standard error, for what must reach the user even when
// standard output goes to a file (a warning that cron mails). Standard
// output is flushed first, so that a terminal shows both in order.
void errorLine(std::string_view text);

}  // namespace berthstow::output
