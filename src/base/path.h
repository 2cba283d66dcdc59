// Lexical path handling shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace berthstow {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, ".." removes the element before it where there is one, a
// trailing "/" goes, a leading "/" stays; the empty path becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace berthstow
