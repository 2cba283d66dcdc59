// Temporary directories for fuzz targets, which end by a crash as often as
// by a return: each one is removed by a child process once the target's
// process has ended, however it ended, which the child learns from the end
// of a pipe. The child stays in the mount namespace the directory was made
// in, so that it can remove it even when the target has left that one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace berthstow::fuzz {

namespace detail {

// Removes the directory and the files directly inside it.
inline void removeFlat(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace detail

// A new directory under $TMPDIR (else /tmp) whose name begins with prefix;
// empty, with errno set, when it cannot be made.
inline std::string temporaryDirectory(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(dir.data())) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(ends[1]);
    char c;
    while (true) {
      const ssize_t n = ::read(ends[0], &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    detail::removeFlat(dir);
    ::_exit(0);
  }
  ::close(ends[0]);  // the write end stays open, unused, until the process ends
  return dir;
}

}  // namespace berthstow::fuzz
