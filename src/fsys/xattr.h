// Extended attributes of one file, read and set without following a
// symbolic link, and POSIX ACLs turned between the kernel's binary form and
// the text form that archives carry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace berthstow::fsys {

using Xattrs = std::map<std::string, std::string>;

inline constexpr std::string_view kAclAccess = "system.posix_acl_access";
inline constexpr std::string_view kAclDefault = "system.posix_acl_default";
inline constexpr std::string_view kCapability = "security.capability";

// The file whose attributes are read or set: an open descriptor of it, or a
// name in an open directory (AT_FDCWD and a path for a path); a symbolic
// link named so is the link itself.
class XattrTarget {
 public:
  static XattrTarget ofFd(int fd);
  static XattrTarget at(int dirFd, const std::string& name);

  ssize_t list(char* buf, std::size_t n) const;
  ssize_t get(const std::string& key, char* buf, std::size_t n) const;
  int set(const std::string& key, std::string_view value) const;
  int remove(const std::string& key) const;

 private:
  int fd_ = -1;
  bool at_ = false;  // dirFd_ and name_ for the *xattrat calls
  int dirFd_ = -1;
  std::string name_;
  std::string path_;  // otherwise: for the l* calls
};

// Every attribute with its value; none on a file system without them.
// Errors read "listxattr <path>: ..." or "getxattr <path>: ...".
Result<Xattrs> readXattrs(const XattrTarget& target, std::string_view path);
// 0, or the error number of the refusal.
int writeXattr(const XattrTarget& target, const std::string& name, std::string_view value);
// True when the open directory has a default ACL, which what is made in it
// inherits.
bool hasDefaultAcl(int dirFd);

// The text form of a binary ACL ("user::rw-\nuser:1000:r--\n...", numeric
// IDs, one entry a line); nullopt when the value is not one.
std::optional<std::string> aclToText(std::string_view binary);
// The binary form of an ACL in text form: entries separated by "," or a
// newline, "tag:qualifier:perms" with an optional fourth field holding the
// numeric ID (as bsdtar writes it), a qualifier that is a number or a name
// of the host's databases. An error that says what is wrong otherwise.
Result<std::string> aclFromText(std::string_view text);

}  // namespace berthstow::fsys
