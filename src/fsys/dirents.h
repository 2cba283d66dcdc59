// The entries of an open directory, read with getdents64.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace berthstow::fsys {

// Calls fn(name, d_type) for every entry of the directory open at fd but
// "." and "..", in the order the file system gives them; 0, or the errno
// of the read that failed.
template <typename Fn>
int eachDirent(int fd, Fn&& fn) {
  alignas(dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name != "." && name != "..") fn(name, d->d_type);
    }
  }
}

}  // namespace berthstow::fsys
