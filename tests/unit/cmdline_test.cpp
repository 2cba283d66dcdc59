// The parser on a small command tree: which handler runs with which words
// and option values, the exact error texts, the help layout and quoting.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmdline/command.h"
#include "cmdline/text.h"

namespace berthstow::cmdline {
namespace {

using Args = std::vector<std::string>;

// prog with beta attached before alpha, so that attach order and byte order
// differ.
struct Tree {
  // These start out unlike the defaults registered in the constructor, so a registration that
  // failed to write its default would be noticed.
  bool all = true, tar = true, quiet = true, start = true;
  std::string launch = "stale", mode;
  Args tags = {"stale"};
  // Options and subcommands are registered by address and the handlers capture this, so a Tree
  // must stay where it was built. The table-driven tests build a new one for each case, which
  // keeps values from leaking between rows.
  Command root, alpha, beta;
  std::string ran;  // name of the command whose handler ran
  Args received;
  // Succeeds by default. The handler reads it when it runs, so a test can put an error here after
  // construction.
  Status handlerResult;
  std::ostringstream out, err;

  Tree() {
    root.use = "prog";
    root.shortDescription = "prog does things";
    // With both silenced, a failure comes back only as the returned Status and err stays empty;
    // one test below switches them off again.
    root.silenceErrors = true;
    root.silenceUsage = true;

    alpha.use = "alpha [thing]";
    alpha.shortDescription = "first command";
    alpha.handler = record();
    alpha.textOption(&launch, "launch", 'l', "", "program to launch");
    alpha.boolOption(&tar, "tar", 't', "write an archive");
    alpha.boolOption(&all, "all", 'a', "all of them");
    // A 0 in place of the letter means that the option has only its long form.
    alpha.boolOption(&quiet, "quiet", 0, "say less");
    alpha.textOption(&mode, "mode", 0, "fast", "how to run");

    beta.use = "beta <file>";
    beta.shortDescription = "second command";
    // The trailing blank lines are there to be trimmed: the expected help has a single empty line
    // between this text and "Usage:".
    beta.longDescription = "Beta reads one file.\nIt reads nothing else.\n \n";
    beta.handler = record();
    beta.boolOption(&start, "start", 's', "start it");
    // NAME replaces the word "string" that the help shows for the other text options.
    beta.listOption(&tags, "tag", 'g', "NAME", "a tag (repeatable)");

    root.addCommand(&beta);
    root.addCommand(&alpha);
  }

  // One handler serves both commands: it notes which command called it and with which positional
  // words, so an empty `ran` means that no handler ran.
  Handler record() {
    return [this](Command& cmd, const Args& args) {
      ran = cmd.name();
      received = args;
      return handlerResult;
    };
  }

  // The words come without the program's name; the first one may already be the command.
  Status run(const Args& args) { return root.execute(args, out, err); }
};

// Compared byte for byte, including the final newline. The commands are listed in byte order
// although beta was attached first, and the "help" row comes from the parser, since the tree never
// adds it.
constexpr const char* kRootHelp = R"(prog does things

Usage:
  prog [command]

Available Commands:
  alpha       first command
  beta        second command
  help        Help about any command

Flags:
  -h, --help   help for prog

Use "prog [command] --help" for more information about a command.
)";

// Options are sorted by long name, with the parser's own --help among them. One without a letter
// is indented so that the long names line up, and a default is shown only if it isn't empty, hence
// for --mode but not for --launch.
constexpr const char* kAlphaHelp = R"(first command

Usage:
  prog alpha [thing] [flags]

Flags:
  -a, --all             all of them
  -h, --help            help for alpha
  -l, --launch string   program to launch
      --mode string     how to run (default "fast")
      --quiet           say less
  -t, --tar             write an archive
)";

constexpr const char* kBetaHelp = R"(Beta reads one file.
It reads nothing else.

Usage:
  prog beta <file> [flags]

Flags:
  -h, --help       help for beta
  -s, --start      start it
  -g, --tag NAME   a tag (repeatable)
)";

constexpr const char* kHelpHelp = R"(Help provides help for any command in the application.
Simply type prog help [path to command] for full details.

Usage:
  prog help [command] [flags]

Flags:
  -h, --help   help for help
)";

// Never calls run: the defaults must be in the variables as soon as the options are registered.
TEST(CliOptions, RegistrationSetsDefaults) {
  Tree tree;
  EXPECT_FALSE(tree.tar);
  EXPECT_FALSE(tree.all);
  EXPECT_EQ(tree.launch, "");
  EXPECT_EQ(tree.mode, "fast");
  EXPECT_TRUE(tree.tags.empty());
}

// Expected state after a run. The trailing members have defaults, so a row spells out only what
// its words change.
struct DispatchCase {
  Args args;
  Args positional;
  bool tar = false, all = false;
  std::string launch = "";
};

TEST(CliDispatch, OptionsAndWordsReachTheHandler) {
  // In a bundle such as "-tal" the booleans t and a are set and l takes the next word, because
  // nothing follows it in its own; "-lvalue" takes the rest instead. A value is taken even if it
  // looks like an option ("--launch", "-t"), and "--launch=a=b" splits at the first equals sign.
  // An empty word isn't taken for the command, yet it reaches the handler as an argument.
  const std::vector<DispatchCase> cases = {
      {{"alpha", "x", "y"}, {"x", "y"}},
      {{"alpha", "x", "--tar"}, {"x"}, true},
      {{"alpha", "--tar", "x"}, {"x"}, true},
      // A separate word after a boolean option is positional.
      {{"alpha", "--tar", "false", "x"}, {"false", "x"}, true},
      {{"alpha", "--tar=false", "x"}, {"x"}, false},
      {{"alpha", "-at", "x"}, {"x"}, true, true},
      {{"alpha", "-t=0", "-a=T"}, {}, false, true},
      {{"alpha", "-lvalue"}, {}, false, false, "value"},
      {{"alpha", "-l", "value"}, {}, false, false, "value"},
      {{"alpha", "-l=value"}, {}, false, false, "value"},
      {{"alpha", "-tal", "value", "x"}, {"x"}, true, true, "value"},
      {{"alpha", "--launch=a=b"}, {}, false, false, "a=b"},
      {{"alpha", "--launch", "-t"}, {}, false, false, "-t"},
      {{"alpha", "--launch", "a", "--launch", "b"}, {}, false, false, "b"},
      {{"alpha", "-", "", "--", "-t", "--x"}, {"-", "", "-t", "--x"}},
      // An option with its value in the same word may precede the command word.
      {{"--tar=1", "alpha", "x"}, {"x"}, true},
      {{"", "alpha"}, {""}},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    // The second run happens only if the first failed, since the streamed message isn't evaluated
    // on success.
    ASSERT_TRUE(tree.run(c.args)) << tree.run(c.args).error().message;
    EXPECT_EQ(tree.ran, "alpha");
    EXPECT_EQ(tree.received, c.positional);
    EXPECT_EQ(tree.tar, c.tar);
    EXPECT_EQ(tree.all, c.all);
    EXPECT_EQ(tree.launch, c.launch);
    EXPECT_EQ(tree.out.str(), "");
  }
}

TEST(CliDispatch, RepeatedListOptionKeepsEveryValueInOrder) {
  // In "-sg=e" the boolean s is set and g takes "e", without the equals sign. Empty and repeated
  // values are kept, and with no --tag at all the list ends up empty.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"beta", "file"}, {}},
      {{"beta", "--tag", "a", "file", "--tag=b=c", "-gd", "-g", "", "-sg=e"},
       {"a", "b=c", "d", "", "e"}},
      {{"beta", "--tag", "x", "--tag", "x"}, {"x", "x"}},
  };
  for (const auto& [args, tags] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree tree;
    ASSERT_TRUE(tree.run(args));
    EXPECT_EQ(tree.tags, tags);
  }
  Tree tree;
  Status s = tree.run({"beta", "--tag"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "flag needs an argument: --tag");
}

TEST(CliDispatch, BooleanValues) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(yes);
    Tree tree;
    ASSERT_TRUE(tree.run({"alpha", std::string("--tar=") + yes}));
    EXPECT_TRUE(tree.tar);
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(no);
    Tree tree;
    // The bare --tar first sets the option to true, so a false result must come from the second
    // occurrence and not from the default.
    ASSERT_TRUE(tree.run({"alpha", "--tar", std::string("--tar=") + no}));
    EXPECT_FALSE(tree.tar);
  }
  // Only all-lower, all-upper and capitalised spellings are accepted, so "tRUE" fails, and so does
  // an empty value after the equals sign.
  for (const char* bad : {"yes", "tRUE", "", "2"}) {
    SCOPED_TRACE(bad);
    Tree tree;
    Status s = tree.run({"alpha", std::string("--tar=") + bad});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "invalid argument \"" + std::string(bad) +
                                     "\" for \"-t, --tar\" flag: not a boolean value");
  }
}

// An error from the handler itself, unlike a parse error, arrives after the options have been
// stored, so `start` is already true.
TEST(CliDispatch, HandlerErrorIsReturnedUnchangedAndNothingPrinted) {
  Tree tree;
  tree.handlerResult = fail("beta failed: because");
  Status s = tree.run({"beta", "file", "-s"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "beta failed: because");
  EXPECT_EQ(tree.ran, "beta");
  EXPECT_TRUE(tree.start);
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_EQ(tree.err.str(), "");
}

struct ErrorCase {
  Args args;
  std::string message;
};

TEST(CliErrors, ParseFailuresStopBeforeTheHandler) {
  // For an unknown letter the message quotes the rest of the bundle from that letter on: "-taxl"
  // has used up t and a and reports "-xl". In "-v alpha web" the option swallows "alpha", which
  // makes "web" the command word, and that is reported before -v itself. Command names are
  // case-sensitive, but suggestions are not, hence the hint for "Alpha".
  const std::vector<ErrorCase> cases = {
      {{"alpha", "--nope"}, "unknown flag: --nope"},
      {{"alpha", "--nope=3", "x"}, "unknown flag: --nope"},
      {{"--nope"}, "unknown flag: --nope"},
      {{"alpha", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"alpha", "-taxl"}, "unknown shorthand flag: 'x' in -xl"},
      {{"alpha", "-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"alpha", "--launch"}, "flag needs an argument: --launch"},
      {{"alpha", "-tl"}, "flag needs an argument: 'l' in -l"},
      {{"alpha", "--quiet=no"},
       "invalid argument \"no\" for \"--quiet\" flag: not a boolean value"},
      {{"alpha", "-a=\"x\""},
       R"(invalid argument "\"x\"" for "-a, --all" flag: not a boolean value)"},
      {{"alpha", "---x"}, "bad flag syntax: ---x"},
      {{"alpha", "--=x"}, "bad flag syntax: --=x"},
      // The root knows no options while it looks for the command word, so
      // "-t" swallows "alpha".
      {{"-t", "alpha"}, "unknown shorthand flag: 't' in -t"},
      {{"-v", "alpha", "web"}, "unknown command \"web\" for \"prog\""},
      {{"Alpha"}, "unknown command \"Alpha\" for \"prog\"\n\nDid you mean this?\n\talpha\n"},
      {{"a\"b\n"}, "unknown command \"a\\\"b\\n\" for \"prog\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    Status s = tree.run(c.args);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(tree.ran, "");
    EXPECT_EQ(tree.out.str(), "");
    EXPECT_EQ(tree.err.str(), "");
  }
}

TEST(CliErrors, SuggestionsFollowAttachOrderAndNeverNameHelp) {
  // "bta" needs one inserted letter to become "beta". "alta" reaches "beta" with two replacements
  // and "alpha" with a replacement and an insertion, so both are offered. "hel" would match "help"
  // as a prefix, yet gets no suggestion.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"al", "\talpha\n"},            // prefix
      {"bta", "\tbeta\n"},            // distance 1
      {"ALPHA", "\talpha\n"},         // compared lower-cased
      {"alta", "\tbeta\n\talpha\n"},  // distance 2 to both, beta attached first
      {"hel", ""},
      {"xyz", ""},
  };
  for (const auto& [word, suggested] : cases) {
    SCOPED_TRACE(word);
    Tree tree;
    // The extra word shows that only the first one is looked up and named in the error.
    Status s = tree.run({word, "more"});
    ASSERT_FALSE(s);
    std::string expected = "unknown command \"" + word + "\" for \"prog\"";
    if (!suggested.empty()) expected += "\n\nDid you mean this?\n" + suggested;
    EXPECT_EQ(s.error().message, expected);
  }
}

TEST(CliErrors, UnsilencedRootReportsOnErr) {
  Tree tree;
  tree.root.silenceErrors = false;
  tree.root.silenceUsage = false;
  ASSERT_FALSE(tree.run({"beta", "--nope"}));
  EXPECT_EQ(tree.out.str(), "");
  // The usage printed after the error is that of the command whose options failed to parse, here
  // beta, and not that of the root.
  EXPECT_EQ(tree.err.str(), "Error: unknown flag: --nope\n" + tree.beta.usageText());
}

TEST(CliHelp, TextsGoToOutAndRunNoHandler) {
  // "--help alpha" prints the root's help, because during the search for a command the word after
  // an option is passed over as its value. In "-th" the h works at the end of a bundle, and "help
  // alpha extra" ignores words beyond the command it found.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help", "alpha"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"alpha", "--help"}, kAlphaHelp},
      {{"alpha", "x", "-th"}, kAlphaHelp},
      {{"help", "alpha"}, kAlphaHelp},
      {{"help", "alpha", "extra"}, kAlphaHelp},
      {{"beta", "-h"}, kBetaHelp},
      {{"help", "--help"}, kHelpHelp},
      {{"help", "help"}, kHelpHelp},
      // Everything after "--" is positional, so the root has no command word.
      {{"--", "alpha"}, kRootHelp},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree tree;
    ASSERT_TRUE(tree.run(args));
    EXPECT_EQ(tree.out.str(), text);
    EXPECT_EQ(tree.err.str(), "");
    EXPECT_EQ(tree.ran, "");
  }
}

TEST(CliHelp, UnknownTopicGoesToErrWithRootUsage) {
  // Cuts the description and its blank line off the root's help, leaving the text from "Usage:"
  // on.
  const std::string rootUsage =
      std::string(kRootHelp).substr(std::string("prog does things\n\n").size());
  // Words are shown in backquotes, except that one containing a backquote is put in double quotes.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"help", "nosuch"}, "Unknown help topic [`nosuch`]\n"},
      {{"help", "no", "such"}, "Unknown help topic [`no` `such`]\n"},
      {{"help", "a`b"}, "Unknown help topic [\"a`b\"]\n"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree tree;
    // An unknown topic still counts as a successful run, although its text goes to err.
    ASSERT_TRUE(tree.run(args));
    EXPECT_EQ(tree.out.str(), "");
    EXPECT_EQ(tree.err.str(), line + rootUsage);
  }
}

TEST(CliHelp, RepeatedRunsAttachHelpOnce) {
  Tree tree;
  ASSERT_TRUE(tree.run({}));
  ASSERT_TRUE(tree.run({}));
  EXPECT_EQ(tree.out.str(), std::string(kRootHelp) + kRootHelp);
  // alpha, beta and the help command, which a run attaches; a second run must not add another.
  EXPECT_EQ(tree.root.commands().size(), 3u);
}

TEST(CliText, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain word", R"("plain word")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\xff\xc3")"},              // invalid and truncated UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},  // C1 control, no-break space
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(quote(input), expected);
  }
  EXPECT_EQ(quoteRune('x'), "'x'");
  // The mirror image of quote: the single quote is escaped here and the double quote is not.
  EXPECT_EQ(quoteRune('\''), R"('\'')");
  EXPECT_EQ(quoteRune('"'), R"('"')");
  EXPECT_EQ(quoteRune(0xe9), "'\xc3\xa9'");
}

TEST(CliText, EditDistance) {
  EXPECT_EQ(editDistance("backup", "backup"), 0u);
  EXPECT_EQ(editDistance("bakup", "backup"), 1u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  // Replacing two accented letters costs 2; counted in bytes it would be 4, as each of them takes
  // two bytes.
  EXPECT_EQ(editDistance("\xc3\xa9t\xc3\xa9", "ete"), 2u);  // counted in code points
}

}  // namespace
}  // namespace berthstow::cmdline
