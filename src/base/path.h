// Lexical path handling shared by the modules: every rule here looks at the
// text of a path only, never at the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace berthstow {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, ".." removes the element before it where there is one, a
// trailing "/" goes, a leading "/" stays; the empty path becomes ".".
std::string cleanPath(std::string_view path);

// Calls fn(name, end) for each element of path other than empty ones and
// ".", in order, with the offset just past it. ".." is an element like any
// other: what it means depends on what lies on the way.
template <typename Fn>
void forEachElement(std::string_view path, const Fn& fn) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") fn(name, end);
    start = end + 1;
  }
}

// The path's elements (as forEachElement gives them) joined by "/", after
// a "/" when the path has one at its start, into out: two paths that a
// walk from the same place resolves alike by their elements have one form.
void elementPath(std::string_view path, std::string& out);
std::string elementPath(std::string_view path);

// True when path is dir or continues it with "/" (or dir ends with "/"):
// whole elements only, so that /srv/data2 does not lie under /srv/data.
// Nothing lies under the empty path.
bool liesUnder(std::string_view path, std::string_view dir);
// The same without dir itself: path lies strictly below dir. Every
// absolute path lies below the empty one.
bool liesBelow(std::string_view path, std::string_view dir);

bool hasDotDotElement(std::string_view path);

// The path up to its last "/": "/" for "/a", "" for a path without one.
std::string_view parentOf(std::string_view path);
// The directory that holds path, for a system call: parentOf, or "." when
// the path is a name alone.
std::string directoryOf(std::string_view path);
// What follows the last "/", or the whole path without one.
std::string_view lastElement(std::string_view path);
// Where the last element of path starts, when it is a name that the
// path before it leads to (not empty, ".", nor ".."); npos otherwise.
std::size_t lastNameStart(std::string_view path);

// Orders paths element by element in byte order, a directory before what
// lies in it: the order in which a walk lists the paths under one root.
bool walkOrderLess(std::string_view a, std::string_view b);

}  // namespace berthstow
