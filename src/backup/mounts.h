// The walk of every mount source of a backup record, shared by both modes.
#pragma once

#include "base/result.h"
#include "description/description.h"
#include "fsys/fsys.h"

namespace berthstow::backup {

// Walks each mount's Source in the record's order; the first failure ends it.
Status walkMounts(const description::Backup& record, const fsys::WalkFunc& fn);

}  // namespace berthstow::backup
