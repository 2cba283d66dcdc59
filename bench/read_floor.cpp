// The floor under any archiver of a tree: walks it (names sorted, links not
// followed, every call relative to the parent's descriptor) and reads every
// regular file to the end, discarding the bytes. Prints the number of
// entries and bytes seen. With --readers N the walk hands the files to N
// threads that open and read them at once: the floor for a reader that
// keeps the disk's queue full.
//
//   read_floor [--readers N] DIR
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> entries = 0;
std::atomic<long long> bytes = 0;
std::atomic<bool> failed = false;

bool readAll(int fd) {
  static thread_local char buf[128 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes += n;
  }
}

bool readFile(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = readAll(fd);
  ::close(fd);
  return ok;
}

// The files the walk found, for the readers; bounded, so that the walk
// stays only a little ahead.
class Queue {
 public:
  void push(std::string path) {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return q_.size() < 4096; });
    q_.push_back(std::move(path));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    ready_.notify_all();
  }
  bool pop(std::string& path) {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    path = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

Queue* queue = nullptr;

bool walk(int dirFd, const std::string& path) {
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
      bool ok = walk(fd, path + "/" + name);
      ::close(fd);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (queue) {
        queue->push(path + "/" + name);
      } else if (!readFile(dirFd, name.c_str())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int readers = 0;
  if (argc == 4 && std::strcmp(argv[1], "--readers") == 0) {
    readers = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || readers < 0) {
    std::fprintf(stderr, "usage: read_floor [--readers N] DIR\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Queue q;
  std::vector<std::thread> threads;
  if (readers > 0) {
    queue = &q;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&] {
        std::string path;
        while (q.pop(path)) {
          if (!readFile(AT_FDCWD, path.c_str())) failed = true;
        }
      });
    }
  }
  bool ok = fd >= 0 && walk(fd, argv[1]);
  q.close();
  for (auto& t : threads) t.join();
  if (!ok || failed) {
    std::perror(argv[1]);
    return 1;
  }
  ::close(fd);
  std::printf("%lld entries, %lld bytes\n", entries + 1, bytes.load());
  return 0;
}
