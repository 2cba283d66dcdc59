// The floor under any archiver of a tree: walks it (names sorted, links not
// followed, every call relative to the parent's descriptor) and reads every
// regular file to the end, discarding the bytes. Prints the number of
// entries and bytes seen.
//
//   read_floor DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

char buf[128 * 1024];
long long entries = 0;
long long bytes = 0;

bool readAll(int fd) {
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes += n;
  }
}

bool walk(int dirFd) {
  std::vector<std::string> names;
  DIR* d = ::fdopendir(::dup(dirFd));
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    ++entries;
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return false;
      bool ok = walk(fd);
      ::close(fd);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return false;
      bool ok = readAll(fd);
      ::close(fd);
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_floor DIR\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !walk(fd)) {
    std::perror(argv[1]);
    return 1;
  }
  ::close(fd);
  std::printf("%lld entries, %lld bytes\n", entries + 1, bytes);
  return 0;
}
