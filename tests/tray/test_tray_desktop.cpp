// The tray program on a real X display with an XEmbed tray: the icon, the status it shows, the
// menu's Quit, the hand-over of a second start, the message boxes of failed start-ups, and the
// autostart entry as the desktop's own launcher reads it. The program under test is tray-host:
// the tray program with a stand-in server start-up.
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "desktop_session.hpp"
#include "engine_harness.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/desktop/icon.hpp"
#include "image_server/platform/held_folder.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/models.hpp"
#include "image_server/tray/tray_app.hpp"
#include "image_server/tray/tray_main.hpp"
#include "image_server/util/json.hpp"
#include "image_server/util/text.hpp"
#include "served_app.hpp"
#include "stand_ins.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace std::chrono_literals;
using test_support::DesktopSession;
using test_support::eventually;
using test_support::read_file;
using test_support::StandInPrograms;
using test_support::TempDir;

namespace {

const fs::path ARTIFACTS = IMAGE_SERVER_TRAY_ARTIFACTS;

// One data folder and the programs a tray-host run may call.
struct TrayRun {
    TempDir dir;
    Paths paths{dir.path() / "data"};
    StandInPrograms programs;

    // With zenity on its PATH unless `dialog_program` is false; never a clipboard program.
    explicit TrayRun(bool dialog_program = true) {
        // A runtime folder of its own, private as a session's is: the programs' pages go there.
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        fs::create_directories(dir.path() / "home");
        if (dialog_program) programs.add("zenity");
        programs.add("xdg-open");
    }

    // tray-host with `args` on the session, in a runtime folder of the run's own unless
    // `environment` (env(1)'s words) says otherwise.
    std::unique_ptr<platform::ChildProcess> start(const DesktopSession& session,
                                                  std::vector<std::string> args,
                                                  const std::vector<std::string>& env = {},
                                                  const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {test_support::test_program("tray-host").string(), "--data-dir", paths.root.string()});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> variables{"PATH=" + programs.bin().string(),
                                           "XDG_RUNTIME_DIR=" + runtime().string(),
                                           "HOME=" + (dir.path() / "home").string()};
        variables.insert(variables.end(), env.begin(), env.end());
        platform::SpawnOptions options;
        options.argv = session.command(argv, variables);
        options.output = platform::Output::separate;
        return std::make_unique<platform::ChildProcess>(options);
    }

    fs::path runtime() const { return dir.path() / "runtime"; }
    // The data folder's folders in the user's runtime folder.
    fs::path pages() const { return platform::user_runtime_folder() / desktop::studio_pages_name(paths.root); }
    fs::path icon_images() const { return platform::user_runtime_folder() / desktop::tray_images_name(paths.root); }
    // The data folder's pages that hold the API key.
    std::vector<std::string> pages_with_key() const {
        if (!fs::exists(pages())) return {};
        return test_support::files_holding(pages(), load_settings(paths).api_key);
    }

    std::string log() const {
        const auto file = paths.logs() / "server.log";
        return fs::exists(file) ? read_file(file) : "";
    }
    // The statuses the tray applied, in order.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const std::string& line : util::split_lines(log())) {
            auto at = line.find("image_server.desktop: Status: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 30));
        }
        return out;
    }
    bool status_seen(const std::string& text) const {
        for (const std::string& s : statuses())
            if (s == text) return true;
        return false;
    }
};

class TrayDesktop : public testing::Test {
protected:
    void SetUp() override {
        const std::string missing = DesktopSession::missing_programs();
        if (!missing.empty())
            GTEST_SKIP() << "Not installed: " << missing << " (scripts/install-deps.sh installs them)";
        session_ = std::make_unique<DesktopSession>();
    }
    const DesktopSession& session() const { return *session_; }

    // The id of the tray icon's window, found by its title.
    std::string icon_window(const std::string& title) const {
        std::string out;
        eventually([&] {
            out = util::split_lines(session().xdotool({"search", "--name", "^" + title + "$"})).empty()
                      ? ""
                      : util::split_lines(session().xdotool({"search", "--name", "^" + title + "$"}))[0];
            return !out.empty();
        }, 60s);
        return out;
    }

    // Opens the icon's menu with a right click and chooses its last entry (Quit) from the keyboard.
    void quit_from_menu(const std::string& icon) const { choose_from_menu(icon, {"Up"}); }

    // Opens the icon's menu with a right click and chooses the entry that `keys` lead to from
    // none ("Down" is its first entry that can be chosen: Open studio), with Return.
    void choose_from_menu(const std::string& icon, std::vector<std::string> keys) const {
        auto menu_open = [&] {
            for (const std::string& id :
                 util::split_lines(session().xdotool({"search", "--onlyvisible", "--classname", "tray-host"}))) {
                const std::string geometry = session().xdotool({"getwindowgeometry", id});
                auto at = geometry.find("Geometry: ");
                if (at == std::string::npos) continue;
                auto x = geometry.find('x', at);
                if (x != std::string::npos && std::atoi(geometry.c_str() + x + 1) > 100) return true;
            }
            return false;
        };
        ASSERT_TRUE(eventually([&] {
            session().xdotool({"mousemove", "--window", icon, "8", "8", "click", "3"});
            return eventually(menu_open, 3s);
        }, 60s)) << "the tray menu did not open";
        keys.insert(keys.begin(), "key");
        keys.push_back("Return");
        session().xdotool(keys);
    }

    // The one visible window named exactly `name`, once it is there (empty after `limit`).
    std::string window_named(const std::string& name, std::chrono::seconds limit = 60s) const {
        std::vector<std::string> found;
        eventually([&] { return (found = session().windows_named(name)).size() == 1; }, limit);
        return found.size() == 1 ? found[0] : "";
    }

    std::unique_ptr<DesktopSession> session_;
};

// Pixels of the screen's top band (where the tray sits) within a few steps of `colour`.
int pixels_near(const desktop::RgbaImage& screen, desktop::Rgb colour) {
    int count = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < screen.width; ++x) {
            auto p = screen.pixel(x, y);
            if (std::abs(p[0] - colour.r) <= 6 && std::abs(p[1] - colour.g) <= 6 && std::abs(p[2] - colour.b) <= 6)
                ++count;
        }
    return count;
}

void save_artifact(const desktop::RgbaImage& image, const std::string& name) {
    fs::create_directories(ARTIFACTS);
    desktop::save_png(image, ARTIFACTS / name);
}

}  // namespace

TEST_F(TrayDesktop, StatusSequenceIconAndQuitFromTheMenu) {
    TrayRun run;
    run.paths.ensure();
    const fs::path records = run.dir / "engine-records.jsonl";
    test_support::install_test_engine(run.paths.bin(), "cpu",
                                      Json{{"record_file", records.string()}, {"job_steps", 30}, {"step_delay_ms", 100}});
    const int port = platform::free_loopback_port();
    auto host = run.start(session(), {"--no-browser", "--port", std::to_string(port)},
                          {"TRAY_HOST_STARTUP_DELAY_S=1.5"});

    ASSERT_TRUE(eventually([&] { return run.status_seen("Setup needed: model"); }, 90s)) << run.log();
    const std::string icon = icon_window("Tessivrane Image Server: Setup needed: model");
    ASSERT_FALSE(icon.empty()) << "no tray icon window with the status in its title";

    test_support::install_model_files(ModelStore(run.paths.models()), get_profile("flux2-klein-4b-q4"));
    ASSERT_TRUE(eventually([&] { return run.status_seen("Ready (model loads on first use)"); }, 90s)) << run.log();
    desktop::RgbaImage screen;
    ASSERT_TRUE(eventually([&] {
        screen = session().screenshot();
        return pixels_near(screen, desktop::GREEN) >= 20;
    }, 30s)) << "the green status dot is not on the screen";
    save_artifact(screen, "tray-ready.png");

    EXPECT_EQ(test_support::call(port, "POST", "/test/generate").status, 202);
    ASSERT_TRUE(eventually([&] { return run.status_seen("Generating\u2026"); }, 90s)) << run.log();
    ASSERT_TRUE(eventually([&] { return run.statuses().back() == "Ready"; }, 90s)) << run.log();

    const std::vector<std::string> statuses = run.statuses();
    const std::vector<std::string> expected{"Starting\u2026", "Setup needed: model",
                                            "Ready (model loads on first use)", "Generating\u2026", "Ready"};
    // In this order, with anything between (a loading engine, for one).
    auto at = statuses.begin();
    for (const std::string& text : expected) {
        at = std::find(at, statuses.end(), text);
        ASSERT_NE(at, statuses.end()) << "missing or out of order: " << text << "\n" << run.log();
    }
    EXPECT_EQ(statuses.front(), "Starting\u2026");

    const int engine_pid = test_support::read_records(records).front()["pid"].get<int>();
    quit_from_menu(icon_window("Tessivrane Image Server: Ready"));
    ASSERT_TRUE(host->wait_for(Seconds(20))) << "the tray did not end within 20 s of Quit";
    EXPECT_EQ(host->returncode(), 0) << read_file(run.paths.logs() / "console.log");
    EXPECT_TRUE(eventually([&] { return test_support::process_gone(engine_pid); }, 10s));
    EXPECT_FALSE(run.programs.called("zenity")) << "Quit showed a message box";
    EXPECT_EQ(util::trim(session().xdotool({"search", "--name", "^Tessivrane Image Server"})), "");
    EXPECT_EQ(run.pages_with_key(), std::vector<std::string>{});
}

// The link the opener was sent to: it gets a private forwarding page (the key stays off command
// lines), whose script holds the link.
std::string opened_link(TrayRun& run) {
    std::vector<std::string> args = run.programs.args("xdg-open");
    if (args.size() != 1) return "";
    std::string page = test_support::read_file(args[0]);
    const std::string start = "location.replace(\"";
    std::size_t at = page.find(start);
    if (at == std::string::npos) return "";
    at += start.size();
    return page.substr(at, page.find('"', at) - at);
}

// A second start finds the first whatever its environment: without a runtime folder and with
// another temporary folder too.
TEST_F(TrayDesktop, SecondStartOpensTheRunningStudioAndEnds) {
    TrayRun run;
    const int port = platform::free_loopback_port();
    auto first = run.start(session(), {"--no-browser", "--port", std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return !run.statuses().empty(); }, 90s)) << run.log();
    const Settings settings = load_settings(run.paths);

    const TempDir other_temp;
    std::vector<fs::path> pages;
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{}, std::vector<std::string>{"-u", "XDG_RUNTIME_DIR", "TMPDIR=" + other_temp.path().string()}}) {
        SCOPED_TRACE(util::join(environment, " "));
        auto second = run.start(session(), {"--no-browser"}, {}, environment);
        ASSERT_TRUE(second->wait_for(Seconds(60)));
        EXPECT_EQ(second->returncode(), 0);
        // The link comes from the settings file, not from the running instance's --port.
        ASSERT_TRUE(eventually([&] { return run.programs.called("xdg-open"); }, 30s));
        EXPECT_EQ(opened_link(run), "http://127.0.0.1:9810/ui#key=" + settings.api_key);
        EXPECT_TRUE(first->alive());
        EXPECT_EQ(test_support::call(port, "POST", "/nothing").status, 404);
        // The page carries the key. The browser may read it long after the second start has
        // ended: it stays while the running tray does, and goes with it.
        pages.push_back(run.programs.args("xdg-open").at(0));
        EXPECT_EQ(pages.back().parent_path(), run.pages());
        EXPECT_TRUE(fs::exists(pages.back()));
        fs::remove(run.programs.record("xdg-open.args"));
    }
    EXPECT_TRUE(fs::is_empty(other_temp.path()));
    ::kill(first->pid(), SIGTERM);
    ASSERT_TRUE(first->wait_for(Seconds(60))) << "the tray did not end on the signal";
    EXPECT_EQ(first->returncode(), 0);
    for (const fs::path& page : pages) EXPECT_FALSE(fs::exists(page));
    EXPECT_EQ(run.pages_with_key(), std::vector<std::string>{});
}

// A start-up that fails says why in a message box, in plain words: a taken port, any other
// failure, and a data folder whose folders cannot be made (the logs folder, which the streams of a
// start without a terminal need first, is also said on the error stream).
TEST_F(TrayDesktop, StartUpFailuresShowTheirMessageBox) {
    struct Case {
        std::string what;
        std::string fail;
        // A file where this folder of the data folder should be.
        std::string blocked;
        int status;
        std::string text;
        // "Startup failed" in server.log (which a start that fails before its logging has none of).
        bool logged;
    };
    const std::string could_not = "The image server could not start:\n\n";
    const std::string see_logs = "\n\nSee the logs folder for details.";
    for (const Case& c :
         {Case{"port", "port", "", 2, "Port 9810 is already in use. (stand-in)", false},
          Case{"other", "other", "", 1, could_not + "The stand-in start-up broke" + see_logs, true},
          Case{"models folder", "", "models", 1,
               could_not + "Could not create the folder {data}/models: Not a directory" + see_logs, false},
          Case{"logs folder", "", "logs", 1, could_not + "Could not create the folder {data}/logs: Not a directory",
               false}}) {
        SCOPED_TRACE(c.what);
        TrayRun run;
        if (!c.blocked.empty()) {
            fs::create_directories(run.paths.root);
            test_support::write_file(run.paths.root / c.blocked, "");
        }
        std::string text = c.text;
        if (const auto at = text.find("{data}"); at != std::string::npos) text.replace(at, 6, run.paths.root.string());
        auto host = run.start(session(), {}, {"TRAY_HOST_FAIL=" + c.fail});
        ASSERT_TRUE(host->wait_for(Seconds(60)));
        EXPECT_EQ(host->returncode(), c.status);
        const std::vector<std::string> args = run.programs.args("zenity");
        ASSERT_GE(args.size(), 4u);
        EXPECT_EQ(args[0], "--error");
        EXPECT_EQ(args[2], "--title=Tessivrane Image Server");
        EXPECT_EQ(util::join(std::vector<std::string>(args.begin() + 3, args.end()), "\n"), "--text=" + text);
        EXPECT_EQ(run.log().find("Startup failed") != std::string::npos, c.logged) << run.log();
        EXPECT_FALSE(run.programs.called("xdg-open"));
        if (c.blocked == "logs") {
            // No console.log to send the streams to: the error stream says it too.
            const std::string err = test_support::read_to_end(host->error_fd(), 10s);
            EXPECT_NE(err.find("\nERROR: " + text.substr(could_not.size()) + "\n"), std::string::npos) << err;
        }
    }
}

// Without a dialog program the tray shows its message boxes with its own toolkit: before the icon
// exists (a taken port), and from the server's thread while the icon runs (a server that stops by
// itself). The program waits for the box to be closed, then ends as it does with a dialog
// program.
TEST_F(TrayDesktop, WithoutADialogProgramTheToolkitShowsTheMessageBox) {
    for (const std::string fail : {"port", "server stops"}) {
        SCOPED_TRACE(fail);
        TrayRun run(false);
        const int port = platform::free_loopback_port();
        std::vector<std::string> env;
        if (fail == "port") env.push_back("TRAY_HOST_FAIL=port");
        auto host = run.start(session(), {"--no-browser", "--port", std::to_string(port)}, env);
        if (fail != "port") {
            ASSERT_TRUE(eventually([&] { return run.status_seen("Setup needed: engine, model"); }, 90s)) << run.log();
            EXPECT_EQ(test_support::call(port, "POST", "/test/exit").status, 200);
        }
        const std::string box = window_named("Tessivrane Image Server");
        ASSERT_FALSE(box.empty()) << "no message box appeared";
        EXPECT_TRUE(host->alive()) << "the tray ended before its box was closed";
        session().press_return_in(box);
        ASSERT_TRUE(host->wait_for(Seconds(60))) << "the tray did not end once its box was closed";
        EXPECT_EQ(host->returncode(), fail == "port" ? 2 : 1);
        EXPECT_TRUE(session().windows_named("Tessivrane Image Server").empty());
        // Shown, so not written to the streams instead.
        const fs::path console = run.paths.logs() / "console.log";
        EXPECT_EQ((fs::exists(console) ? read_file(console) : "").find("Tessivrane Image Server: "), std::string::npos);
    }
}

// Without a clipboard program the copy actions put the text on the display's clipboard
// themselves, where other programs read it; the tray serves it while it runs.
TEST_F(TrayDesktop, CopyActionsWithoutAClipboardProgramUseTheToolkit) {
    TrayRun run;
    const int port = platform::free_loopback_port();
    auto host = run.start(session(), {"--no-browser", "--port", std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return run.status_seen("Setup needed: engine, model"); }, 90s)) << run.log();
    const std::string icon = icon_window("Tessivrane Image Server: Setup needed: engine, model");
    const std::string key = load_settings(run.paths).api_key;
    // Open studio, Copy server URL, Copy API key.
    choose_from_menu(icon, {"Down", "Down", "Down"});
    EXPECT_TRUE(eventually([&] { return session().clipboard() == key; }, 30s)) << session().clipboard().value_or("(none)");
    choose_from_menu(icon, {"Down", "Down"});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    EXPECT_TRUE(eventually([&] { return session().clipboard() == url; }, 30s)) << session().clipboard().value_or("(none)");
    EXPECT_FALSE(run.programs.called("zenity")) << "a copy that worked showed a message box";
    ::kill(host->pid(), SIGTERM);
    ASSERT_TRUE(host->wait_for(Seconds(60))) << "the tray did not end on the signal";
    EXPECT_EQ(host->returncode(), 0);
}

// A copy that fails says so in a message box, with what failed (the log keeps it too): with a
// dialog program, through it; without one, in the toolkit's own box, which the tray's end closes.
TEST_F(TrayDesktop, ACopyThatFailsSaysWhyInAMessageBox) {
    for (const bool dialog_program : {true, false}) {
        SCOPED_TRACE(dialog_program);
        TrayRun run(dialog_program);
        // A clipboard program that cannot be started.
        test_support::write_file(run.programs.bin() / "xclip", "#!/nonexistent/interpreter\n");
        fs::permissions(run.programs.bin() / "xclip", fs::perms::owner_all);
        auto host = run.start(session(), {"--no-browser", "--port", std::to_string(platform::free_loopback_port())});
        ASSERT_TRUE(eventually([&] { return run.status_seen("Setup needed: engine, model"); }, 90s)) << run.log();
        choose_from_menu(icon_window("Tessivrane Image Server: Setup needed: engine, model"), {"Down", "Down", "Down"});
        const std::string text = "Could not copy the API key: Cannot start xclip: No such file or directory";
        if (dialog_program) {
            ASSERT_TRUE(eventually([&] { return run.programs.called("zenity"); }, 60s));
            EXPECT_EQ(run.programs.args("zenity").back(), "--text=" + text);
        } else {
            EXPECT_FALSE(window_named("Tessivrane Image Server").empty()) << "no message box appeared";
        }
        EXPECT_NE(run.log().find("Could not copy the API key"), std::string::npos) << run.log();
        EXPECT_FALSE(session().clipboard(1s).has_value());
        // The session's end while the box is open ends the tray in order, and the box with it.
        ::kill(host->pid(), SIGTERM);
        ASSERT_TRUE(host->wait_for(Seconds(60))) << "the tray did not end on the signal";
        EXPECT_EQ(host->returncode(), 0);
        EXPECT_TRUE(session().windows_named("Tessivrane Image Server").empty());
    }
}

TEST_F(TrayDesktop, InvalidSettingsEndWithTheLoadersMessageAndNoBox) {
    TrayRun run;
    fs::create_directories(run.paths.root);
    test_support::write_file(run.paths.config_file(), "{\"port\": \"not a number\"}");
    auto host = run.start(session(), {"--no-browser"});
    ASSERT_TRUE(host->wait_for(Seconds(60)));
    EXPECT_EQ(host->returncode(), 1);
    // Started without a terminal: the message is in console.log.
    EXPECT_NE(read_file(run.paths.logs() / "console.log").find("Invalid config file"), std::string::npos);
    EXPECT_FALSE(run.programs.called("zenity"));
}

TEST_F(TrayDesktop, ServerThatStopsByItselfIsReportedAndEndsTheTray) {
    TrayRun run;
    const int port = platform::free_loopback_port();
    auto host = run.start(session(), {"--port", std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return run.status_seen("Setup needed: engine, model"); }, 90s)) << run.log();
    // Without --no-browser the studio opens.
    ASSERT_TRUE(eventually([&] { return run.programs.called("xdg-open"); }, 30s));
    EXPECT_EQ(opened_link(run).rfind("http://127.0.0.1:" + std::to_string(port) + "/ui#key=", 0), 0u);
    const fs::path page = run.programs.args("xdg-open").at(0);

    EXPECT_EQ(test_support::call(port, "POST", "/test/exit").status, 200);
    ASSERT_TRUE(host->wait_for(Seconds(60)));
    EXPECT_EQ(host->returncode(), 1);
    // The forwarding page carries the key: it goes with the program.
    EXPECT_FALSE(fs::exists(page));
    EXPECT_EQ(run.pages_with_key(), std::vector<std::string>{});
    const std::vector<std::string> args = run.programs.args("zenity");
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], std::string("--text=") + tray::SERVER_STOPPED_TEXT);
    EXPECT_EQ(run.log().find("Server crashed"), std::string::npos);
}

// Ctrl+C in a terminal and the session's end (SIGTERM) stop the tray as Quit does. The studio's
// forwarding page, which carries the key, goes with it; another data folder's page stays.
TEST_F(TrayDesktop, EndSignalsQuitInOrderAndTakeTheStudioPageAlong) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TrayRun run;
        const fs::path other_data = run.dir / "other";
        const desktop::StudioPages other_pages(other_data);
        const fs::path other =
            platform::user_runtime_folder() / desktop::studio_pages_name(other_data) / "studio-0123456789ab.html";
        test_support::write_file(other, "the page of another data folder");
        const int port = platform::free_loopback_port();
        auto host = run.start(session(), {"--port", std::to_string(port)});
        ASSERT_TRUE(eventually([&] { return run.programs.called("xdg-open"); }, 90s)) << run.log();
        const fs::path page = run.programs.args("xdg-open").at(0);
        EXPECT_EQ(page.parent_path(), run.pages());
        EXPECT_TRUE(fs::exists(page));

        ::kill(host->pid(), sig);
        ASSERT_TRUE(host->wait_for(Seconds(60))) << "the tray did not end on the signal";
        EXPECT_EQ(host->returncode(), 0) << read_file(run.paths.logs() / "console.log");
        EXPECT_FALSE(fs::exists(page));
        EXPECT_EQ(run.pages_with_key(), std::vector<std::string>{});
        EXPECT_EQ(read_file(other), "the page of another data folder");
        EXPECT_FALSE(run.programs.called("zenity")) << "the signal's end showed a message box";
    }
}

// Indicator hosts read the icon's images from files. A killed tray cannot take them along: the
// next start of its data folder clears them, and takes them along at its own end.
TEST_F(TrayDesktop, AKilledTraysIconImagesGoWithTheNextStart) {
    TrayRun run;
    auto killed = run.start(session(), {"--no-browser", "--port", std::to_string(platform::free_loopback_port())});
    ASSERT_TRUE(eventually([&] { return !run.statuses().empty(); }, 90s)) << run.log();
    ASSERT_TRUE(fs::exists(run.icon_images())) << "no images for the indicator";
    EXPECT_FALSE(fs::is_empty(run.icon_images()));
    killed->kill();
    killed->wait();
    // Another image the killed tray had shown.
    const fs::path left = run.icon_images() / "TessivraneImageServer-0123456789ab.png";
    test_support::write_file(left, "an image of the killed tray");

    const std::size_t seen = run.statuses().size();
    auto next = run.start(session(), {"--no-browser", "--port", std::to_string(platform::free_loopback_port())});
    ASSERT_TRUE(eventually([&] { return run.statuses().size() > seen; }, 90s)) << run.log();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::is_empty(run.icon_images()));
    ::kill(next->pid(), SIGTERM);
    ASSERT_TRUE(next->wait_for(Seconds(60))) << "the tray did not end on the signal";
    EXPECT_EQ(next->returncode(), 0);
    EXPECT_FALSE(fs::exists(run.icon_images()));
    // Nothing of the tray's in the runtime folder that its environment named.
    for (const auto& entry : fs::directory_iterator(run.runtime()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("image-server-")) << entry.path();
}

// The tests' desktop ends its display server and its bus in order, so that their sockets in /tmp
// go with them.
TEST(TestDesktop, EndsItsDisplayAndBusWithoutLeavingSockets) {
    const std::string missing = DesktopSession::missing_programs();
    if (!missing.empty()) GTEST_SKIP() << "Not installed: " << missing;
    fs::path display_socket;
    fs::path bus_socket;
    struct stat display {};
    {
        const DesktopSession session;
        display_socket = "/tmp/.X11-unix/X" + session.display().substr(1);
        ASSERT_EQ(::stat(display_socket.c_str(), &display), 0) << display_socket;
        const std::string address = session.bus_address();
        if (address.starts_with("unix:path=")) {
            bus_socket = address.substr(10, address.find(',') - 10);
            ASSERT_TRUE(fs::exists(bus_socket)) << address;
        }
    }
    if (!bus_socket.empty()) EXPECT_FALSE(fs::exists(bus_socket));
    // Another test's display server may take the number at once: its socket is another one.
    struct stat now {};
    EXPECT_TRUE(::stat(display_socket.c_str(), &now) != 0 || now.st_ino != display.st_ino) << display_socket;
}

// Without a display the tray says so and ends; no data folder is touched.
TEST(TrayEntry, NoDisplayEndsWithOneAndSaysSo) {
    TempDir dir;
    platform::SpawnOptions options;
    options.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                    test_support::test_program("tray-host").string(), "--data-dir", (dir / "data").string()};
    options.output = platform::Output::separate;
    platform::ChildProcess host(options);
    const std::string err = test_support::read_to_end(host.error_fd(), 60s);
    ASSERT_TRUE(host.wait_for(Seconds(60)));
    EXPECT_EQ(host.returncode(), 1);
    EXPECT_NE(err.find("No display found"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// Other commands go to the command line, help ends with 0, a malformed line with 2; none needs a
// display.
TEST(TrayEntry, OtherCommandsHelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    for (const Case& c : {Case{{"--help"}, 0, "usage: image-server"}, Case{{"--version"}, 0, "image-server 0.2.0"},
                          Case{{"--port", "many"}, 2, ""}}) {
        TempDir dir;
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                      test_support::test_program("tray-host").string(), "--data-dir",
                                      (dir / "data").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = platform::run_command(argv, Seconds(60));
        EXPECT_EQ(result.returncode, c.status) << util::join(c.args, " ") << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("No display found"), std::string::npos);
    }
}

// The autostart entry as GLib's desktop-entry launcher reads and runs it. (GLib looks the program
// up before it expands "%%", so a "%" in the program's path is left to the unit tests, which read
// the Exec line back by the rules of desktop entries.)
TEST(TrayAutostart, DesktopLauncherRunsTheEntrysCommand) {
    TempDir dir;
    const fs::path folder = dir / "Programs $HOME \"q\" 'x' back\\slash `t`";
    fs::create_directories(folder);
    const fs::path exe = folder / "image-server-tray";
    const fs::path seen = dir / "seen";
    test_support::write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + seen.string() + "'\n");
    fs::permissions(exe, fs::perms::owner_all);
    PathContext context = PathContext::current();
    context.executable = exe;
    context.getenv = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return (dir / "config").string();
        return std::nullopt;
    };
    desktop::set_autostart(true, context);
    const fs::path entry = dir / "config/autostart/image-server-tray.desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Tessivrane Image Server");
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error));
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_object_unref(info);
    ASSERT_TRUE(eventually([&] { return fs::exists(seen) && read_file(seen).find('\n') != std::string::npos; }, 30s));
    EXPECT_EQ(util::split_lines(read_file(seen)), (std::vector<std::string>{exe.string(), "--no-browser"}));
}
