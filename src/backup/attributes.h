// A path's extended attributes in its archive header, in the records GNU tar
// and bsdtar read: ACLs in their text form, every other attribute as it is.
#pragma once

#include <string>

#include "base/result.h"
#include "fsys/fsys.h"
#include "tar/tar.h"

namespace berthstow::backup {

// Reads them where the walk found the path, never following a link.
Status addAttributes(tar::Header& h, const std::string& path, const fsys::WalkPlace& place);

}  // namespace berthstow::backup
