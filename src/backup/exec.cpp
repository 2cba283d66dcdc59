#include "backup/exec.h"

#include <unistd.h>

#include <string_view>

#include "backup/engine_daemon.h"
#include "base/interrupt.h"
#include "base/output.h"

namespace berthstow::backup {

std::vector<std::string> splitAtSpaces(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (auto pos = line.find(' '); pos != std::string::npos; pos = line.find(' ', start)) {
    words.push_back(line.substr(start, pos - start));
    start = pos + 1;
  }
  words.push_back(line.substr(start));
  return words;
}

namespace {

// A longer line is printed in pieces of this size, so that a command that
// writes without line feeds cannot fill the memory.
constexpr std::size_t kMaxLine = 1 << 20;

// One of the command's streams, cut into lines under the container's name.
// Bytes go out as they came: a line feed ends a line, nothing else is
// touched.
class LinePrinter {
 public:
  LinePrinter(std::string prefix, bool toError) : prefix_(std::move(prefix)), toError_(toError) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      const std::size_t room = kMaxLine - line_.size();
      if (piece.size() >= room) {
        line_.append(piece.substr(0, room));
        bytes.remove_prefix(room);
        emit();
        continue;
      }
      line_.append(piece);
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      emit();
    }
  }

  // A last line without a line feed is printed too.
  void finish() {
    if (!line_.empty()) emit();
  }

 private:
  void emit() {
    const std::string text = prefix_ + line_;
    if (toError_) {
      output::errorLine(text);
    } else {
      output::line(text);
    }
    line_.clear();
  }

  std::string prefix_;
  bool toError_;
  std::string line_;
};

}  // namespace

Status runInContainer(Daemon& daemon, const std::string& id, const std::string& name,
                      const std::string& label, const std::string& command) {
  const std::string what = label + " in " + name;
  const std::vector<std::string> words = splitAtSpaces(command);
  if (words.front().empty()) return fail(what + ": no command");
  output::line("Running " + what + ": " + command);
  output::flush();
  LinePrinter out(name + ": ", false), err(name + ": ", true);
  auto code = daemon.exec(id, words, [&](int stream, std::string_view bytes) {
    (stream == 2 ? err : out).feed(bytes);
    return true;
  });
  out.finish();
  err.finish();
  output::flush();
  if (!code) return fail(what + ": " + code.error().message);
  if (*code != 0) return fail(what + ": exit status " + std::to_string(*code));
  return {};
}

Result<std::int64_t> EngineDaemon::exec(const std::string& id, const std::vector<std::string>& cmd,
                                        const engine::ExecOutput& output) {
  auto execId = client_.execCreate(ctx_, id, cmd);
  if (!execId) return unexpected(execId.error());
  auto started = client_.execStart(ctx_, *execId, output, [] { return interrupt::requested(); });
  if (!started && interrupt::requested()) {
    return unexpected(interrupt::error("while the command ran"));
  }
  if (!started) return unexpected(started.error());
  // The stream ends as the command exits; the daemon may record its exit
  // code a moment later.
  for (int tries = 0; tries < 250; ++tries) {
    auto state = client_.execInspect(ctx_, *execId);
    if (!state) return unexpected(state.error());
    if (!state->Running && state->ExitCode) return *state->ExitCode;
    ::usleep(20'000);
  }
  return fail("the daemon gave no exit code");
}

}  // namespace berthstow::backup
