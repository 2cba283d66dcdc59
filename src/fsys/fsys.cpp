// Errors that name the operation and the path, whole-file reads and
// writes, and the directories on a path made.
#include "fsys/fsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/io.h"

namespace berthstow::fsys {

// Failed system calls become an Error holding both readable text and the errno value, so callers
// can show the one and test the other. Opening goes through openFile, which readFile reaches by
// way of openForRead, and the Fd it returns closes the file on every exit.
Error sysError(std::string_view op, std::string_view path, int err) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error{std::move(message), err};
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return fail(sysError("open", path));
  return fd;
}

Result<Fd> openForRead(const std::string& path) { return openFile(path, O_RDONLY); }

Result<std::string> readFile(const std::string& path) {
  auto fd = openForRead(path);
  if (!fd) return unexpected(fd.error());
  std::string data;
  char buf[65536];
  // Reads until end of file instead of trusting a size, so a file that grows meanwhile is still
  // read to its end.
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  // writeFully returns its error number, so it is passed on explicitly instead of relying on
  // errno.
  if (int err = writeFully(fd, data); err != 0) return fail(sysError("write", path, err));
  return {};
}

Status makeDirectories(const std::string& path) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then, at npos, the whole
    // "/a/b".
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty() || ::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return unexpected(sysError("mkdir", prefix));
  }
  return {};
}

Result<std::string> readLinkAt(int dirFd, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) return fail(sysError("readlink", name));
    // A target that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // A 300-byte target fills 256 bytes, then fits on the retry with 512.
    target.resize(target.size() * 2);
  }
}

}  // namespace berthstow::fsys
