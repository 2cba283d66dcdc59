// The run of the parser: finding the command to run, parsing its options,
// and either showing help or calling the handler.
#include <algorithm>
#include <optional>
#include <ostream>

#include "cmdline/command.h"
#include "cmdline/text.h"

namespace berthstow::cmdline {
namespace {

// The result points into options, so it holds only while that vector lives and is not changed.
const Option* findLong(const std::vector<Option>& options, std::string_view name) {
  auto it = std::find_if(options.begin(), options.end(),
                         [&](const Option& option) { return option.name == name; });
  return it == options.end() ? nullptr : &*it;
}

const Option* findShort(const std::vector<Option>& options, char letter) {
  auto it = std::find_if(options.begin(), options.end(), [&](const Option& option) {
    // The test against 0 keeps options without a shorthand from matching a zero byte in an
    // argument.
    return option.shorthand != 0 && option.shorthand == letter;
  });
  return it == options.end() ? nullptr : &*it;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Accepts exactly these spellings; others, such as "yes" or "tRUE", give nullopt, which assign
// turns into an error.
std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

std::string displayNames(const Option& option) {
  if (option.shorthand == 0) return "--" + option.name;
  return std::string("-") + option.shorthand + ", --" + option.name;
}

Status assign(const Option& option, const std::string& value) {
  if (!option.isBool) {
    if (option.textTarget) *option.textTarget = value;
    if (option.listTarget) option.listTarget->push_back(value);
    return {};
  }
  const std::optional<bool> parsed = parseBool(value);
  if (!parsed) {
    return fail("invalid argument " + quote(value) + " for " + quote(displayNames(option)) +
                " flag: not a boolean value");
  }
  if (option.boolTarget) *option.boolTarget = *parsed;
  return {};
}

// Walks the option words of one parse over the arguments, collecting the
// positional words.
class OptionParser {
 public:
  // Keeps references only, so both vectors must outlive the parser.
  OptionParser(const std::vector<Option>& options, const std::vector<std::string>& args)
      : options_(options), args_(args) {}

  Result<std::vector<std::string>> run() {
    for (next_ = 0; next_ < args_.size();) {
      // next_ moves past the word before it is handled, so that an option needing a separate value
      // finds it at args_[next_] and can step over it.
      const std::string& word = args_[next_++];
      Status status;
      // Everything after "--" is positional, even words that look like options; the "--" itself is
      // dropped.
      if (word == "--") {
        positional_.insert(positional_.end(), args_.begin() + next_, args_.end());
        break;
      } else if (word.starts_with("--")) {
        // A lone "-" fails both this test and the next and counts as positional.
        status = parseLong(word);
      } else if (word.size() > 1 && word[0] == '-') {
        status = parseShortGroup(word.substr(1));
      } else {
        positional_.push_back(word);
      }
      if (!status) return unexpected(status.error());
    }
    return positional_;
  }

 private:
  Status parseLong(const std::string& word) {
    const std::string body = word.substr(2);
    // Refuses a name that is empty or begins with "-" or "=", as in "---x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + word);
    const auto equals = body.find('=');
    const std::string name = body.substr(0, equals);
    const Option* option = findLong(options_, name);
    if (!option) return fail("unknown flag: --" + name);
    // "--out=" assigns the empty text, and "--out=a=b" assigns "a=b", since only the first "="
    // splits the word.
    if (equals != std::string::npos) return assign(*option, body.substr(equals + 1));
    // A boolean never takes the following word: in "--flag false" the flag becomes true and
    // "false" stays positional. Turning it off needs "--flag=false".
    if (option->isBool) return assign(*option, "true");
    if (next_ == args_.size()) return fail("flag needs an argument: " + word);
    return assign(*option, args_[next_++]);
  }

  // Handles the letters after one "-" from the left. Booleans may be chained; the first text
  // option takes the rest of the group, or the next word if nothing is left. With boolean a and
  // text o, "-aofile" sets a, then gives o the value "file".
  Status parseShortGroup(std::string group) {
    while (!group.empty()) {
      const Option* option = findShort(options_, group[0]);
      // The cast stops a byte from 0x80 up from being sign-extended into a huge code point on its
      // way to quoteRune.
      const auto letter = static_cast<unsigned char>(group[0]);
      if (!option) return fail("unknown shorthand flag: " + quoteRune(letter) + " in -" + group);
      // Needs at least one character after "=". For a text option, "-o=x" gives "x", while "-o="
      // goes on to the rest-of-group rule and gives "=".
      if (group.size() > 2 && group[1] == '=') return assign(*option, group.substr(2));
      if (option->isBool) {
        if (Status s = assign(*option, "true"); !s) return s;
        group.erase(0, 1);
        continue;
      }
      if (group.size() > 1) return assign(*option, group.substr(1));
      if (next_ == args_.size()) {
        return fail("flag needs an argument: " + quoteRune(letter) + " in -" + group);
      }
      return assign(*option, args_[next_++]);
    }
    return {};
  }

  const std::vector<Option>& options_;
  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  std::vector<std::string> positional_;
};

}  // namespace

// Has only static functions and keeps its state on the root command. It stands outside the unnamed
// namespace because Command's friend declaration names it in this one.
class Parser {
 public:
  static Status execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
    // Must come before find, which looks up "help" among the children like other commands.
    attachHelpCommand(root);
    root.out_ = &out;
    root.err_ = &err;
    // find erases command words from its argument, so it works on a copy.
    std::vector<std::string> rest = args;
    Result<Command*> found = find(root, rest);
    // The cast gives both branches the type Status, which the conditional operator needs.
    Status status = found ? run(**found, rest, out) : Status(unexpected(found.error()));
    root.out_ = nullptr;
    root.err_ = nullptr;
    // A lookup failure has no command of its own, so the root's silence settings and usage text
    // apply.
    if (!status) report(found ? **found : root, status.error(), err);
    return status;
  }

  // Descends from the root by the command words, removing each one found.
  // A word left over at the root is an unknown command.
  static Result<Command*> find(Command& root, std::vector<std::string>& args) {
    // Each round searches the remaining words with the options of the command reached so far. Only
    // the command word is erased, so options before it stay: "-v backup id" becomes "-v id", which
    // is then parsed with the options of backup.
    Command* command = &root;
    for (;;) {
      const std::optional<std::size_t> index = firstCommandWord(*command, args);
      if (!index) break;
      Command* child = childNamed(*command, args[*index]);
      if (!child) break;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(*index));
      command = child;
    }
    // Below the root, leftover words are left for the handler as arguments. At the root they are
    // errors, and the attached help command means that the list of children is not empty during a
    // run.
    if (!command->parent_ && !command->children_.empty()) {
      if (auto index = firstCommandWord(*command, args)) {
        return fail(unknownCommandText(*command, args[*index]));
      }
    }
    return command;
  }

 private:
  // Parses with a private copy of the options, where the unbound help option can be tied to a
  // local flag. That copy stays alive until OptionParser has finished with its reference.
  static Status run(Command& command, const std::vector<std::string>& args, std::ostream& out) {
    bool helpRequested = false;
    std::vector<Option> options = command.acceptedOptions();
    for (Option& option : options) {
      if (option.name == "help" && option.isBool && !option.boolTarget) {
        option.boolTarget = &helpRequested;
      }
    }
    Result<std::vector<std::string>> positional = OptionParser(options, args).run();
    if (!positional) return unexpected(positional.error());
    // Parsing comes first, so a bad option is reported even beside --help. A command without a
    // handler shows its help and succeeds.
    if (helpRequested || !command.handler) {
      out << command.helpText();
      return {};
    }
    return command.handler(command, *positional);
  }

  // The index of the first word that is neither an option nor, as far as
  // the command's own options tell, an option's value.
  static std::optional<std::size_t> firstCommandWord(const Command& command,
                                                     const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "--") return std::nullopt;
      const Option* option = nullptr;
      // A word with "=" carries its value, and a longer short group is not taken apart, so both
      // are passed over alone by the continue below.
      if (word.starts_with("--") && word.find('=') == std::string::npos) {
        option = findLong(command.options_, word.substr(2));
      } else if (word.size() == 2 && word[0] == '-') {
        option = findShort(command.options_, word[1]);
      } else if (word.empty() || word[0] == '-') {
        continue;
      } else {
        return i;
      }
      // An unknown option is presumed to take a value, just like a text option, so the next word
      // is skipped: if -x is unknown, "-x a backup" yields index 2.
      if (!option || !option->isBool) ++i;
    }
    return std::nullopt;
  }

  static Command* childNamed(const Command& command, const std::string& word) {
    for (Command* child : command.children_) {
      if (child->name() == word) return child;
    }
    return nullptr;
  }

  // Suggests children within two edits of the typed word, ignoring ASCII case, or beginning with
  // it: "bakup" is one edit from "backup", and "ba" is a prefix. The word is never empty, as
  // firstCommandWord passes over empty ones.
  static std::string unknownCommandText(const Command& command, const std::string& word) {
    std::string text = "unknown command " + quote(word) + " for " + quote(command.commandPath());
    std::string suggestions;
    const std::string typed = lowerAscii(word);
    for (const Command* child : command.children_) {
      if (child == command.helpCommand_.get()) continue;
      const std::string name = lowerAscii(child->name());
      if (editDistance(typed, name) <= 2 || name.starts_with(typed)) {
        suggestions += "\t" + child->name() + "\n";
      }
    }
    if (!suggestions.empty()) text += "\n\nDid you mean this?\n" + suggestions;
    return text;
  }

  // One set flag on the path up to the root is enough; the member pointer lets both silence
  // settings share the climb.
  static bool silenced(const Command& command, bool Command::*flag) {
    for (const Command* c = &command; c; c = c->parent_) {
      if (c->*flag) return true;
    }
    return false;
  }

  static void report(const Command& command, const Error& error, std::ostream& err) {
    if (!silenced(command, &Command::silenceErrors)) err << "Error: " << error.message << "\n";
    if (!silenced(command, &Command::silenceUsage)) err << command.usageText();
  }

  static void attachHelpCommand(Command& root) {
    // Repeated runs reuse the first help command instead of adding a second child.
    if (root.helpCommand_) return;
    auto help = std::make_unique<Command>();
    help->use = "help [command]";
    help->shortDescription = "Help about any command";
    help->longDescription = "Help provides help for any command in the application.\nSimply type " +
                            root.name() + " help [path to command] for full details.";
    help->handler = showHelp;
    // children_ holds a plain pointer and helpCommand_ owns the object; moving the unique_ptr
    // afterwards leaves the object's address unchanged.
    root.addCommand(help.get());
    root.helpCommand_ = std::move(help);
  }

  // Runs as an ordinary handler and reads the output streams from the root, so it works only
  // during execute. An unknown topic writes to the error stream yet returns success; no words at
  // all show the root's help.
  static Status showHelp(Command& help, const std::vector<std::string>& words) {
    Command& root = help.root();
    std::vector<std::string> rest = words;
    Result<Command*> topic = find(root, rest);
    if (topic) {
      *root.out_ << (*topic)->helpText();
    } else {
      *root.err_ << "Unknown help topic " << quoteWords(words) << "\n" << root.usageText();
    }
    return {};
  }
};

Status Command::execute(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  return Parser::execute(root(), args, out, err);
}

}  // namespace berthstow::cmdline
