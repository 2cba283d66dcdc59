// The root command as users see it: help texts, where messages go, exit
// statuses, unknown commands and option errors. No daemon socket exists in
// these runs, so anything that reached the engine would fail differently.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/runner.h"

namespace berthstow::testing {
namespace {

using Args = std::vector<std::string>;

// An empty socket: no daemon at all.
const RunOptions kNoDaemon{};

// Each help constant is compared with the whole output byte for byte, so spacing and the final
// newline count. Everything after the first line and the blank one below it repeats kRootUsage, so
// an edit to the command list belongs in both.
constexpr const char* kRootHelp = R"(berthstow creates or restores backups of Docker containers

Usage:
  berthstow [command]

Available Commands:
  backup      creates a backup of a container
  help        Help about any command
  restore     restores a backup of a container

Flags:
  -h, --help   help for berthstow

Use "berthstow [command] --help" for more information about a command.
)";

// The same text without the description, expected after the complaint about an unknown help topic.
// The rows of the error test expect no usage text at all.
constexpr const char* kRootUsage = R"(Usage:
  berthstow [command]

Available Commands:
  backup      creates a backup of a container
  help        Help about any command
  restore     restores a backup of a container

Flags:
  -h, --help   help for berthstow

Use "berthstow [command] --help" for more information about a command.
)";

// The descriptions line up three spaces after the longest entry, here the one for --filter. A
// longer flag would move the whole column, not just its own row.
constexpr const char* kBackupHelp = R"(creates a backup of a container

Usage:
  berthstow backup [container-id] [flags]

Flags:
  -a, --all                backup all running containers
      --compress string    with --tar: compress the archive, zstd[:LEVEL] or gzip[:LEVEL]
  -f, --filter KEY=VALUE   in combination with --all: only the containers the daemon lists for this filter (repeatable)
  -h, --help               help for backup
  -l, --launch string      launch external program with file-list as argument
  -o, --output string      write the backup into this directory (- for standard output with --tar)
  -p, --pause              pause the container while its files are read
      --stop               stop the container while its files are read, then start it again
  -s, --stopped            in combination with --all: also backup stopped containers
  -t, --tar                create tar backups
  -v, --verbose            print detailed backup progress
)";

constexpr const char* kRestoreHelp = R"(restores a backup of a container

Usage:
  berthstow restore <backup file> [flags]

Flags:
      --existing string   keep or replace a volume or bind source that holds data or serves a container
  -h, --help              help for restore
      --name string       restore as a copy under this name that touches nothing of the original
  -s, --start             start restored container
)";

// Only help asked about itself prints this; a bare help prints the root text instead.
constexpr const char* kHelpHelp = R"(Help provides help for any command in the application.
Simply type berthstow help [path to command] for full details.

Usage:
  berthstow help [command] [flags]

Flags:
  -h, --help   help for help
)";

// One command line and the complete stdout it must give. Stderr and exit status are not stored
// because they are the same for all rows of a table.
struct Case {
  Args args;
  std::string out;
};

TEST(RootHelp, PrintedOnStdoutWithStatusZero) {
  // In the -th row the h sits in a bundle behind the boolean t and after a container name, and
  // still wins: help is printed and no backup is tried.
  const std::vector<Case> cases = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      // The option swallows the word while the root looks for its command.
      {{"--help", "backup"}, kRootHelp},
      {{"backup", "--help"}, kBackupHelp},
      {{"help", "backup"}, kBackupHelp},
      {{"backup", "web", "-th"}, kBackupHelp},
      {{"restore", "-h"}, kRestoreHelp},
      {{"help", "restore"}, kRestoreHelp},
      {{"help", "--help"}, kHelpHelp},
  };
  for (const Case& c : cases) {
    // All rows share the same expectations, so the trace is what tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = runBerthstow(c.args, kNoDaemon);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Runs a copy under another file name and expects unchanged text, so the name in the help can't
// come from the path the program was started with.
TEST(RootHelp, NamesTheToolWhateverTheFileIsCalled) {
  TempDir dir;
  const std::string copy = dir / "renamed-tool";
  std::filesystem::copy_file(BERTHSTOW_BINARY, copy);
  // The command goes through a shell, hence the quotes around the path. Stderr is dropped, so only
  // stdout is compared.
  std::FILE* pipe = ::popen(("'" + copy + "' --help 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // A read may fill only part of the buffer and adds no terminator, so exactly n bytes are
  // appended until a read returns 0.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // This waits for the child and returns a wait status, not an exit code. The macros below decode
  // it, and death by a signal fails the test too.
  const int status = ::pclose(pipe);
  EXPECT_EQ(out, kRootHelp);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Unlike an unknown command, an unknown topic leaves stdout empty and still exits with 0.
TEST(RootHelp, UnknownTopicGoesToStderr) {
  const RunResult r = runBerthstow({"help", "nosuch"}, kNoDaemon);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Unknown help topic [`nosuch`]\n") + kRootUsage);
  EXPECT_EQ(r.status, 0);
}

TEST(RootErrors, PrintedOnceOnStdoutWithStatus255) {
  // Short flags are read letter by letter: in -txv the t is accepted, x fails, and the message
  // quotes what is left, -xv. In the -v row the root doesn't know the flag and skips backup as its
  // value, so web is taken for the command. A suggestion appears for a near miss such as bakup or
  // a prefix such as ba, while xyz gets the first line alone.
  const std::vector<Case> cases = {
      {{"bakup", "web"},
       "unknown command \"bakup\" for \"berthstow\"\n\nDid you mean this?\n\tbackup\n\n"},
      {{"ba"}, "unknown command \"ba\" for \"berthstow\"\n\nDid you mean this?\n\tbackup\n\n"},
      {{"restor"},
       "unknown command \"restor\" for \"berthstow\"\n\nDid you mean this?\n\trestore\n\n"},
      {{"xyz"}, "unknown command \"xyz\" for \"berthstow\"\n"},
      {{"-v", "backup", "web"}, "unknown command \"web\" for \"berthstow\"\n"},
      {{"--tar"}, "unknown flag: --tar\n"},
      {{"backup", "--launch"}, "flag needs an argument: --launch\n"},
      {{"backup", "web", "-tl"}, "flag needs an argument: 'l' in -l\n"},
      {{"backup", "--tar=maybe", "web"},
       "invalid argument \"maybe\" for \"-t, --tar\" flag: not a boolean value\n"},
      {{"backup", "--nope=1", "web"}, "unknown flag: --nope\n"},
      {{"backup", "-txv", "web"}, "unknown shorthand flag: 'x' in -xv\n"},
      {{"restore", "---x", "a.tar"}, "bad flag syntax: ---x\n"},
      // Handler errors, raised before any engine operation.
      {{"backup"}, "backup requires the ID of a container\n"},
      {{"restore"}, "restore requires a .json or .tar backup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = runBerthstow(c.args, kNoDaemon);
    // Comparing the whole output also catches a message printed twice or followed by usage text.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
  }
}

}  // namespace
}  // namespace berthstow::testing
