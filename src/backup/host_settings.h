// The host configuration, networks and named volumes of a backup record.
#pragma once

#include "api/types.h"
#include "backup/daemon.h"
#include "base/result.h"
#include "description/description.h"

namespace berthstow::backup {

// Fills the record's HostConfig, Networks and Volumes from the inspection,
// asking the daemon for each network's and each named volume's definition.
// An inspection without a host configuration leaves all three none.
Status recordHostSettings(Daemon& daemon, const api::ContainerJSON& container,
                          description::Backup& record);

}  // namespace berthstow::backup
