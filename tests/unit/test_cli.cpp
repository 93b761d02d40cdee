// The command tree of `image-server`, the default command, and the dispatch with its exit codes:
// in-process through the parser and `main`, and against the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "image_server/cli/cli.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/text.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using cli::Args;
using test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The whole top-level help at 80 columns, as parse() requests. It is compared exactly, so any
// change of wording, order or wrapping in the command tree must be matched here.
const char* const PROGRAM_HELP =
    "usage: image-server [-h] [--version] [--data-dir DATA_DIR]\n"
    "                    {serve,setup,doctor,models,engine,key} ...\n"
    "\n"
    "Tessivrane Image Server: local, OpenAI-compatible image generation.\n"
    "\n"
    "positional arguments:\n"
    "  {serve,setup,doctor,models,engine,key}\n"
    "    serve               start the server (default)\n"
    "    setup               first-time setup: install engine and recommended model\n"
    "    doctor              show hardware, engine and model status\n"
    "    models              list, download, verify or import models\n"
    "    engine              list or install engine builds\n"
    "    key                 show or rotate the API key\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --version             show program's version number and exit\n"
    "  --data-dir DATA_DIR   folder for config, models, engine and outputs\n";

// Serve's usage lines. They also open every serve usage error, because a line without a command
// word is parsed as serve.
const char* const SERVE_USAGE =
    "usage: image-server serve [-h] [--host HOST] [--port PORT] [--lan]\n"
    "                          [--backend {auto,cuda,vulkan,metal,cpu}]\n"
    "                          [--model MODEL] [--device DEVICE] [--no-preload]\n"
    "                          [--no-browser] [-v]\n";

// Appended to SERVE_USAGE to form serve's full help. --backend and -v carry no help text, so their
// lines end after the option.
const char* const SERVE_OPTIONS =
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --host HOST           bind address (default 127.0.0.1)\n"
    "  --port PORT           port (default 9810)\n"
    "  --lan                 listen on all interfaces so other PCs can connect\n"
    "  --backend {auto,cuda,vulkan,metal,cpu}\n"
    "  --model MODEL         default model id (default: auto)\n"
    "  --device DEVICE       engine device to use, e.g. Vulkan1 or CUDA0 (see\n"
    "                        `image-server doctor`)\n"
    "  --no-preload          don't load the model until the first request\n"
    "  --no-browser          don't open the studio in the browser on start\n"
    "  -v, --verbose\n";

// The full help of models import, expected from both the parser and the installed program.
const char* const MODELS_IMPORT_HELP =
    "usage: image-server models import [-h] [--move] source [id]\n"
    "\n"
    "positional arguments:\n"
    "  source      folder containing the model files\n"
    "  id          model id (default: recommended)\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --move      move instead of copy\n";

// Parses at a fixed width of 80, so help wraps the same on every terminal. The result is either
// the parsed Args or a ParseExit holding the status and both texts.
std::variant<Args, util::ParseExit> parse(const std::vector<std::string>& words) {
    return cli::parse_command_line(words, 80);
}

Args serve(Args a = {}) {
    a.command = "serve";
    return a;
}

// An environment variable set for one test.
class ScopedEnv {
public:
    // Saves any earlier value before overwriting it. Only the name pointer is kept, so the name
    // must outlive the object, as a string literal does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the old value, or removes the variable when there was none, so later tests see the
    // environment unchanged.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was not set before.
    std::optional<std::string> old_;
};

// What `main` wrote and gave back.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Captures both standard streams around one call of cli::main. run_program turns what the call
// throws, and any interrupt, into the exit code returned here.
Outcome run_main(const std::vector<std::string>& words, const cli::Handlers& handlers) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = cli::run_program([&] { return cli::main(words, handlers); });
    // Both captures began before the call, and each is read once, stdout first.
    std::string out = testing::internal::GetCapturedStdout();
    return {code, out, testing::internal::GetCapturedStderr()};
}

// Handlers for every command that run `body`.
cli::Handlers handlers_running(const cli::Handler& body) {
    cli::Handlers handlers;
    for (auto command : cli::COMMANDS) handlers.emplace(std::string(command), body);
    return handlers;
}

}  // namespace

// Each word list must parse to exactly the given Args. Fields a line does not mention compare
// equal to their defaults.
TEST(CommandTree, ParsesCommandLinesIntoTheCommandsFields) {
    struct Case {
        std::vector<std::string> words;
        Args args;
    };
    const Case cases[] = {
        // No command: serve, with every field left to the settings file.
        {{}, serve()},
        {{"--port", "9811"}, serve({.port = 9811})},
        {{"--lan", "--no-browser"}, serve({.lan = true, .no_browser = true})},
        {{"--data-dir", "D", "--port", "9811"}, serve({.data_dir = "D", .port = 9811})},
        {{"--data-dir=D", "--port", "9811"}, serve({.data_dir = "D", .port = 9811})},
        {{"--data-dir="}, serve({.data_dir = ""})},
        {{"--backend", "auto"}, serve({.backend = "auto"})},
        {{"serve", "--backend=cuda", "--model", "m", "--device", "Vulkan1"},
         serve({.backend = "cuda", .model = "m", .device = "Vulkan1"})},
        // Any unambiguous prefix of a long option.
        {{"--no-b", "--no-p", "--ho", "0.0.0.0", "--ver"},
         serve({.host = "0.0.0.0", .no_preload = true, .no_browser = true, .verbose = true})},
        {{"-v", "--port=0"}, serve({.port = 0, .verbose = true})},
        {{"--port", "65535"}, serve({.port = 65535})},
        {{"setup"}, {.command = "setup"}},
        {{"setup", "--backend", "cpu", "--model", "qwen-image-edit-2511-q4"},
         {.command = "setup", .backend = "cpu", .model = "qwen-image-edit-2511-q4"}},
        {{"doctor"}, {.command = "doctor"}},
        {{"--data-dir", "D", "models", "list"},
         {.data_dir = "D", .command = "models", .action = "list"}},
        {{"models", "download"}, {.command = "models", .action = "download"}},
        {{"models", "verify", "all"}, {.command = "models", .action = "verify", .id = "all"}},
        {{"models", "import", "src"}, {.command = "models", .action = "import", .source = "src"}},
        {{"models", "import", "--move", "src", "flux1-schnell-q4"},
         {.command = "models",
          .action = "import",
          .id = "flux1-schnell-q4",
          .source = "src",
          .move = true}},
        {{"engine", "list"}, {.command = "engine", .action = "list"}},
        {{"engine", "install"}, {.command = "engine", .action = "install"}},
        {{"engine", "install", "vulkan"},
         {.command = "engine", .backend = "vulkan", .action = "install"}},
        {{"key"}, {.command = "key", .action = "show"}},
        {{"key", "rotate"}, {.command = "key", .action = "rotate"}},
    };
    // On a parse failure, the assertion message prints the error text from ParseExit before the
    // loop stops.
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        const auto* args = std::get_if<Args>(&outcome);
        ASSERT_NE(args, nullptr) << testing::PrintToString(c.words) << "\n"
                                 << std::get<util::ParseExit>(outcome).err;
        // Compares every field of Args, so a stray default set by the parser also fails.
        EXPECT_EQ(*args, c.args) << testing::PrintToString(c.words);
    }
}

TEST(CommandTree, UsageErrorsGoToTheErrorStreamWithStatus2) {
    struct Case {
        std::vector<std::string> words;
        std::string usage;  // first words of the usage line
        std::string error;  // the last line
    };
    const Case cases[] = {
        // A word that is no command becomes a word that serve does not define.
        {{"foo"}, "usage: image-server [-h]", "image-server: error: unrecognized arguments: foo"},
        {{"sever"},
         "usage: image-server [-h]",
         "image-server: error: unrecognized arguments: sever"},
        // Global options only before the command word; their prefixes are not skipped.
        {{"serve", "--data-dir", "D"},
         "usage: image-server [-h]",
         "image-server: error: unrecognized arguments: --data-dir D"},
        {{"--port", "1", "--data-dir", "D"},
         "usage: image-server [-h]",
         "image-server: error: unrecognized arguments: --data-dir D"},
        {{"--dat", "D"},
         "usage: image-server [-h]",
         "image-server: error: unrecognized arguments: --dat D"},
        {{"--data-dir"},
         "usage: image-server [-h]",
         "image-server: error: argument --data-dir: expected one argument"},
        {{"--no"},
         SERVE_USAGE,
         "image-server serve: error: ambiguous option: --no could match --no-preload, "
         "--no-browser"},
        {{"--port", "abc"},
         SERVE_USAGE,
         "image-server serve: error: argument --port: invalid int value: 'abc'"},
        {{"--port"},
         SERVE_USAGE,
         "image-server serve: error: argument --port: expected one argument"},
        // A port number that cannot be is no taken port.
        {{"--port", "99999"},
         SERVE_USAGE,
         "image-server serve: error: argument --port: 99999 is outside the valid range 0-65535"},
        {{"--port", "-1"},
         SERVE_USAGE,
         "image-server serve: error: argument --port: -1 is outside the valid range 0-65535"},
        {{"--port=65536", "-v"},
         SERVE_USAGE,
         "image-server serve: error: argument --port: 65536 is outside the valid range 0-65535"},
        {{"--lan=yes"},
         SERVE_USAGE,
         "image-server serve: error: argument --lan: ignored explicit argument 'yes'"},
        {{"--backend", "gpu"},
         SERVE_USAGE,
         "image-server serve: error: argument --backend: invalid choice: 'gpu' (choose from "
         "'auto', "
         "'cuda', 'vulkan', 'metal', 'cpu')"},
        {{"setup", "--backend", "auto"},
         "usage: image-server setup [-h] [--backend {cuda,vulkan,metal,cpu}]",
         "image-server setup: error: argument --backend: invalid choice: 'auto' (choose from "
         "'cuda', "
         "'vulkan', 'metal', 'cpu')"},
        {{"models"},
         "usage: image-server models [-h] {list,download,verify,import} ...",
         "image-server models: error: the following arguments are required: action"},
        {{"engine"},
         "usage: image-server engine [-h] {list,install} ...",
         "image-server engine: error: the following arguments are required: action"},
        {{"models", "remove"},
         "usage: image-server models [-h]",
         "image-server models: error: argument action: invalid choice: 'remove' (choose from "
         "'list', "
         "'download', 'verify', 'import')"},
        {{"models", "import"},
         "usage: image-server models import [-h] [--move] source [id]",
         "image-server models import: error: the following arguments are required: source"},
        {{"models", "download", "a", "b"},
         "usage: image-server [-h]",
         "image-server: error: unrecognized arguments: b"},
        {{"engine", "install", "foo"},
         "usage: image-server engine install [-h] [{cuda,vulkan,metal,cpu}]",
         "image-server engine install: error: argument backend: invalid choice: 'foo' (choose from "
         "'cuda', 'vulkan', 'metal', 'cpu')"},
        {{"key", "foo"},
         "usage: image-server key [-h] [{show,rotate}]",
         "image-server key: error: argument action: invalid choice: 'foo' (choose from 'show', "
         "'rotate')"},
    };
    // Every usage error must give status 2, nothing on standard output, and the usage line first.
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        const auto* exit = std::get_if<util::ParseExit>(&outcome);
        ASSERT_NE(exit, nullptr) << testing::PrintToString(c.words);
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->out, "");
        EXPECT_TRUE(exit->err.starts_with(c.usage)) << exit->err;
        // The leading "\n" forces a match of the whole last line, not just its tail.
        EXPECT_TRUE(exit->err.ends_with("\n" + c.error + "\n")) << exit->err;
    }

    // The catalog's model ids are the only choices of setup's --model.
    auto outcome = parse({"setup", "--model", "flux2"});
    // "flux2" is not an id, even though flux2-klein-4b-q4 starts with it: choices match exactly.
    // The error lists every catalog id, quoted and joined by ", ", in the order PROFILES.ids()
    // gives.
    ASSERT_TRUE(std::holds_alternative<util::ParseExit>(outcome));
    std::vector<std::string> quoted;
    for (const auto& id : PROFILES.ids()) quoted.push_back("'" + id + "'");
    EXPECT_TRUE(std::get<util::ParseExit>(outcome).err.ends_with(
        "argument --model: invalid choice: 'flux2' (choose from " + util::join(quoted, ", ") +
        ")\n"));
}

TEST(CommandTree, HelpAndVersionAtEveryLevel) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const Case cases[] = {
        {{"-h"}, PROGRAM_HELP},
        {{"--help"}, PROGRAM_HELP},
        {{"--data-dir", "D", "-h"}, PROGRAM_HELP},
        {{"serve", "-h"}, std::string(SERVE_USAGE) + SERVE_OPTIONS},
        // A line without a command is serve's, so its help is serve's.
        {{"--port", "1", "-h"}, std::string(SERVE_USAGE) + SERVE_OPTIONS},
        // --port takes any integer; the help wins over a port that no server could listen on.
        {{"--port", "-5", "-h"}, std::string(SERVE_USAGE) + SERVE_OPTIONS},
        {{"--port", "70000", "-h"}, std::string(SERVE_USAGE) + SERVE_OPTIONS},
        {{"serve", "--port=99999", "--help"}, std::string(SERVE_USAGE) + SERVE_OPTIONS},
        {{"--no-b", "--help"}, std::string(SERVE_USAGE) + SERVE_OPTIONS},
        {{"models", "import", "-h"}, MODELS_IMPORT_HELP},
        {{"--version"}, "image-server 0.2.0\n"},
        {{"--data-dir", "D", "--version"}, "image-server 0.2.0\n"},
    };
    // Help and version end with status 0, and their text goes only to standard output.
    for (const auto& c : cases) {
        auto outcome = parse(c.words);
        const auto* exit = std::get_if<util::ParseExit>(&outcome);
        ASSERT_NE(exit, nullptr) << testing::PrintToString(c.words);
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->out, c.out) << testing::PrintToString(c.words);
        EXPECT_EQ(exit->err, "");
    }
}

TEST(InjectServe, PutsServeWhereTheCommandWordWouldStand) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    using V = std::vector<std::string>;
    // Each case gives the input words and where serve must be placed. The bare V{...} rows must
    // come back unchanged.
    const Case cases[] = {
        {{}, {"serve"}},
        {{"--port", "9811"}, {"serve", "--port", "9811"}},
        {{"--data-dir", "D", "-v"}, {"--data-dir", "D", "serve", "-v"}},
        {{"--data-dir=D", "--port", "1"}, {"--data-dir=D", "serve", "--port", "1"}},
        {{"--data-dir", "D"}, {"--data-dir", "D", "serve"}},
        {{"--data-dir", "a", "--data-dir=b"}, {"--data-dir", "a", "--data-dir=b", "serve"}},
        {{"foo"}, {"serve", "foo"}},
        {{"-v", "models"}, {"serve", "-v", "models"}},
        // A shortened --data-dir is not skipped.
        {{"--dat", "D"}, {"serve", "--dat", "D"}},
        // Unchanged: a command word, help or version first, or a --data-dir without its value.
        {V{"--data-dir", "D", "models", "list"}, V{"--data-dir", "D", "models", "list"}},
        {V{"key"}, V{"key"}},
        {V{"-h"}, V{"-h"}},
        {V{"--help"}, V{"--help"}},
        {V{"--version"}, V{"--version"}},
        {V{"--data-dir", "D", "--version"}, V{"--data-dir", "D", "--version"}},
        {V{"--data-dir"}, V{"--data-dir"}},
        {V{"--data-dir", "D", "--data-dir"}, V{"--data-dir", "D", "--data-dir"}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> given = c.in;
        // inject_serve returns a new list, and the input is checked below to be untouched.
        EXPECT_EQ(cli::inject_serve(given), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(given, c.in);
    }
}

TEST(Dispatch, HandlerGetsTheArgumentsAndTheDataFolder) {
    TempDir tmp;
    std::vector<std::pair<Args, Paths>> calls;
    // Records each call and returns 7, so the exit code shows that the handler's value passes
    // straight through main.
    const auto handlers = handlers_running([&](const Args& a, const Paths& p) {
        calls.emplace_back(a, p);
        return 7;
    });
    // IMAGE_SERVER_HOME points the default data folder into the temp dir, so the empty and missing
    // --data-dir cases resolve to tmp/home.
    const ScopedEnv home("IMAGE_SERVER_HOME", (tmp / "home").string());

    EXPECT_EQ(run_main({"--data-dir", (tmp / "d").string(), "models", "list"}, handlers).code, 7);
    // "--data-dir=" gives an empty string, which still reaches the handler.
    EXPECT_EQ(run_main({"--data-dir="}, handlers).code, 7);
    // An empty list is serve with no options, not the process's own command line.
    EXPECT_EQ(run_main({}, handlers).code, 7);
    // A usage error runs nothing.
    const Outcome usage = run_main({"models"}, handlers);
    // Argument errors give 2 with the parser's message, and the handler is not called.
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("the following arguments are required: action"), std::string::npos);

    // Three calls only, because the usage error added none.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first,
              (Args{.data_dir = (tmp / "d").string(), .command = "models", .action = "list"}));
    // weakly_canonical resolves the expected path even where it does not exist, matching the
    // resolved root in Paths.
    EXPECT_EQ(calls[0].second.root, fs::weakly_canonical(tmp / "d"));
    // An empty data folder is the default one.
    EXPECT_EQ(calls[1].first, serve({.data_dir = ""}));
    EXPECT_EQ(calls[1].second.root, fs::weakly_canonical(tmp / "home"));
    EXPECT_EQ(calls[2].first, serve());
    EXPECT_EQ(calls[2].second.root, fs::weakly_canonical(tmp / "home"));
}

TEST(Dispatch, FailuresAndInterruptsBecomeExitCodes) {
    TempDir tmp;
    // The same command line for every case; only the handler changes.
    const std::vector<std::string> words{"--data-dir", tmp.path().string(), "engine", "install"};
    struct Case {
        std::string name;
        cli::Handler handler;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"runtime failure",
         [](const Args&, const Paths&) -> int {
             // Output written without a newline. The error text then starts with "\n", so the
             // ERROR line begins on a line of its own.
             std::fputs("working", stdout);
             throw RuntimeError("No 'metal' engine build for this platform.");
         },
         1, "working", "\nERROR: No 'metal' engine build for this platform.\n"},
        {"a kind of runtime failure",
         [](const Args&, const Paths&) -> int { throw SetupBusy("Already downloading cuda"); }, 1,
         "", "\nERROR: Already downloading cuda\n"},
        {"interrupted at a check point",
         [](const Args&, const Paths&) -> int {
             std::fputs("  downloading x: 10%", stdout);
             // A check point's Interrupted gives 130. "Interrupted." goes to standard output after
             // a newline that closes the progress line.
             throw platform::Interrupted{};
         },
         130, "  downloading x: 10%\nInterrupted.\n", ""},
        {"Ctrl+C that no check point saw",
         [](const Args&, const Paths&) {
             ::raise(SIGINT);
             // The handler returns 0 after raising SIGINT, yet the expected code is 130. The
             // signal caught during the command overrides the handler's result.
             return 0;
         },
         130, "\nInterrupted.\n", ""},
        // Failures that are not runtime failures reach the program's entry.
        {"model store failure",
         [](const Args&, const Paths&) -> int { throw ModelError("checksum mismatch"); }, 1, "",
         "\nUnhandled failure: image_server::ModelError: checksum mismatch\n"},
        {"invalid settings file",
         [](const Args&, const Paths&) -> int {
             // Unlike the other failures, the settings error comes out bare: no leading newline
             // and no prefix.
             throw InvalidConfig("Invalid config file /x/config.json: bad");
         },
         1, "", "Invalid config file /x/config.json: bad\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = run_main(words, handlers_running(c.handler));
        EXPECT_EQ(run.code, c.code) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
    // Ctrl+C is the default again once the command is over.
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    // After every case, SIGINT's disposition must be back to the default handler.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

namespace {

// The child's exit code and standard output.
struct Child {
    int code;
    std::string out;
};

// Runs the console dispatch with handlers that wait (see programs/cli-host), presses Ctrl+C
// once it is ready, and keeps pressing it with `repeat` until the program ends.
Child interrupt_command(const std::string& command, bool repeat) {
    TempDir tmp;
    platform::SpawnOptions options;
    options.argv = {test_support::test_program("cli-host").string(), "--data-dir",
                    tmp.path().string(), command};
    options.output = platform::Output::separate;
    // Separate output lets the test read the child's standard output through output_fd.
    platform::ChildProcess child(options);
    // Waits up to 60 s for the first full line, which cli-host writes as "ready" once it waits.
    std::string out = test_support::read_until(
        child.output_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; },
        60s);
    EXPECT_EQ(out, "ready\n");
    ::kill(child.pid(), SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // With repeat, sends a further SIGINT about every 0.1 s while the child lives, for at most 60
    // s.
    while (repeat && child.alive() && std::chrono::steady_clock::now() < deadline) {
        child.wait_for(Seconds(0.1));
        ::kill(child.pid(), SIGINT);
    }
    out += test_support::read_to_end(child.output_fd(), 60s);
    EXPECT_TRUE(child.wait_for(Seconds(60)));
    // -1000 stands for no return code at all, which matches no expected code.
    return {child.returncode().value_or(-1000), out};
}

}  // namespace

// Both commands end with 130 and print "Interrupted." after a newline: setup reaches a check
// point, doctor does not.
TEST(Dispatch, CtrlCEndsTheCommandWith130) {
    const Child at_check_point = interrupt_command("setup", false);
    EXPECT_EQ(at_check_point.code, 130);
    EXPECT_EQ(at_check_point.out, "ready\n\nInterrupted.\n");

    const Child without_check_point = interrupt_command("doctor", false);
    EXPECT_EQ(without_check_point.code, 130);
    EXPECT_EQ(without_check_point.out, "ready\n\nInterrupted.\n");
}

TEST(Dispatch, ASecondCtrlCEndsACommandThatDoesNotStop) {
    // The test expects -SIGINT, not 130: after repeated Ctrl+C the child ends from the signal
    // itself and prints nothing after "ready".
    const Child stuck = interrupt_command("key", true);
    EXPECT_EQ(stuck.code, -SIGINT);
    EXPECT_EQ(stuck.out, "ready\n");
}

TEST(ConsoleProgram, CommandLines) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string out;  // a part of the output stream (the whole of it when `exact`)
        std::string err;  // a part of the error stream
        // When false, out and err only need to contain the given text.
        bool exact = false;
    };
    const Case cases[] = {
        {{"-h"}, 0, PROGRAM_HELP, "", true},
        {{"serve", "-h"}, 0, std::string(SERVE_USAGE) + SERVE_OPTIONS, "", true},
        {{"setup", "-h"},
         0,
         "  --backend {cuda,vulkan,metal,cpu}\n                        engine build (default: "
         "auto-detect)\n",
         ""},
        {{"doctor", "-h"}, 0, "usage: image-server doctor [-h]\n", ""},
        {{"models", "-h"},
         0,
         "  {list,download,verify,import}\n    import              copy model files from a folder "
         "(offline install)\n",
         ""},
        {{"models", "download", "-h"},
         0,
         "  id          model id, 'recommended' (default) or 'all'\n",
         ""},
        {{"models", "import", "-h"}, 0, MODELS_IMPORT_HELP, "", true},
        {{"engine", "-h"}, 0, "usage: image-server engine [-h] {list,install} ...\n", ""},
        {{"engine", "install", "-h"},
         0,
         "usage: image-server engine install [-h] [{cuda,vulkan,metal,cpu}]\n",
         ""},
        {{"key", "-h"}, 0, "usage: image-server key [-h] [{show,rotate}]\n", ""},
        {{"--no-b", "-h"}, 0, std::string(SERVE_USAGE) + SERVE_OPTIONS, "", true},
        {{"--port", "-5", "-h"}, 0, std::string(SERVE_USAGE) + SERVE_OPTIONS, "", true},
        {{"--no"},
         2,
         "",
         "image-server serve: error: ambiguous option: --no could match --no-preload, "
         "--no-browser\n"},
        {{"models"},
         2,
         "",
         "image-server models: error: the following arguments are required: action\n"},
        {{"engine", "install", "gpu"},
         2,
         "",
         "image-server engine install: error: argument backend: invalid choice: 'gpu'"},
        {{"--port", "abc"},
         2,
         "",
         "image-server serve: error: argument --port: invalid int value: 'abc'\n"},
        {{"--port", "99999"},
         2,
         "",
         "image-server serve: error: argument --port: 99999 is outside the valid range 0-65535\n"},
        {{"--version"}, 0, "image-server 0.2.0\n", "", true},
        {{"--data-dir", (tmp / "d").string(), "--version"}, 0, "image-server 0.2.0\n", "", true},
    };
    // Runs the built program through env. COLUMNS=80 fixes the help width, and IMAGE_SERVER_HOME
    // points the default folder into the temp dir.
    for (const auto& c : cases) {
        std::vector<std::string> argv{"env", "COLUMNS=80", "IMAGE_SERVER_HOME=" + home.string(),
                                      IMAGE_SERVER_BINARY};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto result = platform::run_command(argv, Seconds(120));
        const std::string line = testing::PrintToString(c.words);
        EXPECT_EQ(result.returncode, c.code) << line << "\n" << result.err;
        // Exact cases compare both whole streams. The others search for the given text in each
        // stream.
        if (c.exact) {
            EXPECT_EQ(result.out, c.out) << line;
            EXPECT_EQ(result.err, c.err) << line;
        } else {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << line << "\n" << result.out;
            EXPECT_NE(result.err.find(c.err), std::string::npos) << line << "\n" << result.err;
        }
        // Every usage error begins with a usage line on the error stream.
        if (c.code == 2) EXPECT_TRUE(result.err.starts_with("usage: image-server")) << line;
    }
    // None of these lines runs a command, so the data folder under home must not appear.
    EXPECT_FALSE(fs::exists(home)) << "parsing alone creates no data folder";
}

TEST(ConsoleProgram, EmptyDataDirMeansTheDefaultFolder) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    const auto result =
        platform::run_command({"env", "IMAGE_SERVER_HOME=" + home.string(), IMAGE_SERVER_BINARY,
                               "--data-dir=", "models", "list"},
                              Seconds(120));
    // Not 2: "--data-dir=" passes the parser, whatever models list itself returns.
    EXPECT_NE(result.returncode, 2) << result.err;
    // The output names the home folder, showing that the empty --data-dir fell back to
    // IMAGE_SERVER_HOME.
    EXPECT_NE((result.out + result.err).find(home.string()), std::string::npos)
        << result.out << result.err;
}
