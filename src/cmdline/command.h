// A general command-line parser: a tree of commands with long and short
// options, generated help, an automatic help option and help subcommand, and
// suggestions for mistyped subcommands. Knows nothing of Docker.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace berthstow::cmdline {

class Command;
using Handler = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

struct Option {
  std::string name;    // long name, without "--"
  char shorthand = 0;  // 0 when none
  std::string usage;
  bool isBool = false;
  bool* boolTarget = nullptr;
  std::string* textTarget = nullptr;
  std::string defaultText;
  // Set for an option that may be given again: each value is appended.
  std::vector<std::string>* listTarget = nullptr;
  // What the help shows after a text option's name.
  std::string valueName = "string";
};

class Command {
 public:
  std::string use;  // first word is the name
  std::string shortDescription;
  std::string longDescription;
  Handler handler;
  // Honoured on the command that fails or on any command above it: when set,
  // the parser writes nothing to err after a failed run.
  bool silenceErrors = false;
  bool silenceUsage = false;

  std::string name() const;
  // Registers an option bound to a process-wide variable, set to its default.
  void boolOption(bool* target, std::string name, char shorthand, std::string usage);
  void textOption(std::string* target, std::string name, char shorthand, std::string defaultValue,
                  std::string usage);
  // An option that may be given several times, each value appended in
  // the order given; empty by default.
  void listOption(std::vector<std::string>* target, std::string name, char shorthand,
                  std::string valueName, std::string usage);
  void addCommand(Command* child);

  const std::vector<Command*>& commands() const { return children_; }
  Command& root();
  // The options the command accepts: its own and, unless it defines one
  // named "help", the automatic help option (left unbound here).
  std::vector<Option> acceptedOptions() const;
  // "berthstow backup" for a subcommand.
  std::string commandPath() const;
  // The path of the parent and the whole use line: "berthstow backup [container-id]".
  std::string useLine() const;
  std::string helpText() const;
  // The help text without its first section.
  std::string usageText() const;

  // Runs the parser on the arguments (the program's own name excluded),
  // printing help to out and the "Unknown help topic" text to err. At most
  // one handler runs. The returned error is the one to print. Called on a
  // subcommand, it runs from the root.
  Status execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  std::vector<Option> options_;
  std::vector<Command*> children_;
  Command* parent_ = nullptr;
  std::unique_ptr<Command> helpCommand_;
  // The streams of the run in progress, set on the root by execute.
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  friend class Parser;
};

}  // namespace berthstow::cmdline
