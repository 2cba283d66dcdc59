// The one place where progress lines reach standard output. Each line is
// written out as soon as it is printed, whatever standard output is.
#pragma once

#include <string_view>

namespace berthstow::output {

void line(std::string_view text);
// label, one space, value, newline.
void labelled(std::string_view label, std::string_view value);
void flush();

}  // namespace berthstow::output
