// A path's extended attributes in its archive header, in the records GNU tar
// and bsdtar read: ACLs in their text form, every other attribute as it is.
#pragma once

#include <string>

#include "base/result.h"
#include "fsys/fsys.h"
#include "fsys/xattr.h"
#include "tar/tar.h"

namespace berthstow::backup {

// Reads them where the walk found the path, never following a link.
Status addAttributes(tar::Header& h, const std::string& path, const fsys::WalkPlace& place);
// Reads them from the file itself, open or found by name.
Status addAttributes(tar::Header& h, const std::string& path, const fsys::XattrTarget& target);

}  // namespace berthstow::backup
