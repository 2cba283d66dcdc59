// What a restore makes before and after the container's creation so that
// the new container is the saved one: its networks, its named volumes, its
// bind sources, its host configuration and its network endpoints.
#pragma once

#include <set>
#include <string>

#include "base/result.h"
#include "description/description.h"
#include "json/value.h"
#include "restore/daemon.h"

namespace berthstow::restore {

// The host configuration of the creation request. From a description that
// carries one: the saved host configuration with the saved port map as its
// port bindings. From one written before: the port bindings alone. Either
// way, a volume mount is added at the destination of every saved volume
// that the request would otherwise not give the new container (named ones
// by their name, the others anonymous), so that no volume's files go back to
// the old volume's host path, where no container sees them.
// The saved anonymous volumes named in `byName` are mounted under their
// saved names instead (see prepareHost).
json::Value creationHostConfig(const description::Backup& backup,
                               const std::set<std::string>& byName = {});

// The network the container joins at its creation: the one its network
// mode names, "bridge" for the default mode; empty for none.
std::string primaryNetwork(const description::Backup& backup);

// {"EndpointsConfig": {primary: its saved endpoint settings}}, or null when
// the description has no endpoint for the primary network or the primary is
// the engine's default one.
json::Value creationNetworkingConfig(const description::Backup& backup);

// Before the creation: the missing networks made from their definitions,
// the missing named volumes made with their driver, options and labels,
// and the missing bind sources made as directories, or as empty files for
// those in `fileSources` (sources that the archive restores as a single
// file), and the saved anonymous volumes named in `byName` made again
// under their saved names, still marked anonymous where the engine reads a
// mark. One progress line each.
Status prepareHost(Daemon& daemon, const description::Backup& backup,
                   const std::set<std::string>& fileSources,
                   const std::set<std::string>& byName = {});

// The saved anonymous volumes whose names no volume on the daemon has: a
// restore from the description makes them again under those names, so that
// the files an external archiver put back at their saved host paths are the
// new container's. Asks the daemon, makes nothing.
Result<std::set<std::string>> freeAnonymousVolumes(Daemon& daemon,
                                                   const description::Backup& backup);

// The saved bind sources that do not exist on the host, for a restore that
// makes them.
std::set<std::string> missingBindSources(const description::Backup& backup);

// After the creation: the container connected to every saved network but
// the primary one, with its endpoint settings.
Status connectNetworks(Daemon& daemon, const description::Backup& backup, const std::string& id);

}  // namespace berthstow::restore
