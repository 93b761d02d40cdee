/*
 * Builds the command-line parser and runs the chosen command. Commands, their help, their argument
 * builders and their handlers come from `COMMAND_TABLE`. `inject_serve` puts "serve" into an
 * argument list that names no command, `parse_command_line` parses the result and turns it into
 * `Args`, and `main` picks the handler by command name. The handler runs inside an interrupt
 * scope: an interrupt gives status 130 and a RuntimeError an error message and status 1.
 * `run_program` catches what remains: InvalidConfig with its own status, anything else with 1.
 */
#include "image_server/cli/cli.hpp"

#include <cstdio>
#include <exception>

#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/core/version.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/platform/terminal.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/config.hpp"

namespace image_server::cli {

namespace {

using util::ArgKind;
using util::ArgumentParser;
using util::ArgumentSpec;
using util::ValueType;

// A copy of ALL_BACKENDS as strings, for the argument choices of `setup` and `engine install`.
std::vector<std::string> backend_names() {
    return {ALL_BACKENDS.begin(), ALL_BACKENDS.end()};
}

const char* const MODEL_ID_HELP = "model id, 'recommended' (default) or 'all'";

// An action of a command with actions ("models download"): its help in the command's list
// (not listed without one) and its arguments.
struct ActionSpec {
    std::string name;
    std::optional<std::string> help;
    std::vector<ArgumentSpec> arguments;
};

// Adds the actions of a command as subcommands named "action"; only the top-level commands are
// added with false, where `main` falls back to "serve".
void add_actions(ArgumentParser& level, const std::vector<ActionSpec>& actions) {
    level.add_subcommands("action", true);
    for (const auto& action : actions) {
        auto& sub = level.add_subcommand(action.name, action.help);
        for (const auto& argument : action.arguments) sub.add_argument(argument);
    }
}

void add_setup_args(ArgumentParser& p) {
    p.add_argument({.names = {"--backend"},
                    .choices = backend_names(),
                    .help = "engine build (default: auto-detect)"});
    p.add_argument({.names = {"--model"},
                    .choices = PROFILES.ids(),
                    .help = "model to install (default: best for this hardware)"});
}

void add_no_args(ArgumentParser&) {}

void add_models_actions(ArgumentParser& p) {
    // One optional positional id, shared by `download` and `verify`.
    const ArgumentSpec id{.names = {"id"}, .optional = true, .help = MODEL_ID_HELP};
    add_actions(
        p, {
               {"list", std::nullopt, {}},
               {"download", std::nullopt, {id}},
               {"verify", std::nullopt, {id}},
               {"import",
                "copy model files from a folder (offline install)",
                {{.names = {"source"}, .help = "folder containing the model files"},
                 {.names = {"id"}, .optional = true, .help = "model id (default: recommended)"},
                 {.names = {"--move"}, .kind = ArgKind::flag, .help = "move instead of copy"}}},
           });
}

void add_engine_actions(ArgumentParser& p) {
    add_actions(p, {
                       {"list", std::nullopt, {}},
                       {"install",
                        std::nullopt,
                        {{.names = {"backend"}, .optional = true, .choices = backend_names()}}},
                   });
}

// An optional positional action, limited to show or rotate; without one it is "show".
void add_key_args(ArgumentParser& p) {
    p.add_argument({.names = {"action"},
                    .optional = true,
                    .choices = {"show", "rotate"},
                    .default_value = "show"});
}

// The commands in the order of the help page.
struct CommandSpec {
    std::string_view name;
    std::string_view help;
    void (*add_arguments)(ArgumentParser&);
    int (*handler)(const Args&, const Paths&);
};

// Sized by COMMANDS, so a table with more entries than COMMANDS holds does not compile.
const std::array<CommandSpec, COMMANDS.size()> COMMAND_TABLE{{
    {"serve", "start the server (default)", add_serve_args, cmd_serve},
    {"setup", "first-time setup: install engine and recommended model", add_setup_args, cmd_setup},
    {"doctor", "show hardware, engine and model status", add_no_args, cmd_doctor},
    {"models", "list, download, verify or import models", add_models_actions, cmd_models},
    {"engine", "list or install engine builds", add_engine_actions, cmd_engine},
    {"key", "show or rotate the API key", add_key_args, cmd_key},
}};

// Values are read under their destination names, with dashes turned to underscores: "--no-preload"
// becomes "no_preload". `action`, `id`, `source` and `move` come from the subcommands; `command`
// is optional and stays unset when none was given.
Args to_args(const util::ParsedArgs& v) {
    return Args{
        .data_dir = v.text("data_dir"),
        .command = v.text("command"),
        .host = v.text("host"),
        .port = v.integer("port"),
        .lan = v.flag("lan"),
        .backend = v.text("backend"),
        .model = v.text("model"),
        .device = v.text("device"),
        .no_preload = v.flag("no_preload"),
        .no_browser = v.flag("no_browser"),
        .verbose = v.flag("verbose"),
        .action = v.text("action"),
        .id = v.text("id"),
        .source = v.text("source"),
        .move = v.flag("move"),
    };
}

void write_to(std::FILE* stream, const std::string& text) {
    // What the command printed before comes first, whichever stream it went to.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed so the text is out before the program goes on or ends.
    std::fflush(stream);
}

}  // namespace

void add_serve_args(ArgumentParser& p) {
    // The choices of `serve --backend` come from BACKEND_CHOICES, not ALL_BACKENDS as for `setup`
    // and `engine`.
    const std::vector<std::string> backends{BACKEND_CHOICES.begin(), BACKEND_CHOICES.end()};
    const ArgumentSpec options[] = {
        {.names = {"--host"}, .help = "bind address (default 127.0.0.1)"},
        {.names = {"--port"},
         .type = ValueType::integer,
         .help = "port (default 9810)",
         .range = std::pair{0, 65535}},
        {.names = {"--lan"},
         .kind = ArgKind::flag,
         .help = "listen on all interfaces so other PCs can connect"},
        {.names = {"--backend"}, .choices = backends},
        {.names = {"--model"}, .help = "default model id (default: auto)"},
        {.names = {"--device"},
         .help = "engine device to use, e.g. Vulkan1 or CUDA0 (see `image-server doctor`)"},
        {.names = {"--no-preload"},
         .kind = ArgKind::flag,
         .help = "don't load the model until the first request"},
        {.names = {"--no-browser"},
         .kind = ArgKind::flag,
         .help = "don't open the studio in the browser on start"},
        {.names = {"-v", "--verbose"}, .kind = ArgKind::flag},
    };
    for (const auto& option : options) p.add_argument(option);
}

std::unique_ptr<ArgumentParser> build_parser() {
    auto p = std::make_unique<ArgumentParser>(
        "image-server", "Tessivrane Image Server: local, OpenAI-compatible image generation.");
    p->add_version(std::string("image-server ") + __version__);
    p->add_argument(
        {.names = {"--data-dir"}, .help = "folder for config, models, engine and outputs"});
    // Added with false for the top-level commands; with none given, `main` runs "serve".
    p->add_subcommands("command", false);
    for (const auto& command : COMMAND_TABLE)
        command.add_arguments(
            p->add_subcommand(std::string(command.name), std::string(command.help)));
    return p;
}

// Skips leading "--data-dir" options: the separate form takes two words, the "=" form one. When
// the next word is a command, "-h", "--help" or "--version", the list is returned unchanged.
// Otherwise "serve" goes in after the skipped options: ["--port", "9000"] becomes ["serve",
// "--port", "9000"], and an empty list becomes ["serve"].
std::vector<std::string> inject_serve(const std::vector<std::string>& argv) {
    std::size_t i = 0;
    while (i < argv.size()) {
        if (argv[i] == "--data-dir") {
            i += 2;
        } else if (argv[i].starts_with("--data-dir=")) {
            i += 1;
        } else {
            break;
        }
    }
    // "--data-dir" without its value: the parser reports it.
    if (i > argv.size()) return argv;
    if (i < argv.size()) {
        const std::string& word = argv[i];
        const bool is_command = std::find(COMMANDS.begin(), COMMANDS.end(), word) != COMMANDS.end();
        if (is_command || word == "-h" || word == "--help" || word == "--version") return argv;
    }
    // The signed casts are for iterator arithmetic with an unsigned index.
    std::vector<std::string> out(argv.begin(), argv.begin() + static_cast<long>(i));
    out.push_back("serve");
    out.insert(out.end(), argv.begin() + static_cast<long>(i), argv.end());
    return out;
}

std::variant<Args, util::ParseExit> parse_command_line(const std::vector<std::string>& argv,
                                                       std::optional<int> columns) {
    // Without a given width, the help is laid out for the terminal's width.
    auto outcome =
        build_parser()->parse(inject_serve(argv), columns.value_or(platform::terminal_columns()));
    if (auto* exit = std::get_if<util::ParseExit>(&outcome)) return std::move(*exit);
    return to_args(std::get<util::ParsedArgs>(outcome));
}

const Handlers& command_handlers() {
    // Built once, on the first call; a function-local static is initialised only once, even when
    // several threads call.
    static const Handlers handlers = [] {
        Handlers table;
        for (const auto& command : COMMAND_TABLE) table.emplace(command.name, command.handler);
        return table;
    }();
    return handlers;
}

int main(const std::vector<std::string>& argv, const Handlers& handlers) {
    auto outcome = parse_command_line(argv);
    if (const auto* exit = std::get_if<util::ParseExit>(&outcome)) {
        exit->write();
        return exit->status;
    }
    const Args& args = std::get<Args>(outcome);
    const Paths paths = Paths::resolve(args.data_dir);
    // Without a command, `serve` runs; `inject_serve` normally puts it in already.
    const auto handler = handlers.find(args.command.value_or("serve"));
    // A command the parser accepts but the handler table lacks throws a logic_error, which the
    // catch clauses below do not catch.
    if (handler == handlers.end())
        throw std::logic_error("no handler for the command " + args.command.value_or("serve"));

    // The scope spans the handler and the last interrupt check, so every Ctrl+C in the command is
    // caught here.
    platform::InterruptScope interrupt_scope;
    try {
        const int code = handler->second(args, paths);
        // Ctrl+C that no check point saw still ends the command as interrupted.
        platform::check_interrupt();
        return code;
    } catch (const platform::Interrupted&) {
        write_to(stdout, "\nInterrupted.\n");
        // 130 is the shell's usual status for a process ended by SIGINT (128 + 2).
        return 130;
    } catch (const RuntimeError& e) {
        print_error(e.message());
        return 1;
    }
}

void print_error(const std::string& message) { write_to(stderr, "\nERROR: " + message + "\n"); }

// Last catch around the whole program: an InvalidConfig gives its own message and exit status; any
// other exception is described on the standard error and gives 1.
int run_program(const std::function<int()>& entry) {
    try {
        return entry();
    } catch (const InvalidConfig& e) {
        write_to(stderr, e.message() + "\n");
        return e.exit_status();
    } catch (...) {
        write_to(stderr,
                 "\nUnhandled failure: " + log::describe_error(std::current_exception()) + "\n");
        return 1;
    }
}

}  // namespace image_server::cli
