/*
 * Builds the cleaned path in one left-to-right pass, appending each element and cutting the output
 * back for "..".
 */
#include "base/path.h"

#include <algorithm>

namespace berthstow {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out = rooted ? "/" : "";
  out.reserve(path.size());
  // out[0, floor) cannot be taken back by "..": the root, or the leading
  // ".." elements of a relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    // "/a/../../b" grows to "/a", is cut to "/", drops the second ".." at the root and ends as
    // "/b". "a/../../b" empties, then keeps "..", raises floor to 2 and ends as "../b".
    if (elem == "..") {
      if (out.size() > floor) {
        std::size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? floor : std::max(slash, floor));
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  return out.empty() ? "." : out;
}

}  // namespace berthstow
