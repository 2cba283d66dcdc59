// Runs the command-line parser on the input split at NUL bytes into words,
// over a command tree shaped like the tool's: a silenced root with "backup"
// and "restore", the same options, and handlers that only record their call.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmdline/command.h"

namespace {

using namespace berthstow;

// The handlers capture this object's address and the options are bound to its members by pointer,
// so a Tree must stay where it was built: a copy or a move would still write to the old one.
struct Tree {
  cmdline::Command root, backup, restore;
  bool optTar = false, optAll = false, optStopped = false, optVerbose = false, optStart = false;
  std::string optLaunch;
  int handlerRuns = 0;
  std::vector<std::string> positional;

  Tree() {
    // Shared by both commands. It always returns success, so an error from execute() cannot have
    // come from a handler.
    auto record = [this](cmdline::Command&, const std::vector<std::string>& args) -> Status {
      ++handlerRuns;
      positional = args;
      return {};
    };
    root.use = "berthstow";
    root.shortDescription = "berthstow creates or restores backups of Docker containers";
    root.silenceErrors = true;
    root.silenceUsage = true;
    backup.use = "backup [container-id]";
    backup.shortDescription = "creates a backup of a container";
    backup.handler = record;
    backup.textOption(&optLaunch, "launch", 'l', "",
                      "launch external program with file-list as argument");
    backup.boolOption(&optTar, "tar", 't', "create tar backups");
    backup.boolOption(&optAll, "all", 'a', "backup all running containers");
    backup.boolOption(&optStopped, "stopped", 's',
                      "in combination with --all: also backup stopped containers");
    backup.boolOption(&optVerbose, "verbose", 'v', "print detailed backup progress");
    restore.use = "restore <backup file>";
    restore.shortDescription = "restores a backup of a container";
    restore.handler = record;
    // The letter 's' also stands for --stopped under backup, so its meaning depends on the command
    // chosen.
    restore.boolOption(&optStart, "start", 's', "start restored container");
    root.addCommand(&backup);
    root.addCommand(&restore);
  }
};

// N NUL bytes give N + 1 words, empty ones included: "a\0\0b" becomes "a", "", "b", and a trailing
// NUL adds an empty last word.
std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> words;
  // Without this, empty input would give one empty word, and a command line of no words would
  // never be tried.
  if (input.empty()) return words;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = input.find('\0', start);
    // At the last word end is npos, and substr cuts the oversized length down to what is left.
    words.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return words;
    start = end + 1;
  }
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto words = splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  // Built anew for each input, so that no option value or handler count carries over from the one
  // before.
  Tree tree;
  std::ostringstream out, err;
  const Status status = tree.root.execute(words, out, err);

  fuzz::check(tree.handlerRuns <= 1, "at most one handler runs");
  if (!status) {
    fuzz::check(tree.handlerRuns == 0, "an error comes before any handler, whose calls succeed",
                status.error().message);
    fuzz::check(!status.error().message.empty(), "an error has a text");
    fuzz::check(out.str().empty() && err.str().empty(), "a silenced root prints no error itself",
                out.str() + err.str());
    return 0;
  }
  // The count is 0 or 1 here, after the first check.
  if (tree.handlerRuns == 1) {
    fuzz::check(out.str().empty() && err.str().empty(), "a handler's run prints no help");
    // Checks membership only: a word out of order, repeated or dropped would pass.
    for (const auto& word : tree.positional) {
      fuzz::check(contains(words, word), "a positional word is a word of the command line", word);
    }
  } else {
    // Success without a handler must leave text on at least one stream; which one is left open.
    fuzz::check(!out.str().empty() || !err.str().empty(), "a run without a handler shows help");
  }
  return 0;
}
