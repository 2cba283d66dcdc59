/*
 * Reads, sets and removes extended attributes through one of three routes, and converts ACL values
 * between the kernel's bytes and text. An XattrTarget settles its route when it is made: an open
 * descriptor, the calls that take a directory and a name, or a path for the l* calls; its four
 * operations then follow the same choice. readXattrs() builds on them, listing the names first and
 * then fetching each value, and copes with attributes that change in between. The ACL half touches
 * no file: aclToText() decodes entry by entry, while aclFromText() parses, sorts and encodes,
 * asking the host's user and group databases only for names that come without an ID.
 */
#include "fsys/xattr.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "fsys/fsys.h"

namespace berthstow::fsys {
namespace {

// The calls that take a directory and a name (Linux 6.13), the same
// numbers on every architecture.
constexpr long kSetXattrAt = 463, kGetXattrAt = 464, kListXattrAt = 465, kRemoveXattrAt = 466;

// The argument block for getting and setting by directory and name. The buffer's address travels
// as a 64-bit integer, and the fixed alignment keeps the layout the same for 32-bit programs.
// Callers pass the block's size along with it.
struct XattrArgs {
  alignas(8) std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

// A kernel without them, or a filter that forbids unknown calls, answers
// for the root directory too.
bool atCalls() {
  // Probed once per process, by the first caller. A null buffer of size zero asks only for a
  // length, so nothing is written; an error other than these two still shows that the call exists.
  static const bool present = [] {
    long r = ::syscall(kListXattrAt, AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, nullptr, 0);
    return r >= 0 || (errno != ENOSYS && errno != EPERM);
  }();
  return present;
}

// Elsewhere a name in an open directory is reached through the directory's
// entry in /proc: the magic link leads to the directory itself, whatever
// its path has become, and the l* calls leave the last element unfollowed.
bool procFds() {
  static const bool present = [] {
    struct stat st;
    return ::stat("/proc/self/fd", &st) == 0;
  }();
  return present;
}

bool unsupported(int err) { return err == ENOTSUP || err == ENOSYS; }

// The kernel's ACL value: a version, then tag, permissions and ID for each
// entry, little-endian.
constexpr std::uint32_t kAclVersion = 2;
// After the header each entry takes 2 bytes of tag, 2 of permissions and 4 of ID, so three entries
// make 4 + 3 * 8 = 28 bytes.
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;
// The values rise in the order the kernel wants the entries, which is what lets aclFromText() sort
// by them.
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
// The ID of an entry that names nobody; number() refuses it as a real one.
constexpr std::uint32_t kNoId = 0xffffffff;

// The caller makes sure that at + width lies within s. Going through unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the higher bits.
std::uint32_t getLe(std::string_view s, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

void putLe(std::string& s, std::uint32_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// Keeps empty fields, which the ACL syntax depends on: "user::rw-" gives "user", "" and "rw-".
// Empty input gives one empty part. The parts point into the text behind s, which must outlive
// them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == s.npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Ten digits at most, so the sum cannot overflow 64 bits before it is compared; 4294967295 is
// refused because it is kNoId.
std::optional<std::uint32_t> number(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v >= kNoId) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> lookUp(std::string_view name, bool user) {
  std::string n(name);
  std::vector<char> buf(16384);
  if (user) {
    passwd pw, *found = nullptr;
    if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return std::nullopt;
    }
    return found->pw_uid;
  }
  group gr, *found = nullptr;
  if (::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// Turns one trimmed, non-empty entry into numbers; the error quotes the entry as it was given.
Result<AclEntry> parseEntry(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return fail("ACL entry \"" + std::string(text) + "\": " + why);
  };
  std::vector<std::string_view> f = splitOn(text, ':');
  if (f.size() == 4 && f[0] == "default") f.erase(f.begin());  // a default entry's own prefix
  if (f.size() < 2 || f.size() > 4) return bad("not tag:qualifier:permissions");
  std::string_view tag = f[0];
  // "other:r--" and "mask:rwx" may leave out the empty qualifier.
  std::string_view qualifier = f.size() == 2 ? "" : f[1];
  std::string_view perms = f.size() == 2 ? f[1] : f[2];
  AclEntry e{0, 0, kNoId};
  // Letters count wherever they stand and dashes add nothing: "rw-" gives 4 | 2 = 6.
  for (char c : perms) {
    if (c == 'r') {
      e.perm |= 4;
    } else if (c == 'w') {
      e.perm |= 2;
    } else if (c == 'x') {
      e.perm |= 1;
    } else if (c != '-') {
      return bad("unknown permission '" + std::string(1, c) + "'");
    }
  }
  bool user = tag == "user" || tag == "u";
  bool group = tag == "group" || tag == "g";
  if (tag == "mask" || tag == "m" || tag == "other" || tag == "o") {
    if (!qualifier.empty() || f.size() == 4) return bad("a qualifier where none belongs");
    e.tag = tag[0] == 'm' ? kMask : kOther;
    return e;
  }
  if (!user && !group) return bad("unknown tag");
  if (qualifier.empty()) {
    e.tag = user ? kUserObj : kGroupObj;
    return e;
  }
  e.tag = user ? kUser : kGroup;
  std::optional<std::uint32_t> id;
  // An ID in the fourth field wins over the name, which is then not looked up: "user:www:r--:1000"
  // means 1000 whatever the host calls that user.
  if (f.size() == 4) {
    id = number(f[3]);
    if (!id) return bad("invalid ID");
  } else if (!(id = number(qualifier))) {
    // Reached only when the qualifier is not a number, so "user:1000:r--" needs no such user on
    // the host.
    id = lookUp(qualifier, user);
    if (!id) return bad(std::string(user ? "no user " : "no group ") + "of that name");
  }
  e.id = *id;
  return e;
}

std::string permText(std::uint16_t perm) {
  return std::string{perm & 4 ? 'r' : '-', perm & 2 ? 'w' : '-', perm & 1 ? 'x' : '-'};
}

}  // namespace

// The descriptor is borrowed: the caller keeps it open while the target is in use.
XattrTarget XattrTarget::ofFd(int fd) {
  XattrTarget t;
  t.fd_ = fd;
  return t;
}

XattrTarget XattrTarget::at(int dirFd, const std::string& name) {
  XattrTarget t;
  if (atCalls()) {
    t.at_ = true;
    t.dirFd_ = dirFd;
    t.name_ = name;
  } else if (dirFd == AT_FDCWD || !procFds()) {
    t.path_ = name;
  } else {
    // With descriptor 7 and the name "a" this is "/proc/self/fd/7/a", which holds only in this
    // process and while dirFd stays open.
    t.path_ = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  }
  return t;
}

// As with the system calls, a size of zero asks for the length needed, and -1 leaves the reason in
// errno.
ssize_t XattrTarget::list(char* buf, std::size_t n) const {
  if (fd_ >= 0) return ::flistxattr(fd_, buf, n);
  if (at_) {
    return ::syscall(kListXattrAt, dirFd_, name_.c_str(), AT_SYMLINK_NOFOLLOW, buf, n);
  }
  return ::llistxattr(path_.c_str(), buf, n);
}

ssize_t XattrTarget::get(const std::string& key, char* buf, std::size_t n) const {
  if (fd_ >= 0) return ::fgetxattr(fd_, key.c_str(), buf, n);
  if (at_) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(n), 0};
    return ::syscall(kGetXattrAt, dirFd_, name_.c_str(), AT_SYMLINK_NOFOLLOW, key.c_str(), &args,
                     sizeof args);
  }
  return ::lgetxattr(path_.c_str(), key.c_str(), buf, n);
}

// Flags of 0 create the attribute or replace its value, whichever applies.
int XattrTarget::set(const std::string& key, std::string_view value) const {
  if (fd_ >= 0) return ::fsetxattr(fd_, key.c_str(), value.data(), value.size(), 0);
  if (at_) {
    XattrArgs args{reinterpret_cast<std::uintptr_t>(value.data()),
                   static_cast<std::uint32_t>(value.size()), 0};
    return static_cast<int>(::syscall(kSetXattrAt, dirFd_, name_.c_str(), AT_SYMLINK_NOFOLLOW,
                                      key.c_str(), &args, sizeof args));
  }
  return ::lsetxattr(path_.c_str(), key.c_str(), value.data(), value.size(), 0);
}

int XattrTarget::remove(const std::string& key) const {
  if (fd_ >= 0) return ::fremovexattr(fd_, key.c_str());
  if (at_) {
    return static_cast<int>(
        ::syscall(kRemoveXattrAt, dirFd_, name_.c_str(), AT_SYMLINK_NOFOLLOW, key.c_str()));
  }
  return ::lremovexattr(path_.c_str(), key.c_str());
}

// Asks for the size alone; any failure, such as a missing attribute, counts as no default ACL.
bool hasDefaultAcl(int dirFd) {
  return ::fgetxattr(dirFd, std::string(kAclDefault).c_str(), nullptr, 0) > 0;
}

Result<Xattrs> readXattrs(const XattrTarget& target, std::string_view path) {
  Xattrs out;
  std::vector<char> names;
  // Sizes are asked first, and asked again when a value grew in between.
  for (;;) {
    ssize_t n = target.list(nullptr, 0);
    if (n < 0 && unsupported(errno)) return out;
    if (n < 0) return fail(sysError("listxattr", path));
    if (n == 0) return out;
    names.resize(static_cast<std::size_t>(n));
    n = target.list(names.data(), names.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return fail(sysError("listxattr", path));
    // The list may have shrunk since its size was asked, so the unused tail is cut off before it
    // is parsed.
    names.resize(static_cast<std::size_t>(n));
    break;
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    // Names lie back to back, each ending in a zero byte: for "user.a" and "user.bc", at goes from
    // 0 to 7 to 15.
    std::string key(names.data() + at);
    at += key.size() + 1;
    if (key.empty()) continue;
    for (;;) {
      ssize_t n = target.get(key, nullptr, 0);
      if (n < 0 && errno == ENODATA) break;  // removed since the list was read
      if (n < 0) return fail(sysError("getxattr", path));
      value.resize(static_cast<std::size_t>(n));
      n = target.get(key, value.data(), value.size());
      if (n < 0 && errno == ERANGE) continue;
      if (n < 0 && errno == ENODATA) break;
      if (n < 0) return fail(sysError("getxattr", path));
      // The entry is made only here, so an attribute that vanished leaves no empty value behind.
      // The second call's length counts, as the value may have shrunk.
      out[key].assign(value.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  return out;
}

int writeXattr(const XattrTarget& target, const std::string& name, std::string_view value) {
  return target.set(name, value) == 0 ? 0 : errno;
}

std::optional<std::string> aclToText(std::string_view binary) {
  // The size is checked first, so that no getLe() here or in the loop reads past the end.
  if (binary.size() < kAclHeader || (binary.size() - kAclHeader) % kAclEntry != 0 ||
      getLe(binary, 0, 4) != kAclVersion) {
    return std::nullopt;
  }
  std::string text;
  for (std::size_t at = kAclHeader; at < binary.size(); at += kAclEntry) {
    auto tag = static_cast<std::uint16_t>(getLe(binary, at, 2));
    auto perm = static_cast<std::uint16_t>(getLe(binary, at + 2, 2));
    std::uint32_t id = getLe(binary, at + 4, 4);
    // Three letters can show only the low three bits; a larger value is refused rather than
    // silently cut.
    if (perm > 7) return std::nullopt;
    switch (tag) {
      case kUserObj:
        text += "user::";
        break;
      case kUser:
        text += "user:" + std::to_string(id) + ":";
        break;
      case kGroupObj:
        text += "group::";
        break;
      case kGroup:
        text += "group:" + std::to_string(id) + ":";
        break;
      case kMask:
        text += "mask::";
        break;
      case kOther:
        text += "other::";
        break;
      default:
        // One unknown tag rejects the whole value, so no partial ACL is returned.
        return std::nullopt;
    }
    text += permText(perm) + "\n";
  }
  return text;
}

Result<std::string> aclFromText(std::string_view text) {
  std::vector<AclEntry> entries;
  // The items are views into this copy, so it has to live through the loop; the parsed entries
  // hold only numbers.
  std::string unified(text);
  std::replace(unified.begin(), unified.end(), '\n', ',');
  for (std::string_view item : splitOn(unified, ',')) {
    // getfacl's comments; a line may end in "\r\n".
    item = trimEnd(trimStart(item.substr(0, item.find('#')), " \t"), " \t\r");
    // Skips what blank lines, comment lines and a final newline leave behind.
    if (item.empty()) continue;
    auto e = parseEntry(item);
    if (!e) return unexpected(e.error());
    entries.push_back(*e);
  }
  if (entries.empty()) return fail("ACL has no entries");
  // The kernel takes entries in the order of their tags, and named ones by ID.
  std::stable_sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    // Entries given as other, user:1000, user:: come out with tags 0x01, 0x02, 0x20.
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string binary;
  putLe(binary, kAclVersion, 4);
  for (const auto& e : entries) {
    putLe(binary, e.tag, 2);
    putLe(binary, e.perm, 2);
    putLe(binary, e.id, 4);
  }
  return binary;
}

}  // namespace berthstow::fsys
