// Confines a fuzz target's writes: in a private mount namespace every mount
// is made read-only except the directories libFuzzer writes to (the working
// directory, the corpus directories, the artifact prefix) and a fresh tmpfs
// for each input. A write that escapes the tmpfs then fails with EROFS
// instead of changing the host, and the target reports it as a crash.
//
// Needs root; without it the jail is not set up and ready() is false.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.h"

namespace berthstow::fuzz {

class Jail {
 public:
  // argv is libFuzzer's, for the directories it will write to.
  Jail(int argc, char** argv) { ready_ = setUp(argc, argv); }

  Jail(const Jail&) = delete;
  Jail& operator=(const Jail&) = delete;

  bool ready() const { return ready_; }
  const std::string& root() const { return root_; }

  // A fresh, small tmpfs at root(), replacing the previous input's.
  bool renew() {
    if (!ready_) return false;
    if (mounted_ && ::umount2(root_.c_str(), MNT_DETACH) != 0) return false;
    mounted_ = ::mount("bs-fuzz", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=8m,nr_inodes=1024,mode=0755") == 0;
    return mounted_;
  }

 private:
  bool setUp(int argc, char** argv) {
    if (::geteuid() != 0) return warn("not root", EPERM);
    // Made before the namespace is left, so that the host's side removes it.
    root_ = temporaryDirectory("bs-fuzz-root-");
    if (root_.empty()) return warn("make a temporary directory");
    if (::unshare(CLONE_NEWNS) != 0) return warn("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return warn("make / private");
    }
    std::vector<std::string> writable = writableDirs(argc, argv);
    for (const auto& dir : writable) {
      if (isRoot(dir)) return warn("writable " + dir, EINVAL);
      if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return warn("bind " + dir);
      }
    }
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0) {
      return warn("make / read-only");
    }
    mount_attr readWrite{};
    readWrite.attr_clr = MOUNT_ATTR_RDONLY;
    for (const auto& dir : writable) {
      if (::mount_setattr(AT_FDCWD, dir.c_str(), AT_RECURSIVE, &readWrite, sizeof readWrite) != 0) {
        return warn("make " + dir + " writable");
      }
    }
    return true;
  }

  static std::vector<std::string> writableDirs(int argc, char** argv) {
    std::vector<std::string> dirs;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) dirs.emplace_back(cwd);
    auto dirOf = [](std::string_view path) {
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return std::string(".");
      return std::string(path.substr(0, slash == 0 ? 1 : slash));
    };
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.starts_with("-artifact_prefix=")) {
        dirs.push_back(dirOf(arg.substr(17)));
      } else if (arg.starts_with("-exact_artifact_path=")) {
        dirs.push_back(dirOf(arg.substr(21)));
      } else if (!arg.starts_with('-') && isDirectory(arg)) {
        dirs.emplace_back(arg);
      }
    }
    return dirs;
  }

  static bool isRoot(const std::string& dir) {
    struct stat st, root;
    return ::stat(dir.c_str(), &st) == 0 && ::stat("/", &root) == 0 && st.st_dev == root.st_dev &&
           st.st_ino == root.st_ino;
  }

  static bool isDirectory(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  static bool warn(const std::string& what, int err = errno) {
    std::fprintf(stderr, "jail: %s: %s; inputs are not written to disk\n", what.c_str(),
                 std::strerror(err));
    return false;
  }

  std::string root_;
  bool ready_ = false;
  bool mounted_ = false;
};

}  // namespace berthstow::fuzz
