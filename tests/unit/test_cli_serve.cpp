// The serve command of the real `image-server` binary: the banner, the set-up hint, the logs of
// the console and of "server.log", the request lines of verbose mode, a taken port, and Ctrl+C
// while a job runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "console_world.hpp"
#include "image_server/cli/banner.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/platform/held_folder.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/json.hpp"
#include "image_server/util/text.hpp"
#include "server_process.hpp"
#include "stand_ins.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using test_support::ConsoleProcess;
using test_support::DataFolder;
using test_support::read_file;
using test_support::shape;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A key of the generated form (47 characters).
const char* const KEY = "tis-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";

// The described machine of the test build's seam, in a file of its own.
class Machine {
public:
    explicit Machine(const Json& hardware) {
        write_file(dir_ / "sources.json", Json{{"hardware", hardware}}.dump());
    }
    std::string env() const {
        return "IMAGE_SERVER_TEST_SOURCES=" + (dir_ / "sources.json").string();
    }

private:
    TempDir dir_;
};

struct ServeOptions {
    // Words after "serve --port PORT".
    std::vector<std::string> args;
    // Environment of the server ("NAME=value").
    std::vector<std::string> env;
    // A free port unless given (0: the system picks one).
    std::optional<int> port;
    // Without it, --no-browser.
    bool browser = false;
};

// `image-server serve` on `root`; `started` once it answers.
class Serve {
public:
    Serve(const fs::path& root, const Machine& machine, std::vector<std::string> args = {})
        : Serve(root, ServeOptions{.args = std::move(args), .env = {machine.env()}}) {}
    Serve(const fs::path& root, const ServeOptions& options)
        : port_(options.port.value_or(platform::free_loopback_port())) {
        std::vector<std::string> argv{IMAGE_SERVER_BINARY, "--data-dir", root.string(), "serve",
                                      "--port",            std::to_string(port_)};
        if (!options.browser) argv.push_back("--no-browser");
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        // A runtime folder of its own unless the test gives one.
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_.path().string()};
        env.insert(env.end(), options.env.begin(), options.env.end());
        process_ = std::make_unique<ConsoleProcess>(test_support::with_env(env, argv));
    }
    // The port the server listens on: with port 0, the one its banner names.
    int port() const { return port_; }
    ConsoleProcess& process() { return *process_; }

    // The banner is out (it comes once the server listens); with port 0 the port is read from it.
    ::testing::AssertionResult announced() {
        std::string banner;
        process_->wait_for_output([&](const std::string& out) {
            banner = out;
            return out.find("Press Ctrl+C to stop.") != std::string::npos;
        });
        const auto url = banner.find("  Server URL : http://");
        const auto end = banner.find("/v1\n", url);
        if (url == std::string::npos || end == std::string::npos)
            return ::testing::AssertionFailure() << "no banner:\n" << banner;
        if (port_ == 0) port_ = std::stoi(banner.substr(banner.rfind(':', end) + 1));
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult started() {
        if (port_ == 0) {
            if (auto banner = announced(); !banner) return banner;
        }
        const bool up = test_support::eventually(
            [&] {
                try {
                    return test_support::call(port_, "GET", "/healthz").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            60s);
        if (up) return ::testing::AssertionSuccess();
        process_->wait(0s);
        return ::testing::AssertionFailure() << "the server did not answer:\n"
                                             << process_->out() << process_->err();
    }
    // A signal (Ctrl+C unless given), then the exit code once the streams are read.
    int interrupt(int sig = SIGINT) {
        process_->signal(sig);
        return process_->wait();
    }

private:
    TempDir runtime_;
    int port_;
    std::unique_ptr<ConsoleProcess> process_;
};

// True when a TCP socket can be bound to the IPv6 loopback address (IPv6 may be off).
bool ipv6_loopback() {
    platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return fd.get() >= 0 &&
           ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

TEST(ServeCommand, BannerOfASetUpFolder) {
    DataFolder folder;
    folder.write_settings(Json{{"api_key", KEY}});
    folder.install_engine("cpu");
    folder.install_model("flux2-klein-4b-q4");
    // The longest line is the client hint, not the data folder line.
    ASSERT_LE(folder.root().string().size(), 48u);
    const Machine machine(test_support::machine_with_nvidia(12));
    Serve serve(folder.root(), machine, {"--no-preload"});
    ASSERT_TRUE(serve.started());
    EXPECT_EQ(serve.interrupt(), 0) << serve.process().err();
    EXPECT_EQ(serve.process().out().find("SETUP NEEDED"), std::string::npos);
    // Without --verbose no request lines: the banner is the whole output.
    test_support::expect_golden_text("banner_ready.txt", serve.process().out(),
                                     {{"{root}", folder.root().string()},
                                      {"{port}", std::to_string(serve.port())}});
}

TEST(ServeCommand, AnEmptyFolderGetsTheSetUpHintAndItsRecordsReachBothLogs) {
    TempDir tmp;
    // A data folder of 70 characters, some of them beyond ASCII: its line is the longest, and
    // the frame grows with it by characters, not bytes.
    fs::path root = tmp.path() / "daten-\u00e4\u00f6\u00fc-\u6570\u636e-";
    const std::size_t characters = util::code_points(root.string());
    ASSERT_LT(characters, 70u);
    root += std::string(70 - characters, 'x');
    const Machine machine(test_support::machine_without_gpu());
    Serve serve(root, machine);
    ASSERT_TRUE(serve.started());
    EXPECT_EQ(serve.interrupt(), 0) << serve.process().err();
    const std::string key = Json::parse(read_file(root / "config.json"))["api_key"];
    test_support::expect_golden_text("banner_setup_needed.txt", serve.process().out(),
                                     {{"{root}", root.string()},
                                      {"{key}", key},
                                      {"{port}", std::to_string(serve.port())}});

    // The first start creates the settings file; its record in the two layouts.
    const std::string created = "Created " + (root / "config.json").string() + " with a new API key\n";
    EXPECT_NE(shape(serve.process().err()).find("99:99:99 INFO    " + shape(created)),
              std::string::npos)
        << serve.process().err();
    EXPECT_NE(shape(read_file(root / "logs" / "server.log"))
                  .find("9999-99-99 99:99:99,999 INFO    image_server.config: " + shape(created)),
              std::string::npos)
        << read_file(root / "logs" / "server.log");
}

TEST(ServeCommand, TheSetUpHintStaysUntilEngineAndModelAreBothInPlace) {
    // Engine and model in place: no hint (the golden banner above); either missing: the hint.
    struct Case {
        bool engine;
        bool model;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        DataFolder folder;
        folder.write_settings();
        if (c.engine) folder.install_engine("cpu");
        if (c.model) folder.install_model("flux2-klein-4b-q4");
        const Machine machine(test_support::machine_without_gpu());
        Serve serve(folder.root(), machine, {"--no-preload"});
        ASSERT_TRUE(serve.started());
        EXPECT_EQ(serve.interrupt(), 0);
        const std::string& out = serve.process().out();
        // With --no-browser the hint does not promise the browser.
        EXPECT_NE(out.find("\n  SETUP NEEDED: open http://127.0.0.1:" + std::to_string(serve.port()) +
                           "/ui to choose and download the engine\n  and model.\n\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("(It opens in your browser automatically.)"), std::string::npos) << out;
        EXPECT_NE(out.find(c.engine ? "  Engine     : cpu   GPU: none detected (CPU)\n"
                                    : "  Engine     : none installed   GPU: none detected (CPU)\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.model ? "  Model      : FLUX.2 [klein] 4B (Q4, low VRAM)\n"
                                   : "  Model      : none installed\n"),
                  std::string::npos)
            << out;
    }
}

TEST(ServeCommand, OnAllInterfacesTheBannerShowsTheLanAddressAndWarns) {
    DataFolder folder;
    folder.write_settings();
    const Machine machine(test_support::machine_without_gpu());
    Serve serve(folder.root(), machine, {"--lan", "--host", "10.0.0.5"});
    ASSERT_TRUE(serve.started());
    EXPECT_EQ(serve.interrupt(), 0);
    const std::string& out = serve.process().out();
    const std::string port = std::to_string(serve.port());
    EXPECT_NE(out.find("  Server URL : http://127.0.0.1:" + port + "/v1\n"), std::string::npos)
        << out;
    std::string lan_lines;
    for (const std::string& address : cli::lan_addresses())
        lan_lines += "    LAN URL    : http://" + address + ":" + port + "/v1\n";
    EXPECT_NE(out.find("/v1\n" + lan_lines + "    API key    : "), std::string::npos) << out;
    const std::string warning =
        "WARNING Listening on all network interfaces: anyone on your network with the API key can "
        "use this GPU.\n";
    EXPECT_NE(serve.process().err().find(warning), std::string::npos) << serve.process().err();
    EXPECT_NE(read_file(folder.root() / "logs" / "server.log").find("WARNING image_server: Listening"),
              std::string::npos);
    // The options are for this run only.
    EXPECT_EQ(Json::parse(read_file(folder.config_file()))["host"], "127.0.0.1");
}

TEST(ServeCommand, VerboseModeWritesALinePerRequest) {
    for (const bool verbose : {true, false}) {
        DataFolder folder;
        folder.write_settings();
        const Machine machine(test_support::machine_without_gpu());
        Serve serve(folder.root(), machine,
                    verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
        ASSERT_TRUE(serve.started());
        EXPECT_EQ(test_support::call(serve.port(), "GET", "/v1/models").status, 401);
        EXPECT_EQ(serve.interrupt(), 0);
        const std::string& out = serve.process().out();
        const auto line = out.find("\"GET /v1/models HTTP/1.1\" 401\n");
        EXPECT_EQ(line != std::string::npos, verbose) << out;
        if (verbose) {
            EXPECT_NE(shape(out).find("999.9.9.9:"), std::string::npos) << out;
        }
        // Request lines reach neither log.
        EXPECT_EQ(read_file(folder.root() / "logs" / "server.log").find("/v1/models"),
                  std::string::npos);
    }
}

TEST(ServeCommand, ATakenPortEndsWith2AndTheMessage) {
    DataFolder folder;
    folder.write_settings();
    // A bound socket is enough to take the port.
    platform::UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    const TempDir runtime;
    const auto result = platform::run_command(
        {"env", "XDG_RUNTIME_DIR=" + runtime.path().string(), IMAGE_SERVER_BINARY, "--data-dir",
         folder.root().string(), "--port", std::to_string(port), "--no-browser"},
        Seconds(120));
    EXPECT_EQ(result.returncode, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(
        "\nERROR: Port " + std::to_string(port) +
        " is already in use. The server may already be running (check for another window or the "
        "tray icon), or start this one on another port: --port 9811\n\n"))
        << result.err;
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

// A data folder whose folders cannot be made ends the start with exit status 1, naming the folder
// and the reason in the words of the other start-up failures: a file where the models or the logs
// folder should be, and a data folder that belongs to another user.
TEST(ServeCommand, AFolderThatCannotBeMadeIsNamedWithTheReason) {
    struct Case {
        const char* what;
        // What stands in the data folder: files where folders should be.
        std::vector<std::string> files;
        std::vector<std::string> folders;
        // Run by a user who may not write the data folder.
        bool other_user;
        std::string message;
    };
    const Case cases[] = {
        {"a file named models", {"models"}, {}, false, "Could not create the folder {data}/models: Not a directory"},
        {"a file named logs", {"logs"}, {"models", "bin", "outputs"}, false,
         "Could not create the folder {data}/logs: Not a directory"},
        {"another user's data folder", {}, {}, true, "Could not create the folder {data}/models: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reachable by every user, as a data folder in a shared place is.
        const TempDir dir;
        fs::permissions(dir.path(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        const fs::path root = dir / "data";
        fs::create_directories(root);
        for (const std::string& name : c.files) write_file(root / name, "");
        for (const std::string& name : c.folders) fs::create_directories(root / name);
        std::vector<std::string> argv{IMAGE_SERVER_BINARY, "--data-dir", root.string(), "serve", "--no-browser"};
        if (c.other_user) {
            if (::geteuid() == 0) {
                // Root may write anywhere: the program runs as "nobody", from a place that user
                // can reach.
                const fs::path binary = dir / "image-server";
                std::error_code linked;
                fs::create_hard_link(IMAGE_SERVER_BINARY, binary, linked);
                if (linked) fs::copy_file(IMAGE_SERVER_BINARY, binary);
                argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary.string(),
                        "--data-dir", root.string(), "serve", "--no-browser"};
            } else {
                fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            }
        }
        const TempDir runtime;
        std::vector<std::string> command{"env", "XDG_RUNTIME_DIR=" + runtime.path().string()};
        command.insert(command.end(), argv.begin(), argv.end());
        const auto result = platform::run_command(command, Seconds(120));
        std::string message = c.message;
        message.replace(message.find("{data}"), 6, root.string());
        EXPECT_EQ(result.returncode, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "\nERROR: " + message + "\n");
        fs::permissions(root, fs::perms::owner_all);
    }
}

TEST(ServeCommand, CtrlCWhileAJobRunsEndsInOrderWith0) {
    DataFolder folder;
    folder.write_settings();
    folder.install_engine("cpu", Json{{"step_delay_ms", 500}, {"job_steps", 200}});
    folder.install_model("flux2-klein-4b-q4");
    test_support::ServerProcess server(folder, {.args = {"--no-preload"}});
    const int port = server.port();
    // The request waits for its job, however long the machine takes to get there.
    auto answer = std::async(std::launch::async, [port] {
        test_support::RawClient client(port);
        client.send(test_support::request_text(
            "POST", "/v1/images/generations",
            {{"Authorization", std::string("Bearer ") + DataFolder::KEY},
             {"Content-Type", "application/json"}},
            R"({"prompt": "a lighthouse", "size": "256x256"})"));
        return client.read_answer(180s);
    });
    const bool running = test_support::eventually(
        [&] {
            return answer.wait_for(0s) == std::future_status::ready ||
                   server.get("/v1/health").json()["queue"]["busy"] == true;
        },
        60s);
    ASSERT_TRUE(running) << server.get("/v1/health").body;
    if (answer.wait_for(0s) == std::future_status::ready) {
        const test_support::RawAnswer early = answer.get();
        if (early.status == 501) GTEST_SKIP() << "this build has no image routes yet";
        FAIL() << "the job ended before the interrupt: " << early.body;
    }

    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const test_support::RawAnswer shut = answer.get();
    EXPECT_EQ(shut.status, 503) << shut.body;
    EXPECT_EQ(shut.json()["error"]["code"], "server_shutdown") << shut.body;
}

// Stopping the server closes its side of an idle keep-alive connection first, and that side then
// lingers for a minute (FIN-WAIT-2, TIME-WAIT) while the client holds its end: the port is free
// for the next run all the same.
TEST(ServeCommand, StartsAgainAtOnceWhileTheLastRunsConnectionLingers) {
    DataFolder folder;
    folder.write_settings();
    const Machine machine(test_support::machine_without_gpu());
    const int port = platform::free_loopback_port();
    const ServeOptions options{.env = {machine.env()}, .port = port};

    Serve first(folder.root(), options);
    ASSERT_TRUE(first.started());
    test_support::RawClient client(port);
    ASSERT_TRUE(client.send(test_support::request_text("GET", "/healthz")));
    EXPECT_EQ(client.read_answer().status, 200);
    EXPECT_EQ(first.interrupt(), 0) << first.process().err();

    Serve again(folder.root(), options);
    ASSERT_TRUE(again.started());
    EXPECT_EQ(again.interrupt(), 0) << again.process().err();
    EXPECT_EQ(again.process().err().find("already in use"), std::string::npos);
}

// Ctrl+C while the hardware probe waits for a slow nvidia-smi ends the start-up at once, before
// the banner.
TEST(ServeCommand, CtrlCDuringASlowHardwareProbeEndsTheStartUpBeforeTheBanner) {
    DataFolder folder;
    folder.write_settings();
    test_support::StandInPrograms programs;
    programs.add("nvidia-smi", 0, "exec sleep 600");
    // No described machine: the start-up probes this one, with the stand-in on its PATH.
    Serve serve(folder.root(), ServeOptions{.env = {"PATH=" + programs.bin().string()}});
    ASSERT_TRUE(test_support::eventually([&] { return programs.called("nvidia-smi"); }, 60s));
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.interrupt(), 130) << serve.process().err();
    // The probe's own limit is 10 s; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
    EXPECT_EQ(serve.process().out(), "\nInterrupted.\n");
}

namespace {

// The browser of a test: a stand-in opener on PATH. The forwarding pages of the data folder at
// `root` go to the user's runtime folder, where a page of another data folder is held meanwhile.
struct Browser {
    test_support::StandInPrograms programs;
    fs::path pages;
    TempDir other_data;
    desktop::StudioPages other_pages{other_data.path()};
    fs::path other_page = platform::user_runtime_folder() / desktop::studio_pages_name(other_data.path()) /
                          "studio-0123456789ab.html";

    explicit Browser(const fs::path& root)
        : pages(platform::user_runtime_folder() / desktop::studio_pages_name(Paths::resolve(root.string()).root)) {
        programs.add("xdg-open");
        write_file(other_page, "the page of another data folder");
    }
    std::vector<std::string> env(const Machine& machine) const {
        return {machine.env(), "PATH=" + programs.bin().string()};
    }
    // The data folder's pages that hold the test's API key.
    std::vector<std::string> pages_with_key() const {
        if (!fs::exists(pages)) return {};
        return test_support::files_holding(pages, DataFolder::KEY);
    }
    // The forwarding page the opener was given.
    fs::path page() const {
        if (!test_support::eventually([&] { return programs.called("xdg-open"); }, 60s)) return {};
        return programs.args("xdg-open").at(0);
    }
};

}  // namespace

// With --port 0 the system picks the port: the banner, the set-up hint and the studio link name
// that port. The forwarding page, which carries the key, goes when the server does, however it
// is stopped; another data folder's page stays.
TEST(ServeCommand, PortZeroShowsTheBoundPortAndTheStudioPageGoesWithTheServer) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        DataFolder folder;
        folder.write_settings();
        const Machine machine(test_support::machine_without_gpu());
        const Browser browser(folder.root());
        Serve serve(folder.root(), ServeOptions{.env = browser.env(machine), .port = 0, .browser = true});
        ASSERT_TRUE(serve.started());
        ASSERT_NE(serve.port(), 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(serve.port());
        const fs::path page = browser.page();
        ASSERT_EQ(page.parent_path(), browser.pages);
        EXPECT_NE(read_file(page).find("location.replace(\"" + base + "/ui#key=" + DataFolder::KEY + "\")"),
                  std::string::npos)
            << read_file(page);

        EXPECT_EQ(serve.interrupt(sig), 0) << serve.process().err();
        const std::string& out = serve.process().out();
        EXPECT_NE(out.find("    Server URL : " + base + "/v1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("    Test studio: " + base + "/ui\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\n  SETUP NEEDED: open " + base +
                           "/ui to choose and download the engine\n  and model.\n"
                           "  (It opens in your browser automatically.)\n\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(":0/"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(page));
        EXPECT_EQ(browser.pages_with_key(), std::vector<std::string>{});
        EXPECT_EQ(read_file(browser.other_page), "the page of another data folder");
    }
}

TEST(ServeCommand, AnIPv6HostIsWrittenInBracketsInEveryLink) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
    DataFolder folder;
    folder.write_settings();
    const Machine machine(test_support::machine_without_gpu());
    const Browser browser(folder.root());
    Serve serve(folder.root(), ServeOptions{.args = {"--host", "::1"},
                                            .env = browser.env(machine),
                                            .port = 0,
                                            .browser = true});
    ASSERT_TRUE(serve.announced());
    const std::string base = "http://[::1]:" + std::to_string(serve.port());
    const fs::path page = browser.page();
    ASSERT_FALSE(page.empty());
    EXPECT_NE(read_file(page).find("location.replace(\"" + base + "/ui#key="), std::string::npos)
        << read_file(page);
    EXPECT_EQ(serve.interrupt(), 0) << serve.process().err();
    EXPECT_EQ(browser.pages_with_key(), std::vector<std::string>{});
    const std::string& out = serve.process().out();
    for (const std::string& line :
         {"    Server URL : " + base + "/v1\n", "    Test studio: " + base + "/ui\n",
          "    API docs   : " + base + "/docs\n", "  SETUP NEEDED: open " + base + "/ui "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}
