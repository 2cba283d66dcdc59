// A restore beside the original, for trying a backup while production runs:
// the description turned into one of a copy that shares nothing with the
// original container.
#pragma once

#include <string>
#include <vector>

#include "description/description.h"

namespace berthstow::restore {

struct Copy {
  description::Backup backup;
  // One progress line per way in which the copy differs from the original.
  std::vector<std::string> notes;
};

// The copy is named `name`. Each named volume becomes a new one,
// "<name>-<volume>", and each bind source a new named volume, "<name>-<n>"
// (n counting the distinct sources from 1), at the same destinations, made
// with the daemon's default driver and no options (an option could name the
// original's storage); anonymous volumes are new anyway. No port is
// published, no network but the default one is joined (so no alias is
// taken and no client of the original reaches the copy by name), no
// namespace or volumes of another container are shared, and the restart
// policy is "no". The saved mounts keep their sources, so that the archive's
// entries map into the new volumes.
Copy copyOf(const description::Backup& original, const std::string& name);

}  // namespace berthstow::restore
