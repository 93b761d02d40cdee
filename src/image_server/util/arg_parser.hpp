// A small command-line parser with the behaviour and the help layout of Python's argparse, which
// is what users of this kind of tool know: "usage: prog ..." lines, "positional arguments:" and
// "options:" groups with wrapped help texts, choices in braces, sub-commands, any unambiguous
// prefix of a long option, "--opt=value" and "--opt value", and usage errors that end with
// "prog: error: message" and exit status 2.
//
// Parsing never writes or exits by itself: it gives either the parsed values or a `ParseExit`
// (help or version text for the output stream with status 0, or a usage error for the error
// stream with status 2) that the caller writes and turns into its exit status.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace image_server::util {

enum class ArgKind {
    value,  // takes one word
    flag,   // a switch: true when given
};

enum class ValueType {
    text,
    integer,  // a whole decimal number that fits an int; anything else is a usage error
};

// One argument of a parser level. Names that begin with "-" make an option ({"-v", "--verbose"});
// a single plain name makes a positional ({"source"}). The value is stored under the first long
// name without its dashes, "-" turned into "_" ("--no-preload" -> "no_preload"), or under the
// positional's name.
struct ArgumentSpec {
    std::vector<std::string> names;
    ArgKind kind = ArgKind::value;
    ValueType type = ValueType::text;
    // A positional that may be left out; it then takes `default_value`.
    bool optional = false;
    // The accepted words, in the order help texts show them; empty: any word.
    std::vector<std::string> choices;
    std::optional<std::string> default_value;
    // Literal help text; none shows the argument without one.
    std::optional<std::string> help;
    // The whole numbers an integer argument accepts, both ends included; any other number is a
    // usage error that names the range, given once every word of the line is read (a help
    // option after it still shows the help). None: any number that fits an int.
    std::optional<std::pair<int, int>> range;
};

using ArgValue = std::variant<std::monostate, bool, int, std::string>;

// The values of one parse, by destination name. Every argument of the levels that were parsed
// has an entry: its value, or its default (none, or off for a switch).
class ParsedArgs {
public:
    bool contains(const std::string& name) const { return values_.count(name) > 0; }
    // The text value, none when absent or none.
    std::optional<std::string> text(const std::string& name) const;
    std::optional<int> integer(const std::string& name) const;
    // False when absent.
    bool flag(const std::string& name) const;
    void set(const std::string& name, ArgValue value) { values_[name] = std::move(value); }
    const std::map<std::string, ArgValue>& values() const { return values_; }

private:
    std::map<std::string, ArgValue> values_;
};

// The end of a parse that is not a set of values.
struct ParseExit {
    int status = 0;
    std::string out;  // for the output stream: help or version text
    std::string err;  // for the error stream: usage line(s) and "prog: error: message"
    // Writes both texts to the standard streams and flushes them.
    void write() const;
};

using ParseOutcome = std::variant<ParsedArgs, ParseExit>;

class ArgumentParser {
public:
    // A level named `prog` ("image-server", "image-server models"), with `-h`/`--help`.
    explicit ArgumentParser(std::string prog, std::optional<std::string> description = {});
    ~ArgumentParser();
    ArgumentParser(const ArgumentParser&) = delete;
    ArgumentParser& operator=(const ArgumentParser&) = delete;

    ArgumentParser& add_argument(ArgumentSpec spec);
    // `--version`, which ends the parse with `text` on the output stream.
    ArgumentParser& add_version(std::string text);
    // The word that chooses a sub-command, stored under `dest` (none when it may be left out and
    // is). At most once per level; sub-commands are added with `add_subcommand`.
    ArgumentParser& add_subcommands(std::string dest, bool required);
    // A sub-command level, listed in this level's help with `help` (not listed without one).
    ArgumentParser& add_subcommand(const std::string& name, std::optional<std::string> help = {});

    // Parses the words after the program name. Help pages and usage lines are laid out for
    // `columns` (a command line passes its terminal's width).
    ParseOutcome parse(const std::vector<std::string>& words, int columns) const;

    std::string format_help(int columns) const;
    std::string format_usage(int columns) const;

private:
    struct Action;
    struct OptionMatch;
    class Formatter;
    struct ParseState;

    Action& add_action(std::unique_ptr<Action> action);
    std::vector<std::string> parse_known(const std::vector<std::string>& words, ParsedArgs& args,
                                         int columns) const;
    void parse_words(ParseState& state) const;
    const Action* find_option(const std::string& option) const;
    std::optional<OptionMatch> parse_optional(const std::string& word, int columns) const;
    std::vector<OptionMatch> option_prefix_matches(const std::string& word) const;
    std::size_t consume_optional(ParseState& state, std::size_t start) const;
    std::size_t consume_positionals(ParseState& state, std::size_t start) const;
    void take_action(ParseState& state, const Action& action, std::vector<std::string> words) const;
    ArgValue convert(const Action& action, const std::string& word, ParseState& state) const;
    [[noreturn]] void error(const std::string& message, int columns) const;

    std::string prog_;
    std::optional<std::string> description_;
    std::vector<std::unique_ptr<Action>> actions_;
    // Option strings in the order they were added (prefix matches are listed in this order).
    std::vector<std::pair<std::string, Action*>> option_strings_;
    Action* subcommands_ = nullptr;
};

}  // namespace image_server::util
