// The one place where progress lines reach standard output. Lines are
// block-buffered when standard output is a file or a pipe.
#pragma once

#include <string_view>

namespace berthstow::output {

void line(std::string_view text);
// label, one space, value, newline.
void labelled(std::string_view label, std::string_view value);
void flush();

}  // namespace berthstow::output
