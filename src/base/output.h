// The one place where progress lines reach standard output. Each line is
// written out as soon as it is printed, whatever standard output is. A run
// whose standard output carries data sends them to standard error instead.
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

}  // namespace berthstow::output
