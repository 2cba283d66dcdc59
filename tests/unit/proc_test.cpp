/*
 * Starts real programs through run and checks what they are given and how their end is reported. A
 * child's standard streams lead to the null device, so the scripts answer through a file named in
 * BSTEST_OUT, which the test reads after run has returned. Environment and working directory
 * belong to the whole process. The two guard classes change them for one scope and restore them,
 * which also means these tests cannot share a process with threads that depend on either.
 */
#include "proc/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // Only the name's pointer is kept, so the name must outlive the guard; the tests pass
    // literals.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again, since an empty value is not the same as none.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Declared after the TempDir in each test, so it is destroyed first and the process has left the
// directory before that object goes. The saved path comes from malloc, hence the free.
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

// chmod sets the mode exactly, whatever the umask is. A failed ASSERT leaves this helper but not
// the test that called it.
void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  writeFileOrDie(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Maps success to an empty string, so one comparison covers both outcomes.
std::string errorOf(const Status& s) { return s ? "" : s.error().message; }

TEST(Run, PassesEveryArgumentUnchanged) {
  TempDir tmp;
  // Ending each argument with a NUL keeps empty arguments and embedded newlines apart.
  writeScript(tmp / "args", "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$BSTEST_OUT\"; done\n");
  ScopedEnv out("BSTEST_OUT", tmp / "out");
  ASSERT_EQ(errorOf(run({tmp / "args", "", "two words", "%tag", "line\nfeed", "\xc3\xa9", ""})),
            "");
  // The s suffix keeps the embedded NULs. The leading NUL is the first, empty argument, and the
  // second of the two at the end is the last one.
  EXPECT_EQ(readFileOrDie(tmp / "out"), "\0two words\0%tag\0line\nfeed\0\xc3\xa9\0\0"s);
}

TEST(Run, StandardStreamsAreTheNullDeviceAndTheWorkingDirectoryIsInherited) {
  TempDir tmp;
  // Inside $(...) readlink's own output is a pipe, so the script asks about $$, the shell itself.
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
  char real[4096];
  // pwd -P prints a path free of symbolic links, and the temporary directory may lie behind one.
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
  // A directory with mode 0755 has its execute bits set, so a check of permission alone would
  // accept it.
  ASSERT_EQ(::mkdir((tmp / "dir/prog").c_str(), 0755), 0);
  writeScript(tmp / "bin/prog", "echo bin > \"$BSTEST_OUT\"\n");
  writeScript(tmp / "cwd/prog", "echo cwd > \"$BSTEST_OUT\"\n");
  ScopedEnv out("BSTEST_OUT", tmp / "out");
  // A runnable prog waits here, so reading an empty or relative element as the working directory
  // would run it instead of failing.
  ScopedCwd cwd(tmp / "cwd");

  struct Case {
    std::string path, error, ran;
  };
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
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(errorOf(run({"prog"})), c.error);
    // The output was removed at the start of the round, so it cannot be left over from an earlier
    // row. Where nothing should run there is no file to read.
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
  // A name with a slash skips the PATH search, so its failure comes from the exec and carries the
  // system's error text. Names that were searched for are quoted and escaped in the message.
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
    // back() on an empty vector is undefined, and one row has no arguments at all.
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.back());
    EXPECT_EQ(errorOf(run(c.argv)), c.error);
  }
}

}  // namespace
}  // namespace berthstow::proc
