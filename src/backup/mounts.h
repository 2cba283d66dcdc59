// The walk of every mount source of a backup record, shared by both modes.
#pragma once

#include "base/result.h"
#include "description/description.h"
#include "fsys/fsys.h"

namespace berthstow::backup {

// Walks each mount's Source in the record's order; the first failure ends it.
// fn is either walk callback, with or without the place of each path.
template <typename Fn>
Status walkMounts(const description::Backup& record, const Fn& fn) {
  if (!record.Mounts) return {};
  for (const auto& mount : *record.Mounts) {
    if (auto st = fsys::walk(mount.Source, fn); !st) return st;
  }
  return {};
}

}  // namespace berthstow::backup
