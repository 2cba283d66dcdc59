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

void elementPath(std::string_view path, std::string& out) {
  out.clear();
  if (path.starts_with('/')) out += '/';
  forEachElement(path, [&](std::string_view name, std::size_t) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  });
}

std::string elementPath(std::string_view path) {
  std::string out;
  elementPath(path, out);
  return out;
}

bool liesBelow(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) &&
         (path[dir.size()] == '/' || dir.ends_with('/'));
}

bool liesUnder(std::string_view path, std::string_view dir) {
  return !dir.empty() && (path == dir || liesBelow(path, dir));
}

bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string_view parentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string directoryOf(std::string_view path) {
  std::string_view parent = parentOf(path);
  return parent.empty() ? "." : std::string(parent);
}

std::string_view lastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::size_t lastNameStart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view::npos;
  std::string_view last = path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string_view::npos;
  return slash + 1;
}

bool walkOrderLess(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;  // a's element ends first
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace berthstow
