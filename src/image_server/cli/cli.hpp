// The command line `image-server`: the command tree, the default command, and the dispatch of a
// command line to its handler with the exit codes of the program.
//
// The tray program reads its own command line with the same parser (`parse_command_line`) and
// hands every command but serve to `main`, so both programs show "image-server" in their usage
// and help texts.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image_server/store/paths.hpp"
#include "image_server/util/arg_parser.hpp"

namespace image_server::cli {

// One parsed command line. A field that the parsed command does not have stays none or off.
struct Args {
    std::optional<std::string> data_dir;
    std::optional<std::string> command;
    // serve
    std::optional<std::string> host;
    std::optional<int> port;
    bool lan = false;
    std::optional<std::string> backend;  // serve, setup, engine install
    std::optional<std::string> model;    // serve, setup
    std::optional<std::string> device;
    bool no_preload = false;
    bool no_browser = false;
    bool verbose = false;
    // models, engine, key
    std::optional<std::string> action;
    std::optional<std::string> id;      // models download, verify, import
    std::optional<std::string> source;  // models import
    bool move = false;                  // models import

    bool operator==(const Args&) const = default;
};

// The command words; a command line that names none of them runs serve.
inline constexpr std::array<std::string_view, 6> COMMANDS{"serve",  "setup",  "doctor",
                                                          "models", "engine", "key"};

// The whole command tree; building it has no other effect.
std::unique_ptr<util::ArgumentParser> build_parser();

// Adds the serve options to `p` (the serve command's level).
void add_serve_args(util::ArgumentParser& p);

// The words with "serve" put in where the command word would stand when the line names no
// command: after any leading "--data-dir D" / "--data-dir=D", unless the next word is a command
// word, "-h", "--help" or "--version". Gives `argv` itself when nothing is put in.
std::vector<std::string> inject_serve(const std::vector<std::string>& argv);

// The parsed arguments of the words after the program name (serve put in as above), or the
// help, version or usage-error ending of the parse. `columns` fixes the width of help pages
// (the terminal's width when none).
std::variant<Args, util::ParseExit> parse_command_line(const std::vector<std::string>& argv,
                                                       std::optional<int> columns = {});

// A command's handler: the parsed arguments and the data folder in, the exit code out.
using Handler = std::function<int(const Args&, const Paths&)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

int cmd_serve(const Args& args, const Paths& paths);
int cmd_setup(const Args& args, const Paths& paths);
int cmd_doctor(const Args& args, const Paths& paths);
int cmd_models(const Args& args, const Paths& paths);
int cmd_engine(const Args& args, const Paths& paths);
int cmd_key(const Args& args, const Paths& paths);

// The handler of each command word.
const Handlers& command_handlers();

// The command line's entry: parses `argv` (the words after the program name), resolves the data
// folder and runs the command's handler. Gives the exit code: the handler's, 0 after help or the
// version, 2 after a usage error, 130 after Ctrl+C ("\nInterrupted." on the output stream), 1
// after a runtime failure ("\nERROR: " and its message on the error stream). Other failures,
// an invalid settings file among them, reach the caller (see `run_program`).
int main(const std::vector<std::string>& argv, const Handlers& handlers = command_handlers());

// Writes "\nERROR: " and `message` on the error stream, after what the output stream holds (so
// a progress line still open is ended by the line break).
void print_error(const std::string& message);

// Runs a program's entry and gives its exit status, turning what nothing else handled into one:
// an invalid settings file ends with its message and status; any other failure with a report on
// the error stream and 1.
int run_program(const std::function<int()>& entry);

}  // namespace image_server::cli
