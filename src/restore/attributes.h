// An entry's extended attributes, ACLs and file capability, set on what the
// restore made of it.
#pragma once

#include <string>

#include "fsys/xattr.h"
#include "tar/tar.h"

namespace berthstow::restore {

// What a file made in its directory holds besides the entry's attributes.
enum class Inherited {
  nothing,
  defaultAcl,  // its directory's default ACL, made its own ACLs
};

// Runs after the owner is set (a change of owner clears a file's
// capability) and after the mode (an access ACL carries the group and
// other bits the mode set). An attribute that the file system or the
// kernel refuses (a namespace the file system lacks, a user attribute on a
// link) costs one line, and the restore goes on: what the target can hold
// is the host's choice, and one refusal would otherwise stop every file
// after it. ACLs inherited from the directory go unless the entry has its
// own.
void applyAttributes(const tar::Header& h, const fsys::XattrTarget& target, const std::string& path,
                     Inherited inherited = Inherited::nothing);

}  // namespace berthstow::restore
