/*
 * Parses a command line against a tree of levels, each a list of actions: options, positionals,
 * help, version and one optional slot of sub-commands. Parsing first turns the words into a
 * pattern string with one letter per word ('O' option, 'A' argument, '-' the "--"), then
 * alternates between taking positionals, by matching regexes built from their word counts against
 * that pattern, and taking the next option. Values are converted, checked and stored in
 * ParsedArgs. Help, version and usage errors are thrown as ParseExit and handed back by parse. A
 * sub-command runs its own level on the remaining words and merges the result.
 */
#include "image_server/util/arg_parser.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <climits>
#include <cstdio>
#include <set>

#include "image_server/util/text.hpp"
#include "image_server/util/text_wrap.hpp"

namespace image_server::util {

namespace {

// A quoted word in an error message, as Python's repr() writes a string: 'abc', "it's", '\n'.
std::string repr(const std::string& word) {
    // Double quotes only when the word has a single quote and no double quote: "it's" comes out as
    // "it's" in double quotes, while a word with both kinds gets single quotes and has its single
    // quotes escaped.
    const char quote =
        word.find('\'') != std::string::npos && word.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    // Bytes are read as unsigned so that bytes of 0x80 and above compare above 0x20 and pass
    // through as they are; only ASCII control bytes are escaped.
    for (unsigned char c : word) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // Five bytes hold a backslash, 'x', two hex digits and the terminator; c is below 0x80
            // here, so two digits are enough.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + quote;
}

std::string repr_list(const std::vector<std::string>& words) {
    std::vector<std::string> parts;
    for (const auto& w : words) parts.push_back(repr(w));
    return join(parts, ", ");
}

// A negative count gives an empty string, because callers pass widths minus lengths that can go
// below zero.
std::string spaces(long long n) {
    return std::string(n > 0 ? static_cast<std::size_t>(n) : 0, ' ');
}

// White-space runs to one blank, ends trimmed.
std::string collapse_whitespace(const std::string& text) {
    static const boost::regex RUNS(R"(\s+)");
    return std::string(trim(boost::regex_replace(text, RUNS, " ")));
}

bool looks_like_negative_number(const std::string& word) {
    // Matches the whole word only: "-5", "-.5" and "-3.25" match, while "-", "-5x" and "--5" do
    // not.
    static const boost::regex NEGATIVE(R"(-\d+|-\d*\.\d+)");
    return boost::regex_match(word, NEGATIVE);
}

// The number of words the start of `pattern` gives to each part of `regex_text`, one group per
// part; none when it does not match there.
std::optional<std::vector<std::size_t>> match_groups(const std::string& regex_text,
                                                     const std::string& pattern) {
    // match_continuous anchors the match at the start of the pattern but not at its end, so
    // trailing words are left over. Since each pattern letter stands for one word, a group's
    // length is its word count: "(-*A-*)" against "AAO" gives {1}.
    const boost::regex re(regex_text);
    boost::smatch m;
    if (!boost::regex_search(pattern, m, re, boost::match_continuous)) return std::nullopt;
    std::vector<std::size_t> counts;
    // Group 0 is the whole match and is skipped, so there is one count per part.
    for (std::size_t i = 1; i < m.size(); ++i)
        counts.push_back(static_cast<std::size_t>(m.length(i)));
    return counts;
}

// A usage error tied to an argument: "argument --port: invalid int value: 'abc'".
struct ArgumentError {
    // Thrown while words are consumed and caught in parse_known, which turns it into a usage error
    // of that level.
    std::string text;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

std::optional<std::string> ParsedArgs::text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // A value stored under another type, such as an int or a bool, also gives nullopt.
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<int> ParsedArgs::integer(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    if (const auto* i = std::get_if<int>(&it->second)) return *i;
    return std::nullopt;
}

// False both when the name is unknown and when its value is not a bool.
bool ParsedArgs::flag(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    const auto* b = std::get_if<bool>(&it->second);
    return b && *b;
}

void ParseExit::write() const {
    // Help and version texts go to standard output and usage errors to standard error; each stream
    // is flushed at once so that the text is out before the caller goes on.
    if (!out.empty()) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    if (!err.empty()) {
        std::fwrite(err.data(), 1, err.size(), stderr);
        std::fflush(stderr);
    }
}

// ---------------------------------------------------------------------------------------------
// The model of a level

struct ArgumentParser::Action {
    // store_true is a flag; listing entries exist only to show sub-commands in the help list and
    // store nothing.
    enum class Role { store, store_true, help, version, subcommands, listing };
    // How many words it takes: none, exactly one, one or none, or a sub-command word and all
    // the words after it.
    enum class Nargs { zero, one, optional, subcommand };

    Role role = Role::store;
    std::vector<std::string> option_strings;  // empty: a positional
    std::string dest;                         // empty: stores nothing
    Nargs nargs = Nargs::one;
    ValueType type = ValueType::text;
    // Inclusive bounds, checked in convert for integer values.
    std::optional<std::pair<int, int>> range;
    std::vector<std::string> choices;
    // Put into ParsedArgs before any word is read, so every dest has a value even when its
    // argument is never given.
    ArgValue default_value;
    std::optional<std::string> help;
    std::optional<std::string> metavar;
    bool required = false;
    std::string version;
    // One level per sub-command name, in the order added; the same names are kept in `choices`.
    std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> parsers;
    // The sub-commands' entries in the help list.
    std::vector<std::unique_ptr<Action>> listing;

    bool positional() const { return option_strings.empty(); }

    // How error messages name it: "--port", "-v/--verbose", "source", "action".
    std::string name() const {
        // Option strings come first, then the metavar, the dest and finally the choices; a listing
        // entry named only by its metavar gives that name.
        if (!option_strings.empty()) return join(option_strings, "/");
        if (metavar) return *metavar;
        if (!dest.empty()) return dest;
        if (!choices.empty()) return "{" + join(choices, ",") + "}";
        return "";
    }

    // The pattern of word kinds it takes, over the word classes of a parse: 'A' an argument,
    // 'O' an option, '-' the "--" that ends the options (which options cannot take).
    std::string nargs_pattern() const {
        // The '-*' around a positional lets it absorb "--" markers. For options these are erased,
        // giving "()", "(A)" and "(A?)". A sub-command takes its word and every later word,
        // options included, so the options of the sub-level reach that level's parser.
        std::string pattern;
        switch (nargs) {
            case Nargs::zero:
                pattern = "(-*-*)";
                break;
            case Nargs::one:
                pattern = "(-*A-*)";
                break;
            case Nargs::optional:
                pattern = "(-*A?-*)";
                break;
            case Nargs::subcommand:
                pattern = "(-*A[-AO]*)";
                break;
        }
        // The comma operator runs both erasures in the single statement of the if.
        if (!positional()) std::erase(pattern, '-'), std::erase(pattern, '*');
        return pattern;
    }
};

struct ArgumentParser::OptionMatch {
    const Action* action = nullptr;  // none: looks like an option this level does not define
    std::string option_string;
    // Set for "--port=8080" (the "8080") and for "-p8080" (the "8080"); it is empty when the
    // option word is alone.
    std::optional<std::string> explicit_arg;  // the part after "=" (or after a short option)
};

namespace {

ArgumentError argument_error(const std::string& name, const std::string& message) {
    // An action with no name gives the bare message.
    return ArgumentError{name.empty() ? message : "argument " + name + ": " + message};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Help layout

class ArgumentParser::Formatter {
public:
    // With 80 columns: width 78 and the help column at most min(24, 58) = 24; the cap never falls
    // below 4.
    Formatter(std::string prog, int columns)
        : prog_(std::move(prog)),
          width_(columns - 2),
          max_help_position_(std::min(24, std::max(width_ - 20, 4))) {}

    // "usage: prog [-h] ...", wrapped, followed by an empty line.
    std::string usage(const std::vector<const Action*>& actions, const std::string& prefix) const {
        std::vector<const Action*> optionals, positionals;
        // Options are listed before positionals whatever order they were added in.
        for (const Action* a : actions) (a->positional() ? positionals : optionals).push_back(a);
        std::vector<const Action*> ordered = optionals;
        ordered.insert(ordered.end(), positionals.begin(), positionals.end());
        const std::string action_usage = actions_usage(ordered);
        std::string text = action_usage.empty() ? prog_ : prog_ + " " + action_usage;

        const int text_width = width_;
        // Wrapping happens only when the prefix and the whole text overflow the width.
        if (static_cast<int>(prefix.size() + text.size()) > text_width) {
            const auto opt_parts = usage_parts(actions_usage(optionals));
            const auto pos_parts = usage_parts(actions_usage(positionals));
            std::vector<std::string> lines;
            // A short program name keeps the continuation lines aligned after it: "usage: " (7)
            // plus "image-server" (12) is 19, no more than 58.5 at width 78, so later lines are
            // indented by 20 blanks.
            if (prefix.size() + prog_.size() <= 0.75 * text_width) {
                const std::string indent = spaces(prefix.size() + prog_.size() + 1);
                std::vector<std::string> first{prog_};
                // Options follow the program name on the first lines; positionals start on a line
                // group of their own.
                if (!opt_parts.empty()) {
                    first.insert(first.end(), opt_parts.begin(), opt_parts.end());
                    lines = usage_lines(first, indent, text_width, prefix);
                    auto more = usage_lines(pos_parts, indent, text_width);
                    lines.insert(lines.end(), more.begin(), more.end());
                } else if (!pos_parts.empty()) {
                    first.insert(first.end(), pos_parts.begin(), pos_parts.end());
                    lines = usage_lines(first, indent, text_width, prefix);
                } else {
                    lines = {prog_};
                }
            } else {
                // A long program name stands on a line of its own.
                const std::string indent = spaces(prefix.size());
                std::vector<std::string> parts = opt_parts;
                parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
                lines = usage_lines(parts, indent, text_width);
                // When everything fits on one line under the program name it stays there;
                // otherwise options and positionals are wrapped separately.
                if (lines.size() > 1) {
                    lines = usage_lines(opt_parts, indent, text_width);
                    auto more = usage_lines(pos_parts, indent, text_width);
                    lines.insert(lines.end(), more.begin(), more.end());
                }
                lines.insert(lines.begin(), prog_);
            }
            text = join(lines, "\n");
        }
        // The trailing empty line separates the usage from the next section; finish trims it when
        // the usage stands alone.
        return prefix + text + "\n\n";
    }

    // A paragraph (the description, the version text) filled to the width.
    std::string paragraph(const std::string& text) const {
        // The fill width never drops below 11 columns, however narrow the terminal.
        return fill_text(collapse_whitespace(text), std::max(width_, 11)) + "\n\n";
    }

    std::string help(const ArgumentParser& parser) const {
        std::vector<const Action*> all, positionals, optionals;
        for (const auto& a : parser.actions_) {
            all.push_back(a.get());
            (a->positional() ? positionals : optionals).push_back(a.get());
        }
        // The help column is shared by every entry of the page.
        std::size_t longest = 0;
        // Sub-command listing entries count too, so the help column of the page fits them as well.
        for (const Action* a : all) {
            longest = std::max(longest, invocation(*a).size());
            for (const auto& entry : a->listing)
                longest = std::max(longest, invocation(*entry).size());
        }
        // Two blanks of indent and two of gap: a longest entry of "--port PORT" (11) puts the help
        // at column 15, unless the cap is lower.
        const int help_position =
            std::min(static_cast<int>(longest) + SECTION_INDENT + 2, max_help_position_);

        std::string page = usage(all, "usage: ");
        if (parser.description_) page += paragraph(*parser.description_);
        for (const auto& [title, group] :
             {std::pair{"positional arguments", positionals}, std::pair{"options", optionals}}) {
            std::string items;
            for (const Action* a : group) items += action_entry(*a, SECTION_INDENT, help_position);
            // A section with no entries is left out, heading included.
            if (!items.empty()) page += "\n" + std::string(title) + ":\n" + items + "\n";
        }
        return finish(page);
    }

    // Like a help page: runs of empty lines shortened to one, one line end at the end.
    static std::string finish(const std::string& text) {
        // Three or more line ends shrink to two; leading and trailing line ends are stripped and
        // one is added. Text made only of line ends gives an empty string.
        static const boost::regex LONG_BREAK("\n\n\n+");
        std::string out = boost::regex_replace(text, LONG_BREAK, "\n\n");
        const auto first = out.find_first_not_of('\n');
        if (first == std::string::npos) return "";
        out = out.substr(first, out.find_last_not_of('\n') - first + 1);
        return out + "\n";
    }

private:
    static constexpr int SECTION_INDENT = 2;

    static std::string metavar(const Action& a, const std::string& fallback) {
        if (a.metavar) return *a.metavar;
        if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
        return fallback;
    }

    static std::string default_metavar(const Action& a) {
        // Positionals show their dest as it is; options show it upper-cased, so "port" becomes
        // "PORT".
        return a.positional() ? a.dest : to_upper(a.dest);
    }

    static std::string format_args(const Action& a) {
        const std::string m = metavar(a, default_metavar(a));
        switch (a.nargs) {
            case Action::Nargs::zero:
                return "";
            case Action::Nargs::one:
                return m;
            case Action::Nargs::optional:
                return "[" + m + "]";
            case Action::Nargs::subcommand:
                return m + " ...";
        }
        return m;
    }

    // How the help list names an argument: "-v, --verbose", "--port PORT", "source".
    static std::string invocation(const Action& a) {
        if (a.positional()) return metavar(a, default_metavar(a));
        // Options without words are named by their option strings alone: "-h, --help".
        if (a.nargs == Action::Nargs::zero) return join(a.option_strings, ", ");
        std::vector<std::string> parts;
        // Every option string repeats the metavar: "-p PORT, --port PORT".
        for (const auto& s : a.option_strings) parts.push_back(s + " " + format_args(a));
        return join(parts, ", ");
    }

    static std::string actions_usage(const std::vector<const Action*>& actions) {
        std::vector<std::string> parts;
        for (const Action* a : actions) {
            if (a->positional()) {
                parts.push_back(format_args(*a));
                continue;
            }
            // The usage line names an option by its first option string only; a required one is
            // shown without brackets.
            std::string part = a->option_strings.front();
            if (a->nargs != Action::Nargs::zero) part += " " + format_args(*a);
            parts.push_back(a->required ? part : "[" + part + "]");
        }
        return std::string(trim(join(parts, " ")));
    }

    // Pieces of a usage text that a line break never splits: "[--port PORT]", "source".
    static std::vector<std::string> usage_parts(const std::string& text) {
        // A bracketed or parenthesised run that ends before a blank or the end of the text stays
        // one piece, so "[--port PORT]" is never split; anything else splits at blanks.
        static const boost::regex PART(R"(\(.*?\)+(?=\s|\z)|\[.*?\]+(?=\s|\z)|\S+)");
        std::vector<std::string> parts;
        for (boost::sregex_iterator it(text.begin(), text.end(), PART), end; it != end; ++it)
            parts.push_back(it->str());
        return parts;
    }

    static std::vector<std::string> usage_lines(const std::vector<std::string>& parts,
                                                const std::string& indent, int text_width,
                                                const std::optional<std::string>& prefix = {}) {
        std::vector<std::string> lines, line;
        // Starting one below the indent makes the blank counted before the first part cancel out.
        // With a prefix, the first line is measured from the prefix's width instead.
        long long length = static_cast<long long>(prefix ? prefix->size() : indent.size()) - 1;
        for (const auto& part : parts) {
            // A part longer than the whole width still goes onto a line of its own rather than
            // being dropped.
            if (length + 1 + static_cast<long long>(part.size()) > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                length = static_cast<long long>(indent.size()) - 1;
            }
            line.push_back(part);
            length += static_cast<long long>(part.size()) + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        // On the first line the prefix (and the program name in `parts`) already stand before the
        // text, so the indent is taken off again.
        if (prefix && !lines.empty()) lines.front() = lines.front().substr(indent.size());
        return lines;
    }

    std::string action_entry(const Action& a, int indent, int help_position) const {
        // Help text gets at least 11 columns, even when the help column leaves less.
        const int help_width = std::max(width_ - help_position, 11);
        // The room for the entry's name before the two-blank gap: with indent 2 and help column 24
        // it is 20, so "--port PORT" (11) is padded by 9 blanks and the help starts at column 24.
        const int action_width = help_position - indent - 2;
        const std::string header = invocation(a);
        const bool has_help = a.help && !a.help->empty();

        std::string out;
        int indent_first = 0;
        // Three cases: no help puts the name on its own line; a name that fits shares its line
        // with the help; a longer name is followed by the help starting on the next line at the
        // help column.
        if (!has_help) {
            out = spaces(indent) + header + "\n";
        } else if (static_cast<int>(header.size()) <= action_width) {
            out = spaces(indent) + header + spaces(action_width - static_cast<int>(header.size())) +
                  "  ";
        } else {
            out = spaces(indent) + header + "\n";
            indent_first = help_position;
        }
        const std::string help_text = has_help ? collapse_whitespace(*a.help) : "";
        if (!help_text.empty()) {
            const auto lines = wrap_text(help_text, help_width);
            out += spaces(indent_first) + lines.front() + "\n";
            for (std::size_t i = 1; i < lines.size(); ++i)
                out += spaces(help_position) + lines[i] + "\n";
        } else if (out.back() != '\n') {
            out += "\n";
        }
        // Sub-command entries are indented two more under their slot but share the page's help
        // column.
        for (const auto& entry : a.listing) out += action_entry(*entry, indent + 2, help_position);
        return out;
    }

    std::string prog_;
    int width_;
    int max_help_position_;
};

// ---------------------------------------------------------------------------------------------
// Building a level

ArgumentParser::ArgumentParser(std::string prog, std::optional<std::string> description)
    : prog_(std::move(prog)), description_(std::move(description)) {
    // Every level starts with -h/--help, so these option strings are always taken and adding them
    // again throws.
    auto help = std::make_unique<Action>();
    help->role = Action::Role::help;
    help->option_strings = {"-h", "--help"};
    help->nargs = Action::Nargs::zero;
    help->help = "show this help message and exit";
    add_action(std::move(help));
}

ArgumentParser::~ArgumentParser() = default;

// A repeated option string throws before the action is stored. option_strings_ keeps the order of
// addition, which is the order prefix matches are listed in.
ArgumentParser::Action& ArgumentParser::add_action(std::unique_ptr<Action> action) {
    for (const auto& s : action->option_strings) {
        const bool taken = std::any_of(option_strings_.begin(), option_strings_.end(),
                                       [&](const auto& entry) { return entry.first == s; });
        if (taken) throw std::logic_error("conflicting option string: " + s);
        option_strings_.emplace_back(s, action.get());
    }
    actions_.push_back(std::move(action));
    return *actions_.back();
}

ArgumentParser& ArgumentParser::add_argument(ArgumentSpec spec) {
    if (spec.names.empty()) throw std::logic_error("an argument needs a name");
    auto action = std::make_unique<Action>();
    // A first name starting with "-" makes an option. Its dest comes from the first long name,
    // else from the first short name without its dash, with dashes turned to underscores: {"-d",
    // "--data-dir"} gives "data_dir".
    const bool is_option = spec.names.front().starts_with("-");
    if (is_option) {
        action->option_strings = spec.names;
        auto long_name = std::find_if(spec.names.begin(), spec.names.end(),
                                      [](const std::string& n) { return n.starts_with("--"); });
        std::string dest =
            long_name != spec.names.end() ? long_name->substr(2) : spec.names.front().substr(1);
        std::replace(dest.begin(), dest.end(), '-', '_');
        action->dest = dest;
    } else {
        if (spec.names.size() != 1 || spec.kind == ArgKind::flag)
            throw std::logic_error("a positional has one name and takes a value");
        action->dest = spec.names.front();
        // An optional positional takes one word or none; any other positional is required and is
        // reported when missing.
        action->required = !spec.optional;
    }
    if (spec.kind == ArgKind::flag) {
        action->role = Action::Role::store_true;
        action->nargs = Action::Nargs::zero;
        // A flag takes no words and reads false unless given.
        action->default_value = false;
    } else {
        // Options always take exactly one word; only positionals can be optional.
        action->nargs = !is_option && spec.optional ? Action::Nargs::optional : Action::Nargs::one;
        if (spec.default_value) action->default_value = *spec.default_value;
    }
    action->type = spec.type;
    action->range = spec.range;
    action->choices = std::move(spec.choices);
    action->help = std::move(spec.help);
    add_action(std::move(action));
    return *this;
}

ArgumentParser& ArgumentParser::add_version(std::string text) {
    auto action = std::make_unique<Action>();
    action->role = Action::Role::version;
    action->option_strings = {"--version"};
    action->nargs = Action::Nargs::zero;
    action->help = "show program's version number and exit";
    action->version = std::move(text);
    add_action(std::move(action));
    return *this;
}

ArgumentParser& ArgumentParser::add_subcommands(std::string dest, bool required) {
    // A level has at most one slot of sub-commands; every sub-command added later hangs from it.
    if (subcommands_) throw std::logic_error("cannot have multiple subparser arguments");
    auto action = std::make_unique<Action>();
    action->role = Action::Role::subcommands;
    action->dest = std::move(dest);
    action->nargs = Action::Nargs::subcommand;
    action->required = required;
    // An empty dest stores nothing, so the chosen name is then not recorded (see take_action).
    subcommands_ = &add_action(std::move(action));
    return *this;
}

ArgumentParser& ArgumentParser::add_subcommand(const std::string& name,
                                               std::optional<std::string> help) {
    if (!subcommands_) throw std::logic_error("add_subcommands comes first");
    // A sub-command's name follows this level's name and the positionals before it.
    std::vector<const Action*> positionals;
    for (const auto& a : actions_)
        if (a->positional() && a.get() != subcommands_) positionals.push_back(a.get());
    std::string prefix = prog_;
    if (!positionals.empty()) {
        // A huge width keeps the usage on one line; "image-server" with a positional "source"
        // gives "image-server source", and the sub-command "serve" becomes "image-server source
        // serve".
        const std::string usage = Formatter(prog_, INT_MAX / 2).usage(positionals, "");
        prefix = std::string(trim(usage));
    }
    // Without help text the sub-command is accepted but not listed in the help page.
    if (help) {
        auto entry = std::make_unique<Action>();
        entry->role = Action::Role::listing;
        entry->metavar = name;
        entry->nargs = Action::Nargs::one;
        entry->help = std::move(help);
        subcommands_->listing.push_back(std::move(entry));
    }
    // The choices both check the sub-command word in take_action and give the "{a,b}" metavar.
    subcommands_->choices.push_back(name);
    subcommands_->parsers.emplace_back(name, std::make_unique<ArgumentParser>(prefix + " " + name));
    return *subcommands_->parsers.back().second;
}

// ---------------------------------------------------------------------------------------------
// Help texts

std::string ArgumentParser::format_help(int columns) const {
    return Formatter(prog_, columns).help(*this);
}

std::string ArgumentParser::format_usage(int columns) const {
    std::vector<const Action*> all;
    for (const auto& a : actions_) all.push_back(a.get());
    const Formatter formatter(prog_, columns);
    // finish drops the usage's trailing empty line, so the text ends with a single line end.
    return Formatter::finish(formatter.usage(all, "usage: "));
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ArgumentParser::ParseState {
    const std::vector<std::string>& words;
    ParsedArgs& args;
    int columns;
    // One class per word: 'O' an option, 'A' an argument, '-' the "--" that ends the options.
    std::string pattern;
    // Ordered by index, so lower_bound finds the next option at or after a position.
    std::map<std::size_t, OptionMatch> options;  // by word index
    // Taken from the front as words are matched to them.
    std::vector<const Action*> positionals;      // not consumed yet
    // Every action taken at least once; the required check reads it.
    std::set<const Action*> seen;
    std::vector<std::string> extras;
    // Words that a sub-command level did not take.
    std::vector<std::string> unrecognized;
    // The first number outside its argument's range, refused once every word is read, so that
    // a help option later on the line still shows the help.
    std::optional<std::string> out_of_range;
};

// Both outcomes of ParseExit come back as values: help and version with status 0, usage errors
// with status 2.
ParseOutcome ArgumentParser::parse(const std::vector<std::string>& words, int columns) const {
    try {
        ParsedArgs args;
        const auto extras = parse_known(words, args, columns);
        // Words left over at the top level, including those that sub-levels passed up, are a usage
        // error.
        if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "), columns);
        return args;
    } catch (ParseExit& exit) {
        return std::move(exit);
    }
}

void ArgumentParser::error(const std::string& message, int columns) const {
    // The usage, then "prog: error: message", all on the error stream, with exit status 2.
    throw ParseExit{2, "", format_usage(columns) + prog_ + ": error: " + message + "\n"};
}

std::vector<std::string> ArgumentParser::parse_known(const std::vector<std::string>& words,
                                                     ParsedArgs& args, int columns) const {
    for (const auto& a : actions_)
        if (!a->dest.empty() && !args.contains(a->dest)) args.set(a->dest, a->default_value);
    ParseState state{words, args, columns};
    try {
        parse_words(state);
    } catch (const ArgumentError& e) {
        // Errors tied to an argument become usage errors of this level, under this level's program
        // name.
        error(e.text, columns);
    }
    // Refused only after every word was read, so a help option anywhere on the line still wins.
    if (state.out_of_range) error(*state.out_of_range, columns);
    // Words a sub-level did not take follow this level's own extras.
    state.extras.insert(state.extras.end(), state.unrecognized.begin(), state.unrecognized.end());
    return state.extras;
}

void ArgumentParser::parse_words(ParseState& state) const {
    const auto& words = state.words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Everything after the first "--" counts as an argument, even words starting with a dash.
        if (words[i] == "--") {
            state.pattern += '-';
            state.pattern.append(words.size() - i - 1, 'A');
            break;
        }
        // May throw a usage error for an ambiguous option prefix.
        auto match = parse_optional(words[i], state.columns);
        if (match) {
            state.options.emplace(i, std::move(*match));
            state.pattern += 'O';
        } else {
            state.pattern += 'A';
        }
    }
    for (const auto& a : actions_)
        if (a->positional()) state.positionals.push_back(a.get());

    // Positionals and options in turn, up to the last option.
    std::size_t start = 0;
    // While options remain at or after `start`: words before the next option go to positionals
    // first; if some were taken, the loop starts again from where they stopped.
    while (!state.options.empty() && start <= state.options.rbegin()->first) {
        const std::size_t next_option = state.options.lower_bound(start)->first;
        if (start != next_option) {
            const std::size_t end = consume_positionals(state, start);
            if (end > start) {
                start = end;
                continue;
            }
        }
        // Positionals took none of the words before the next option, so those words are extras.
        if (!state.options.count(start)) {
            state.extras.insert(state.extras.end(), words.begin() + static_cast<long>(start),
                                words.begin() + static_cast<long>(next_option));
            start = next_option;
        }
        // When the loop reaches `start` directly at an option, that option is consumed here too.
        start = consume_optional(state, start);
    }
    // After the last option, the remaining words go to positionals; what they do not take is
    // extra.
    const std::size_t stop = consume_positionals(state, start);
    state.extras.insert(state.extras.end(), words.begin() + static_cast<long>(stop), words.end());

    std::vector<std::string> missing;
    // Actions never taken are named in one message: "the following arguments are required:
    // source".
    for (const auto& a : actions_)
        if (a->required && !state.seen.count(a.get())) missing.push_back(a->name());
    if (!missing.empty())
        error("the following arguments are required: " + join(missing, ", "), state.columns);
}

// Exact match only; prefixes are handled in option_prefix_matches.
const ArgumentParser::Action* ArgumentParser::find_option(const std::string& option) const {
    for (const auto& [name, action] : option_strings_)
        if (name == option) return action;
    return nullptr;
}

// nullopt means the word is an argument. The checks run in order: no leading dash; an exact
// option; a lone "-"; "--opt=value" with an exact option; prefix matches; negative numbers; words
// with blanks.
std::optional<ArgumentParser::OptionMatch> ArgumentParser::parse_optional(const std::string& word,
                                                                          int columns) const {
    if (word.empty() || word.front() != '-') return std::nullopt;
    if (const Action* a = find_option(word)) return OptionMatch{a, word, std::nullopt};
    if (word.size() == 1) return std::nullopt;
    if (const auto eq = word.find('='); eq != std::string::npos) {
        const std::string option = word.substr(0, eq);
        if (const Action* a = find_option(option))
            return OptionMatch{a, option, word.substr(eq + 1)};
    }
    auto matches = option_prefix_matches(word);
    // With --port and --profile, "--p" matches both and fails: "ambiguous option: --p could match
    // --port, --profile".
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.option_string);
        error("ambiguous option: " + word + " could match " + join(names, ", "), columns);
    }
    if (matches.size() == 1) return matches.front();
    // Negative numbers and words with blanks are values, not options.
    if (looks_like_negative_number(word)) return std::nullopt;
    if (word.find(' ') != std::string::npos) return std::nullopt;
    // A dashed word this level does not know still counts as an option word; consume_optional then
    // puts it among the extras.
    return OptionMatch{nullptr, word, std::nullopt};
}

std::vector<ArgumentParser::OptionMatch> ArgumentParser::option_prefix_matches(
    const std::string& word) const {
    std::vector<OptionMatch> matches;
    // The word has at least two characters here, because empty and one-character words were
    // returned above.
    if (word[1] == '-') {
        // A long option, shortened: "--no-b", "--no-b=x".
        const auto eq = word.find('=');
        // Without "=" the prefix is the whole word, since substr up to npos takes everything.
        const std::string prefix = word.substr(0, eq);
        std::optional<std::string> explicit_arg;
        if (eq != std::string::npos) explicit_arg = word.substr(eq + 1);
        for (const auto& [name, action] : option_strings_)
            if (name.starts_with(prefix)) matches.push_back({action, name, explicit_arg});
    } else {
        // A short option followed by its value or by more short switches: "-vh".
        const std::string short_option = word.substr(0, 2);
        // "-p8080" matches "-p" exactly with the rest, "8080", as its value; an option string
        // starting with the whole word also matches, without a value.
        for (const auto& [name, action] : option_strings_) {
            if (name == short_option)
                matches.push_back({action, name, word.substr(2)});
            else if (name.starts_with(word))
                matches.push_back({action, name, std::nullopt});
        }
    }
    return matches;
}

std::size_t ArgumentParser::consume_optional(ParseState& state, std::size_t start) const {
    const OptionMatch& match = state.options.at(start);
    const Action* action = match.action;
    // Copies, because a run of short switches such as "-vh" moves them on from one switch to the
    // next.
    std::string option_string = match.option_string;
    std::optional<std::string> explicit_arg = match.explicit_arg;

    struct Taken {
        const Action* action;
        std::vector<std::string> words;
    };
    std::vector<Taken> taken;
    std::size_t stop = start + 1;
    // A zero-word option's "()" always matches with count 0; a one-word option's "(A)" fails on an
    // option word, on "--" or at the end of the words, giving "expected one argument".
    auto count_for = [](const Action& a, const std::string& pattern) -> std::size_t {
        if (auto counts = match_groups(a.nargs_pattern(), pattern)) return counts->front();
        throw argument_error(a.name(), a.nargs == Action::Nargs::optional
                                           ? "expected at most one argument"
                                           : "expected one argument");
    };
    while (true) {
        if (!action) {
            state.extras.push_back(state.words[start]);
            return start + 1;
        }
        if (explicit_arg) {
            // Asking with "A" gives 1 for an option that takes a value and 0 for a switch.
            const std::size_t count = count_for(*action, "A");
            if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
                // "-vh": a switch, then the rest of the word as more short options.
                taken.push_back({action, {}});
                // "-vh": -v is taken with no words and the next letter becomes "-h"; with nothing
                // left after it, the loop goes on without an explicit value.
                const std::string next = std::string(1, option_string[0]) + explicit_arg->front();
                const Action* next_action = find_option(next);
                // An unknown letter in the run fails and names the switch before it.
                if (!next_action)
                    throw argument_error(action->name(),
                                         "ignored explicit argument " + repr(*explicit_arg));
                action = next_action;
                option_string = next;
                explicit_arg = explicit_arg->size() > 1
                                   ? std::optional<std::string>(explicit_arg->substr(1))
                                   : std::nullopt;
            } else if (count == 1) {
                taken.push_back({action, {*explicit_arg}});
                break;
            } else {
                // A switch given a value, as in "--verbose=x" or "-v=", is refused.
                throw argument_error(action->name(),
                                     "ignored explicit argument " + repr(*explicit_arg));
            }
        } else {
            const std::size_t first = start + 1;
            // An option takes one word at most, so the next word's class decides.
            const std::size_t count = count_for(*action, state.pattern.substr(first, 1));
            stop = first + count;
            taken.push_back({action,
                             {state.words.begin() + static_cast<long>(first),
                              state.words.begin() + static_cast<long>(stop)}});
            break;
        }
    }
    // Actions run only after the whole word has been read, so an error inside a run of switches
    // stores none of them.
    for (auto& t : taken) take_action(state, *t.action, std::move(t.words));
    return stop;
}

std::size_t ArgumentParser::consume_positionals(ParseState& state, std::size_t start) const {
    // As many positionals as the words allow, dropping the last ones until the rest match.
    const std::string pattern = state.pattern.substr(start);
    std::vector<std::size_t> counts;
    // Tries every remaining positional first, then one fewer each time. With two positionals, the
    // second optional, "(-*A-*)(-*A?-*)" against "A" gives counts {1, 0}: both are taken, the
    // second with its default.
    for (std::size_t n = state.positionals.size(); n > 0; --n) {
        std::string regex_text;
        for (std::size_t i = 0; i < n; ++i) regex_text += state.positionals[i]->nargs_pattern();
        if (auto found = match_groups(regex_text, pattern)) {
            counts = std::move(*found);
            break;
        }
    }
    // When nothing matches, counts is empty, no positional is taken and `start` comes back
    // unchanged.
    const std::vector<const Action*> matched(
        state.positionals.begin(), state.positionals.begin() + static_cast<long>(counts.size()));
    state.positionals.erase(state.positionals.begin(),
                            state.positionals.begin() + static_cast<long>(counts.size()));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto first = state.words.begin() + static_cast<long>(start);
        // The words may still contain "--" markers, which take_action removes.
        take_action(state, *matched[i], {first, first + static_cast<long>(counts[i])});
        start += counts[i];
    }
    return start;
}

ArgValue ArgumentParser::convert(const Action& action, const std::string& word,
                                 ParseState& state) const {
    if (action.type == ValueType::integer) {
        long long value = 0;
        const bool whole = parse_int(word, value);
        // A whole number outside the range records its first message and is clamped so parsing
        // goes on. With range 1-65535, "70000" stores 65535 and the parse later fails with
        // "argument --port: 70000 is outside the valid range 1-65535".
        if (whole && action.range && (value < action.range->first || value > action.range->second)) {
            if (!state.out_of_range)
                state.out_of_range =
                    argument_error(action.name(), std::to_string(value) + " is outside the valid range " +
                                                      std::to_string(action.range->first) + "-" +
                                                      std::to_string(action.range->second))
                        .text;
            return static_cast<int>(std::clamp<long long>(value, action.range->first, action.range->second));
        }
        // Text that is not a whole number, or a number beyond int, fails at once.
        if (!whole || value < INT_MIN || value > INT_MAX)
            throw argument_error(action.name(), "invalid int value: " + repr(word));
        return static_cast<int>(value);
    }
    // Choices are checked only for text values; integer arguments returned above.
    if (!action.choices.empty() &&
        std::find(action.choices.begin(), action.choices.end(), word) == action.choices.end())
        throw argument_error(action.name(), "invalid choice: " + repr(word) + " (choose from " +
                                                repr_list(action.choices) + ")");
    return word;
}

void ArgumentParser::take_action(ParseState& state, const Action& action,
                                 std::vector<std::string> words) const {
    // Marked as seen before anything else, so a sub-command counts as given before its own level
    // has been parsed.
    state.seen.insert(&action);
    // Only the first "--" is removed; a sub-command passes its words on unchanged, so its level
    // still sees the marker.
    if (action.nargs != Action::Nargs::subcommand) {
        if (auto it = std::find(words.begin(), words.end(), "--"); it != words.end())
            words.erase(it);
    }
    ArgValue value;
    if (action.nargs == Action::Nargs::subcommand) {
        // Throws "invalid choice" for an unknown sub-command word; the converted value is not
        // kept.
        convert(action, words.front(), state);  // the sub-command word must be one of the choices
    } else if (words.empty() && action.nargs == Action::Nargs::optional) {
        // A text default goes through convert as well, so it is checked against choices or turned
        // into an int; a default of another type is stored as it is.
        value = action.default_value;
        if (const auto* text = std::get_if<std::string>(&value))
            value = convert(action, *text, state);
    } else if (words.size() == 1) {
        value = convert(action, words.front(), state);
    }

    switch (action.role) {
        case Action::Role::store:
            state.args.set(action.dest, std::move(value));
            break;
        case Action::Role::store_true:
            state.args.set(action.dest, true);
            break;
        case Action::Role::help:
            // Help stops parsing at once and is shown even when other words were wrong, as long as
            // no error was thrown earlier.
            throw ParseExit{0, format_help(state.columns), ""};
        case Action::Role::version: {
            const Formatter formatter(prog_, state.columns);
            throw ParseExit{0, Formatter::finish(formatter.paragraph(action.version)), ""};
        }
        case Action::Role::subcommands: {
            // The name is always found: convert already checked it against the choices, and
            // add_subcommand adds each choice together with its level.
            const std::string& name = words.front();
            if (!action.dest.empty()) state.args.set(action.dest, name);
            const auto level = std::find_if(action.parsers.begin(), action.parsers.end(),
                                            [&](const auto& p) { return p.first == name; });
            ParsedArgs sub;
            const auto rest =
                level->second->parse_known({words.begin() + 1, words.end()}, sub, state.columns);
            // Values of the sub-level overwrite values of the same name at this level.
            for (const auto& [key, v] : sub.values()) state.args.set(key, v);
            // Leftover words of the sub-level are passed up, to be reported by the top level's
            // parse.
            state.unrecognized.insert(state.unrecognized.end(), rest.begin(), rest.end());
            break;
        }
        case Action::Role::listing:
            break;
    }
}

}  // namespace image_server::util
