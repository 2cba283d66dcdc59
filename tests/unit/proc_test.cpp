/*
 * Starts small shell scripts through run() and checks the returned error text together with a file
 * the script leaves behind. Scripts report through the file named in BSTEST_OUT, because their
 * standard streams lead to the null device. Environment and working directory belong to the whole
 * process, so scoped objects change them and restore them when the test or loop pass ends. errorOf
 * turns success into an empty string, which lets one table column cover both outcomes.
 */
#include "proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "support/runner.h"

namespace berthstow::proc {
namespace {

using testing::readFileOrDie;
using testing::TempDir;
using testing::writeFileOrDie;
using namespace std::string_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // name is kept as a bare pointer, so it must outlive this object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Owns the malloc'd string from get_current_dir_name and frees it only after changing back.
// Declare it after the TempDir it enters, so that the directory is left before the TempDir is
// destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(::get_current_dir_name()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() {
    EXPECT_EQ(::chdir(old_), 0);
    std::free(old_);
  }

 private:
  char* old_;
};

// The explicit chmod makes the mode exact whatever the umask is. A failed ASSERT here returns from
// this helper only, and the calling test goes on.
void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  writeFileOrDie(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string errorOf(const Status& s) { return s ? "" : s.error().message; }

TEST(Run, PassesEveryArgumentUnchanged) {
  TempDir tmp;
  // Ending each argument with a NUL keeps empty arguments and embedded newlines distinguishable in
  // the output.
  writeScript(tmp / "args", "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$BSTEST_OUT\"; done\n");
  ScopedEnv out("BSTEST_OUT", tmp / "out");
  ASSERT_EQ(errorOf(run({tmp / "args", "", "two words", "%tag", "line\nfeed", "\xc3\xa9", ""})),
            "");
  // The s suffix keeps the embedded NULs; as a plain C string this would end before its first
  // character. The leading NUL is the empty first argument, and the second of the two at the end
  // is the empty last one.
  EXPECT_EQ(readFileOrDie(tmp / "out"), "\0two words\0%tag\0line\nfeed\0\xc3\xa9\0\0"s);
}

TEST(Run, StandardStreamsAreTheNullDeviceAndTheWorkingDirectoryIsInherited) {
  TempDir tmp;
  // $$ stays the script's own pid inside the command substitution, so readlink looks at the
  // script's descriptors and not at its own, where stdout is a pipe.
  writeScript(tmp / "probe",
              "echo leaked; echo leaked >&2\n"
              "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "printf '%s\\n%s\\n' \"$fds\" \"$(pwd -P)\" > \"$BSTEST_OUT\"\n");
  ScopedEnv out("BSTEST_OUT", tmp / "out");
  ScopedCwd cwd(tmp.path());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status s = run({"./probe"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(errorOf(s), "");
  // pwd -P prints a path without symbolic links, so the expected path has to be resolved as well.
  char real[4096];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(readFileOrDie(tmp / "out"),
            "/dev/null\n/dev/null\n/dev/null\n" + std::string(real) + "\n");
}

TEST(Run, LooksUpNamesWithoutSlashInPath) {
  TempDir tmp;
  // Only an executable regular file counts: a plain file and a directory of
  // the same name earlier in PATH are passed over.
  for (const char* d : {"plain", "dir", "bin", "cwd"})
    ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
  writeScript(tmp / "plain/prog", "exit 7\n", 0644);
  ASSERT_EQ(::mkdir((tmp / "dir/prog").c_str(), 0755), 0);
  writeScript(tmp / "bin/prog", "echo bin > \"$BSTEST_OUT\"\n");
  writeScript(tmp / "cwd/prog", "echo cwd > \"$BSTEST_OUT\"\n");
  ScopedEnv out("BSTEST_OUT", tmp / "out");
  ScopedCwd cwd(tmp / "cwd");

  struct Case {
    std::string path, error, ran;
  };
  // The / operator binds tighter than +, so each piece is a path under tmp with the colon already
  // at its end. An empty `ran` means that no program may run.
  for (const Case& c : std::vector<Case>{
           {tmp / "plain:" + tmp / "dir:" + tmp / "bin", "", "bin\n"},
           // Empty and relative elements never stand for the working directory.
           {tmp / "plain::" + tmp / "bin", "", "bin\n"},
           {":" + tmp / "plain", "exec: \"prog\": executable file not found in $PATH", ""},
           {"", "exec: \"prog\": executable file not found in $PATH", ""},
           {".:cwd:../cwd", "exec: \"prog\": executable file not found in $PATH", ""},
           {tmp / "plain:" + tmp / "dir", "exec: \"prog\": executable file not found in $PATH", ""},
       }) {
    SCOPED_TRACE(c.path);
    ::unlink((tmp / "out").c_str());
    // The changed PATH does not hinder the scripts: they name /bin/sh in full and use only the
    // shell's built-in echo.
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(errorOf(run({"prog"})), c.error);
    EXPECT_EQ(c.ran.empty() ? "" : readFileOrDie(tmp / "out"), c.ran);
  }
}

TEST(Run, ReportsHowTheProgramEnded) {
  TempDir tmp;
  writeScript(tmp / "noexec", "exit 0\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // A name without a slash fails in the PATH lookup and is quoted with escapes; one with a slash
  // fails at execution and carries the system's error text.
  for (const Case& c : std::vector<Case>{
           {{"sh", "-c", "exit 0"}, ""},
           {{"sh", "-c", "exit 3"}, "exit status 3"},
           {{"sh", "-c", "exit 255"}, "exit status 255"},
           {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
           {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
           {{"sh", "-c", "kill -INT $$"}, "signal: interrupt"},
           {{"sh", "-c", "kill -USR1 $$"}, "signal: user defined signal 1"},
           {{}, "exec: no command"},
           {{"", "arg"}, "exec: no command"},
           {{"bstest-no-such-program"},
            "exec: \"bstest-no-such-program\": executable file not found in $PATH"},
           {{"say \"hi\"\n"}, "exec: \"say \\\"hi\\\"\\n\": executable file not found in $PATH"},
           {{tmp / "missing"}, "fork/exec " + tmp / "missing" + ": No such file or directory"},
           {{tmp / "noexec"}, "fork/exec " + tmp / "noexec" + ": Permission denied"},
       }) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(errorOf(run(c.argv)), c.error);
  }
}

// True once the process is gone or a zombie, looked at for up to 5 s.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::string stat;
    try {
      stat = readFileOrDie("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
      return true;
    }
    // The command name stands in parentheses and may itself contain one, so the last is sought. In
    // "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
    ::usleep(10'000);
  }
  return false;
}

// The program signals this process itself, so the signal is known to come
// while the wait is under way; what it started in the background (here a
// sleep that would outlive it) goes with it.
TEST(Run, ASignalToTheToolEndsTheWaitAndTheProgramsGroup) {
  interrupt::install();
  TempDir tmp;
  // Both pids are written before the kill, so the file is complete once the signal arrives. The
  // final wait keeps the program alive until it is ended from outside.
  writeScript(tmp / "prog",
              "echo $$ > \"$BSTEST_OUT\"\n"
              "sleep 60 &\n"
              "echo $! >> \"$BSTEST_OUT\"\n"
              "kill -$BSTEST_SIG $PPID\n"
              "wait\n");
  ScopedEnv out("BSTEST_OUT", tmp / "out");
  for (const char* sig : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(sig);
    ScopedEnv which("BSTEST_SIG", sig);
    EXPECT_EQ(errorOf(run({tmp / "prog"})),
              "interrupted by SIG"s + sig + " while waiting for " + tmp / "prog");
    const std::string pids = readFileOrDie(tmp / "out");
    const pid_t group = std::stoi(pids);
    const pid_t sleeper = std::stoi(pids.substr(pids.find('\n') + 1));
    // The program is reaped, and the sleep it left is ended (a zombie until
    // whoever inherited it reaps it).
    EXPECT_EQ(::waitpid(group, nullptr, WNOHANG), -1);
    EXPECT_TRUE(endsSoon(sleeper)) << "the program's background child still runs";
    // A signal still on record would make the next run() refuse to start, as the last part of this
    // test shows.
    interrupt::resetForTest();
  }
  // A signal that came before the program started: nothing is started.
  ::raise(SIGTERM);
  EXPECT_EQ(errorOf(run({tmp / "prog"})), "interrupted by SIGTERM before starting " + tmp / "prog");
  interrupt::resetForTest();
}

}  // namespace
}  // namespace berthstow::proc
