// The generic command-line parser and its help layout, on a small parser of its own. Expected
// texts are those of Python's argparse for the same definitions, which is the layout users know.
#include <gtest/gtest.h>

#include "image_server/util/arg_parser.hpp"
#include "image_server/util/text_wrap.hpp"

using namespace image_server::util;

namespace {

// A new parser is built on each call. It covers each kind the tests need: an integer option, and a
// choice option whose name is a prefix of another option (--colour and --colour-depth). It also
// has a short and long flag, an option without help text, a required positional, and an optional
// positional with choices and a default.
std::unique_ptr<ArgumentParser> tool() {
    auto p = std::make_unique<ArgumentParser>(
        "tool", "Counts the well-known things of a heap, quickly and without any fuss whatsoever.");
    // This adds --version, which appears in the usage and the help right after -h.
    p->add_version("tool 1.2");
    p->add_argument({.names = {"--count"},
                     .type = ValueType::integer,
                     .help = "how many to take from the heap (default: all of them)"});
    p->add_argument(
        {.names = {"--colour"}, .choices = {"red", "green"}, .help = "colour of the output"});
    p->add_argument(
        {.names = {"--colour-depth"}, .type = ValueType::integer, .help = "bits per colour"});
    p->add_argument({.names = {"-q", "--quiet"}, .kind = ArgKind::flag, .help = "say less"});
    // This option has no help text, so its help entry is only the names line, as the last line of
    // the expected help shows.
    p->add_argument({.names = {"-x", "--extra"}});
    p->add_argument({.names = {"name"}, .help = "who asks"});
    // Being optional, this positional is shown in brackets in the usage. In both the usage and the
    // help it is named by its choices, not by "rest".
    p->add_argument({.names = {"rest"},
                     .optional = true,
                     .choices = {"none", "all", "some"},
                     .default_value = "none",
                     .help = "what else"});
    return p;
}

// The usage is wrapped at 80 columns. Continuation lines are indented to sit under the text after
// "usage: tool ". Every usage error below begins with this text.
const char* const TOOL_USAGE =
    "usage: tool [-h] [--version] [--count COUNT] [--colour {red,green}]\n"
    "            [--colour-depth COLOUR_DEPTH] [-q] [-x EXTRA]\n"
    "            name [{none,all,some}]\n";

// These are the values a parse of just "a" yields. Options not given hold monostate, the flag
// holds false, and rest holds its default. Keys use underscores where the option names have
// dashes, as in colour_depth. Entries in `changed` replace these.
std::map<std::string, ArgValue> tool_values(std::map<std::string, ArgValue> changed) {
    std::map<std::string, ArgValue> values{
        {"count", std::monostate{}},        {"colour", std::monostate{}},
        {"colour_depth", std::monostate{}}, {"quiet", false},
        {"extra", std::monostate{}},        {"name", std::string("a")},
        {"rest", std::string("none")}};
    for (auto& [k, v] : changed) values[k] = v;
    return values;
}

}  // namespace

// At 80 columns the help column starts at 24: a two-space indent plus the longest entry that fits,
// "--colour {red,green}". "--colour-depth COLOUR_DEPTH" is too long, so its help moves to the next
// line.
TEST(ArgParser, HelpPageLayout) {
    EXPECT_EQ(tool()->format_help(80),
              std::string(TOOL_USAGE) +
                  "\n"
                  "Counts the well-known things of a heap, quickly and without any fuss\n"
                  "whatsoever.\n"
                  "\n"
                  "positional arguments:\n"
                  "  name                  who asks\n"
                  "  {none,all,some}       what else\n"
                  "\n"
                  "options:\n"
                  "  -h, --help            show this help message and exit\n"
                  "  --version             show program's version number and exit\n"
                  "  --count COUNT         how many to take from the heap (default: all of them)\n"
                  "  --colour {red,green}  colour of the output\n"
                  "  --colour-depth COLOUR_DEPTH\n"
                  "                        bits per colour\n"
                  "  -q, --quiet           say less\n"
                  "  -x EXTRA, --extra EXTRA\n");
    // A narrow terminal: every part of the usage on a line of its own where needed, the help
    // column moved in, entries that do not fit before it on lines of their own.
    EXPECT_EQ(tool()->format_help(34),
              "usage: tool [-h] [--version]\n"
              "            [--count COUNT]\n"
              "            [--colour {red,green}]\n"
              "            [--colour-depth COLOUR_DEPTH]\n"
              "            [-q] [-x EXTRA]\n"
              "            name\n"
              "            [{none,all,some}]\n"
              "\n"
              "Counts the well-known things of\n"
              "a heap, quickly and without any\n"
              "fuss whatsoever.\n"
              "\n"
              "positional arguments:\n"
              "  name      who asks\n"
              "  {none,all,some}\n"
              "            what else\n"
              "\n"
              "options:\n"
              "  -h, --help\n"
              "            show this help\n"
              "            message and exit\n"
              "  --version\n"
              "            show program's\n"
              "            version number and\n"
              "            exit\n"
              "  --count COUNT\n"
              "            how many to take\n"
              "            from the heap\n"
              "            (default: all of\n"
              "            them)\n"
              "  --colour {red,green}\n"
              "            colour of the output\n"
              "  --colour-depth COLOUR_DEPTH\n"
              "            bits per colour\n"
              "  -q, --quiet\n"
              "            say less\n"
              "  -x EXTRA, --extra EXTRA\n");
}

// -h, --help after a positional, and the unique prefix --he all end the parse with status 0. The
// help goes to out and nothing goes to err.
TEST(ArgParser, HelpAndVersionEndTheParseOnTheOutputStream) {
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"-h"}, {"a", "--help"}, {"--he"}}) {
        auto outcome = tool()->parse(words, 80);
        const auto* exit = std::get_if<ParseExit>(&outcome);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->out, tool()->format_help(80));
        EXPECT_EQ(exit->err, "");
    }
    // --vers is a unique prefix of --version and prints the version string followed by a newline.
    auto outcome = tool()->parse({"--vers"}, 80);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    EXPECT_EQ(std::get<ParseExit>(outcome).out, "tool 1.2\n");
    // Arguments are taken in order: a bad value before the help option is reported instead.
    outcome = tool()->parse({"--count", "x", "-h"}, 80);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    EXPECT_EQ(std::get<ParseExit>(outcome).status, 2);
}

TEST(ArgParser, ParsesWordsIntoValues) {
    struct Case {
        std::vector<std::string> words;
        std::map<std::string, ArgValue> changed;
    };
    // Each case lists only the values that differ from a parse of "a". The cluster -qxVAL sets the
    // flag and gives the remainder to -x. After "--", words are positional. A word starting with
    // '-' is positional if it is a negative number or contains a space.
    const Case cases[] = {
        {{"a"}, {}},
        {{"--count=3", "a"}, {{"count", 3}}},
        {{"--count", "3", "a"}, {{"count", 3}}},
        {{"--count", " -3 ", "a"}, {{"count", -3}}},  // a negative number is a value, not an option
        {{"--colour", "red", "a"}, {{"colour", std::string("red")}}},
        // An exact name wins over the longer names it is a prefix of.
        {{"--colour-d", "8", "a"}, {{"colour_depth", 8}}},
        {{"--qu", "a"}, {{"quiet", true}}},
        {{"-qxVAL", "a"}, {{"quiet", true}, {"extra", std::string("VAL")}}},
        {{"-xVAL", "a"}, {{"extra", std::string("VAL")}}},
        {{"a", "--extra="}, {{"extra", std::string("")}}},
        {{"--extra=--x", "a"}, {{"extra", std::string("--x")}}},
        {{"--", "-q"}, {{"name", std::string("-q")}}},
        {{"-5"}, {{"name", std::string("-5")}}},
        {{"-a b"}, {{"name", std::string("-a b")}}},
        {{"a", "all"}, {{"rest", std::string("all")}}},
        {{"-q", "a", "some"}, {{"quiet", true}, {"rest", std::string("some")}}},
    };
    for (const auto& c : cases) {
        auto outcome = tool()->parse(c.words, 80);
        const auto* args = std::get_if<ParsedArgs>(&outcome);
        // If the parse ended instead, its error text is printed with the failure.
        ASSERT_NE(args, nullptr) << c.words.front() << ": " << std::get<ParseExit>(outcome).err;
        EXPECT_EQ(args->values(), tool_values(c.changed)) << c.words.front();
    }
}

TEST(ArgParser, UsageErrorsNameTheFault) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // Choice values are quoted with single quotes unless they contain one, in which case double
    // quotes are used. 99999999999 is beyond the int range, so it counts as an invalid int. A
    // following word that looks like an option is not taken as a value. A flag given a value is
    // refused even when the value is empty or attached to a short name.
    const Case cases[] = {
        {{"--co", "3", "a"},
         "ambiguous option: --co could match --count, --colour, --colour-depth"},
        {{"--colo", "red", "a"}, "ambiguous option: --colo could match --colour, --colour-depth"},
        {{"a", "b"}, "argument rest: invalid choice: 'b' (choose from 'none', 'all', 'some')"},
        {{"--colour", "it's", "a"},
         "argument --colour: invalid choice: \"it's\" (choose from 'red', 'green')"},
        {{}, "the following arguments are required: name"},
        {{"--count", "x", "a"}, "argument --count: invalid int value: 'x'"},
        {{"--count", "99999999999", "a"}, "argument --count: invalid int value: '99999999999'"},
        {{"a", "--count"}, "argument --count: expected one argument"},
        {{"--count", "-q", "a"}, "argument --count: expected one argument"},
        {{"-q=1", "a"}, "argument -q/--quiet: ignored explicit argument '1'"},
        {{"--quiet=", "a"}, "argument -q/--quiet: ignored explicit argument ''"},
        {{"-qz", "a"}, "argument -q/--quiet: ignored explicit argument 'z'"},
        {{"a", "all", "more", "--unknown"}, "unrecognized arguments: more --unknown"},
    };
    // Usage errors end with status 2 and empty out. err holds the usage, then "tool: error: ", the
    // message and a newline.
    for (const auto& c : cases) {
        auto outcome = tool()->parse(c.words, 80);
        const auto* exit = std::get_if<ParseExit>(&outcome);
        ASSERT_NE(exit, nullptr) << c.message;
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->out, "");
        EXPECT_EQ(exit->err, std::string(TOOL_USAGE) + "tool: error: " + c.message + "\n");
    }
}

// The second argument of add_subcommands says whether a sub-command is required. The top level's
// is not, so no words at all leave "command" empty. The "stack" level's is, so "stack" alone is an
// error.
TEST(ArgParser, SubcommandLevels) {
    ArgumentParser p("app");
    p.add_argument({.names = {"--top"}});
    p.add_subcommands("command", false);
    p.add_subcommand("run", "run it").add_argument({.names = {"--fast"}, .kind = ArgKind::flag});
    auto& nested = p.add_subcommand("stack");
    nested.add_subcommands("action", true);
    nested.add_subcommand("push").add_argument({.names = {"item"}});

    // This expects a successful parse and returns its values. On failure it shows the error text
    // and then reads the wrong alternative.
    auto values = [&](std::vector<std::string> words) {
        auto outcome = p.parse(words, 80);
        EXPECT_TRUE(std::holds_alternative<ParsedArgs>(outcome))
            << std::get<ParseExit>(outcome).err;
        return std::get<ParsedArgs>(outcome);
    };
    // This expects the parse to end and returns only what it wrote to err.
    auto error = [&](std::vector<std::string> words) {
        auto outcome = p.parse(words, 80);
        EXPECT_TRUE(std::holds_alternative<ParseExit>(outcome));
        return std::get<ParseExit>(outcome).err;
    };
    EXPECT_EQ(values({}).text("command"), std::nullopt);
    // --top takes its value at the top level before "run". Then --f is a unique prefix of --fast
    // at the "run" level.
    EXPECT_TRUE(values({"--top", "t", "run", "--f"}).flag("fast"));
    EXPECT_EQ(values({"stack", "push", "x"}).text("item"), "x");
    // Errors come from the level that found them, with its own usage line.
    EXPECT_EQ(error({"stack"}),
              "usage: app stack [-h] {push} ...\n"
              "app stack: error: the following arguments are required: action\n");
    EXPECT_EQ(error({"stack", "pop"}),
              "usage: app stack [-h] {push} ...\n"
              "app stack: error: argument action: invalid choice: 'pop' (choose from 'push')\n");
    // Words that a level does not take are reported by the top level.
    EXPECT_EQ(error({"run", "--top", "t"}),
              "usage: app [-h] [--top TOP] {run,stack} ...\n"
              "app: error: unrecognized arguments: --top t\n");
    // Only sub-commands with a help text are listed under the braces.
    EXPECT_EQ(p.format_help(80),
              "usage: app [-h] [--top TOP] {run,stack} ...\n"
              "\n"
              "positional arguments:\n"
              "  {run,stack}\n"
              "    run        run it\n"
              "\n"
              "options:\n"
              "  -h, --help   show this help message and exit\n"
              "  --top TOP\n");
}

// Lines break at whitespace and after hyphens inside words. Words longer than the width are split.
// Whitespace at line ends is dropped, and only the first line keeps its leading spaces. Tabs
// expand to the next multiple of 8, so "one\ttab" gets five spaces. Empty text gives no lines.
TEST(TextWrap, BreaksLikePythonTextwrap) {
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"first-time setup: install engine and recommended model",
         20,
         {"first-time setup:", "install engine and", "recommended model"}},
        {"first-time setup: install engine and recommended model",
         10,
         {"first-time", "setup:", "install", "engine and", "recommende", "d model"}},
        {"Look, goof-ball -- use the -b option!",
         12,
         {"Look, goof-", "ball -- use", "the -b", "option!"}},
        {"a supercalifragilisticexpialidocious word",
         10,
         {"a supercal", "ifragilist", "icexpialid", "ocious", "word"}},
        {"well-known x-ray e-mail", 6, {"well-", "known", "x-ray", "e-mail"}},
        {"abc-def-ghi-jkl", 7, {"abc-", "def-", "ghi-jkl"}},
        {"---- ---- a-", 3, {"---", "- -", "---", "a-"}},
        {"  leading  and   trailing  ", 10, {"  leading", "and", "trailing"}},
        {"", 10, {}},
        {"one\ttab", 20, {"one     tab"}},
        {"12-34 ab-cd", 4, {"12-", "34", "ab-", "cd"}},
        {"word", 1, {"w", "o", "r", "d"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.text << " / " << c.width;
    // Both indents count towards the width: "> indent me" is 11 characters, within 12.
    EXPECT_EQ(wrap_text("indent me please, a few words", 12, "> ", "  "),
              (std::vector<std::string>{"> indent me", "  please, a", "  few words"}));
}
