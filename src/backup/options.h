// The backup command's options as one value, so that the work is given them
// rather than reading the command line's variables.
#pragma once

#include <string>
#include <vector>

namespace berthstow::backup {

struct Options {
  // The external command run after a JSON-mode backup; empty for none.
  std::string launch;
  // One archive per container instead of a description and a file list.
  bool tar = false;
  // Every container the daemon lists.
  bool all = false;
  // With `all`: stopped containers too.
  bool stopped = false;
  // A line for every path added.
  bool verbose = false;
  // With `all`: the daemon's list filters, each "KEY=VALUE" as typed.
  std::vector<std::string> filters;
  // The directory the outputs go into, empty for the current one; "-" puts
  // the one archive on standard output.
  std::string output;
  // Every container frozen, or stopped and started again, while its files
  // are read.
  bool pause = false;
  bool stop = false;
  // How the archive is compressed, "zstd[:LEVEL]" or "gzip[:LEVEL]"; empty
  // for not at all.
  std::string compress;
};

}  // namespace berthstow::backup
