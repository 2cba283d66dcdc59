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

// While one lives, the line printed last waits until the next line comes or
// the holder goes, so that the last line of a step can follow work done
// after it (a restore's last line comes once its files are on disk). The
// held line goes out on every way out of the holder's scope.
class HoldLast {
 public:
  HoldLast();
  ~HoldLast();
  HoldLast(const HoldLast&) = delete;
  HoldLast& operator=(const HoldLast&) = delete;
};

}  // namespace berthstow::output
