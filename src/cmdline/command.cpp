#include "cmdline/command.h"

#include <algorithm>

#include "base/text.h"
#include "cmdline/text.h"

namespace berthstow::cmdline {
namespace {

constexpr std::size_t kMinimumNameWidth = 11;

std::string optionForm(const Option& option) {
  std::string form = option.shorthand ? std::string("-") + option.shorthand + ", " : "    ";
  form += "--" + option.name;
  if (!option.isBool) form += " " + option.valueName;
  return form;
}

std::string commandsSection(const std::vector<Command*>& children) {
  // Sorts a copy of the pointers, leaving the order of registration in the command as it was.
  std::vector<Command*> sorted = children;
  std::sort(sorted.begin(), sorted.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  std::size_t width = kMinimumNameWidth;
  for (const Command* child : sorted) width = std::max(width, child->name().size());
  std::string text = "Available Commands:\n";
  for (const Command* child : sorted) {
    const std::string name = child->name();
    // The longest name sets the column, but at least 11: with that width "help" is followed by 7
    // padding spaces and the fixed one.
    text +=
        "  " + name + std::string(width - name.size(), ' ') + " " + child->shortDescription + "\n";
  }
  return text;
}

std::string flagsSection(std::vector<Option> options) {
  std::sort(options.begin(), options.end(),
            [](const Option& a, const Option& b) { return a.name < b.name; });
  std::size_t width = 0;
  for (const Option& option : options) width = std::max(width, optionForm(option).size());
  std::string text = "Flags:\n";
  for (const Option& option : options) {
    const std::string form = optionForm(option);
    // The longest form gets 3 spaces before its usage text. Beside a 16-character form, the 10
    // characters of "-h, --help" get 16 - 10 + 3 = 9.
    text += "  " + form + std::string(width - form.size() + 3, ' ') + option.usage;
    if (!option.isBool && !option.defaultText.empty()) {
      text += " (default " + quote(option.defaultText) + ")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace

// Without a space in use, find returns npos and the whole string is the name.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

void Command::boolOption(bool* target, std::string name, char shorthand, std::string usage) {
  *target = false;
  options_.push_back(Option{.name = std::move(name),
                            .shorthand = shorthand,
                            .usage = std::move(usage),
                            .isBool = true,
                            .boolTarget = target,
                            .textTarget = nullptr,
                            .defaultText = {}});
}

// The target receives its default here, before defaultValue is moved into the option, so it holds
// a usable value even if parsing never touches it.
void Command::textOption(std::string* target, std::string name, char shorthand,
                         std::string defaultValue, std::string usage) {
  *target = defaultValue;
  options_.push_back(Option{.name = std::move(name),
                            .shorthand = shorthand,
                            .usage = std::move(usage),
                            .textTarget = target,
                            .defaultText = std::move(defaultValue)});
}

void Command::listOption(std::vector<std::string>* target, std::string name, char shorthand,
                         std::string valueName, std::string usage) {
  target->clear();
  options_.push_back(Option{.name = std::move(name),
                            .shorthand = shorthand,
                            .usage = std::move(usage),
                            .defaultText = {},
                            .listTarget = target,
                            .valueName = std::move(valueName)});
}

// Does not take ownership. A child has a single parent pointer, so adding it to a second command
// would redirect its path and root.
void Command::addCommand(Command* child) {
  child->parent_ = this;
  children_.push_back(child);
}

Command& Command::root() { return parent_ ? parent_->root() : *this; }

std::vector<Option> Command::acceptedOptions() const {
  std::vector<Option> accepted = options_;
  const bool ownHelp = std::any_of(options_.begin(), options_.end(),
                                   [](const Option& option) { return option.name == "help"; });
  // The automatic option has no target; the parser recognises it by that and binds its own flag on
  // the returned copy.
  if (!ownHelp) {
    accepted.push_back(Option{.name = "help",
                              .shorthand = 'h',
                              .usage = "help for " + name(),
                              .isBool = true,
                              .defaultText = {}});
  }
  return accepted;
}

std::string Command::commandPath() const {
  return parent_ ? parent_->commandPath() + " " + name() : name();
}

std::string Command::useLine() const { return parent_ ? parent_->commandPath() + " " + use : use; }

// Falls back to the short description when there is no long one, and to the usage text alone when
// trimming leaves nothing.
std::string Command::helpText() const {
  const std::string head(trimEnd(longDescription.empty() ? shortDescription : longDescription));
  return head.empty() ? usageText() : head + "\n\n" + usageText();
}

std::string Command::usageText() const {
  std::string text = "Usage:\n";
  // A command with both a handler and children shows both usage lines; one with only children
  // shows just the second.
  if (handler) text += "  " + useLine() + " [flags]\n";
  if (!children_.empty()) text += "  " + commandPath() + " [command]\n";
  if (!children_.empty()) text += "\n" + commandsSection(children_);
  text += "\n" + flagsSection(acceptedOptions());
  if (!children_.empty()) {
    text +=
        "\nUse \"" + commandPath() + " [command] --help\" for more information about a command.\n";
  }
  return text;
}

}  // namespace berthstow::cmdline
