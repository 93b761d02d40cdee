// The tray program's platform layer: start at log-on, the single-instance names and locks, the
// message box, the clipboard and the desktop's opener, each through stand-ins on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "image_server/core/errors.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/platform/autostart.hpp"
#include "image_server/platform/desktop_shell.hpp"
#include "image_server/platform/file_lock.hpp"
#include "image_server/platform/held_folder.hpp"
#include "image_server/platform/named_mutex.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"
#include "served_app.hpp"
#include "stand_ins.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Reads an Exec value back as a desktop does: string escapes first, then the quoted arguments,
// then the field codes (only "%%" may appear).
std::vector<std::string> parse_exec(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
            case 's': unescaped += ' '; break;
            case 'n': unescaped += '\n'; break;
            case 't': unescaped += '\t'; break;
            case 'r': unescaped += '\r'; break;
            case '\\': unescaped += '\\'; break;
            default: unescaped += '\\'; unescaped += next;
        }
    }
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == ' ') {
            if (in_arg) args.push_back(current);
            current.clear();
            in_arg = false;
            continue;
        }
        in_arg = true;
        if (c != '"') {
            current += c;
            continue;
        }
        for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
            if (unescaped[i] == '\\' && i + 1 < unescaped.size() &&
                std::string_view("\"`$\\").find(unescaped[i + 1]) != std::string_view::npos)
                ++i;
            current += unescaped[i];
        }
        if (i == unescaped.size()) throw std::runtime_error("unterminated quote in " + value);
    }
    if (in_arg) args.push_back(current);
    for (std::string& arg : args) {
        std::string out;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            if (arg[i] == '%') {
                if (i + 1 == arg.size() || arg[i + 1] != '%') throw std::runtime_error("field code in " + value);
                ++i;
            }
            out += arg[i];
        }
        arg = out;
    }
    return args;
}

std::string exec_line(const fs::path& entry) {
    for (const std::string& line : util::split_lines(read_file(entry)))
        if (line.starts_with("Exec=")) return line.substr(5);
    return "";
}

PathContext context_for(const fs::path& executable, const fs::path& home,
                        std::optional<std::string> config_home = std::nullopt) {
    PathContext c = PathContext::current();
    c.executable = executable;
    c.getenv = [home, config_home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home.string();
        if (name == "XDG_CONFIG_HOME") return config_home;
        return std::nullopt;
    };
    return c;
}

// The stand-in programs as the whole PATH of this process.
class StandIns : public test_support::StandInPrograms {
public:
    StandIns() : path_("PATH", bin().string()) {}
    std::string read(const std::string& name) const { return input(name); }

private:
    test_support::ScopedEnv path_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start at log-on

TEST(Autostart, ExecLineRunsTheExecutableWithAnyPath) {
    for (const std::string folder :
         {"plain", "with blanks", "100% sure", "$HOME and ${X}", "say \"hi\" 'there'",
          "back\\slash\\\\double", "tick`tock`", "tab\tand\nnewline", "mixed %u $1 \\\" `x` %%"}) {
        TempDir dir;
        const fs::path exe = dir / folder / "image-server-tray";
        const PathContext context = context_for(exe, dir.path() / "home");
        ASSERT_FALSE(desktop::autostart_enabled(context));
        desktop::set_autostart(true, context);
        EXPECT_TRUE(desktop::autostart_enabled(context)) << folder;
        const fs::path entry = dir.path() / "home/.config/autostart/image-server-tray.desktop";
        const std::string text = read_file(entry);
        EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Tessivrane Image Server\n"),
                  std::string::npos);
        EXPECT_EQ(parse_exec(exec_line(entry)), (std::vector<std::string>{exe.string(), "--no-browser"}))
            << exec_line(entry);
        desktop::set_autostart(false, context);
        EXPECT_FALSE(desktop::autostart_enabled(context));
        EXPECT_FALSE(fs::exists(entry));
    }
}

TEST(Autostart, OnTwiceOffTwiceAndForeignEntries) {
    TempDir dir;
    const fs::path config = dir / "config";
    const PathContext first = context_for(dir / "a/image-server-tray", dir / "home", config.string());
    const PathContext second = context_for(dir / "b/image-server-tray", dir / "home", config.string());
    const fs::path entry = config / "autostart/image-server-tray.desktop";

    desktop::set_autostart(false, first);  // off when off: nothing happens
    EXPECT_FALSE(fs::exists(config));
    desktop::set_autostart(true, first);
    desktop::set_autostart(true, second);  // the last writer's command wins; one entry
    EXPECT_EQ(parse_exec(exec_line(entry))[0], (dir / "b/image-server-tray").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);
    EXPECT_TRUE(desktop::autostart_enabled(first));

    // Whatever an entry of that name holds, it is on; on replaces it.
    write_file(entry, "garbage");
    EXPECT_TRUE(desktop::autostart_enabled(first));
    desktop::set_autostart(true, first);
    EXPECT_EQ(parse_exec(exec_line(entry))[0], (dir / "a/image-server-tray").string());
    desktop::set_autostart(false, first);
    desktop::set_autostart(false, first);
    EXPECT_FALSE(desktop::autostart_enabled(first));

    // A relative XDG_CONFIG_HOME is not used.
    const PathContext relative = context_for(dir / "c/image-server-tray", dir / "home", "relative/config");
    desktop::set_autostart(true, relative);
    EXPECT_TRUE(fs::exists(dir / "home/.config/autostart/image-server-tray.desktop"));
}

TEST(Autostart, RefusedChangesFailWithTheSystemsError) {
    TempDir dir;
    const fs::path config = dir / "config";
    write_file(config, "a file where the folder should be");
    const PathContext context = context_for(dir / "image-server-tray", dir / "home", config.string());
    EXPECT_FALSE(desktop::autostart_enabled(context));
    EXPECT_THROW(desktop::set_autostart(true, context), std::filesystem::filesystem_error);
    EXPECT_FALSE(desktop::autostart_enabled(context));
}

// ---------------------------------------------------------------------------------------------
// Single instance

TEST(SingleInstance, LockNamesFollowTheFolderPathAndTheUserAlone) {
    EXPECT_EQ(desktop::folder_suffix("/home/ann/Images"), util::sha1_hex("/home/ann/images").substr(0, 12));
    EXPECT_EQ(desktop::folder_suffix("/home/ann/Images"), desktop::folder_suffix("/HOME/ANN/IMAGES"));
    // Lower case beyond ASCII.
    EXPECT_EQ(desktop::folder_suffix("/data/\xC3\x84RGER"), util::sha1_hex("/data/\xC3\xA4rger").substr(0, 12));
    EXPECT_NE(desktop::folder_suffix("/data/a"), desktop::folder_suffix("/data/b"));
    EXPECT_EQ(desktop::folder_suffix("/x").size(), 12u);

    // Every start finds the same lock files whatever its environment says.
    const fs::path base = platform::user_runtime_folder();
    for (const std::optional<std::string>& runtime : {std::optional<std::string>(), std::optional<std::string>("/run/user/7")}) {
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
        ScopedEnv tmpdir("TMPDIR", "/var/tmp");
        EXPECT_EQ(platform::user_runtime_folder(), base);
        EXPECT_EQ(platform::NamedMutex::lock_file("Local\\TessivraneImageServer-0123456789ab"),
                  base / "TessivraneImageServer-0123456789ab");
        EXPECT_EQ(platform::NamedMutex::lock_file("Local\\TessivraneImageServer"), base / "TessivraneImageServer");
    }
}

// The user's runtime folder: in /run/user/<uid> when the system made that folder private for
// the user, else a folder of the user's own in /tmp.
TEST(SingleInstance, TheUsersRuntimeFolderFollowsTheUserId) {
    TempDir dir;
    const std::string uid = std::to_string(::getuid());
    const fs::path run = dir / "run";
    const fs::path temp = dir / "tmp";
    const fs::path in_temp = temp / ("image-server-" + uid);
    EXPECT_EQ(platform::user_runtime_folder(run, temp), in_temp);
    fs::create_directories(run / uid);
    ::chmod((run / uid).c_str(), 0700);
    EXPECT_EQ(platform::user_runtime_folder(run, temp), run / uid / "image-server");
    // One that others may enter, or a link, is not the system's.
    ::chmod((run / uid).c_str(), 0755);
    EXPECT_EQ(platform::user_runtime_folder(run, temp), in_temp);
    fs::remove(run / uid);
    fs::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    fs::create_directory_symlink(dir / "private", run / uid);
    EXPECT_EQ(platform::user_runtime_folder(run, temp), in_temp);
}

TEST(SingleInstance, OneHolderPerDataFolder) {
    TempDir dir;
    const Paths a{dir / "Images/A"};
    const Paths a_other_case{dir / "images/a"};
    const Paths b{dir / "Images/B"};
    {
        desktop::InstanceLocks first = desktop::single_instance(a);
        EXPECT_TRUE(first.first());
        EXPECT_TRUE(fs::exists(platform::NamedMutex::lock_file(desktop::MUTEX_NAME)));
        EXPECT_TRUE(fs::exists(platform::NamedMutex::lock_file(std::string(desktop::MUTEX_NAME) + "-" +
                                                               desktop::folder_suffix(a.root))));
        // The data folder, made when missing, holds a lock of its own.
        EXPECT_TRUE(fs::exists(a.root / desktop::INSTANCE_LOCK_FILE));
        EXPECT_FALSE(desktop::single_instance(a_other_case).first());
        EXPECT_TRUE(desktop::single_instance(b).first());
    }
    // Gone with its holder, and the lock files left in place do not count.
    EXPECT_TRUE(desktop::single_instance(a).first());
}

// Two starts that do not meet in the runtime folder (another /tmp, say) meet in the data folder;
// a data folder that cannot hold a lock leaves the choice to the runtime folder.
TEST(SingleInstance, TheDataFolderHoldsALockOfItsOwn) {
    TempDir dir;
    const Paths data{dir / "data"};
    fs::create_directories(data.root);
    {
        const platform::NamedMutex running = platform::NamedMutex::at(data.root / desktop::INSTANCE_LOCK_FILE);
        ASSERT_FALSE(running.already_exists());
        EXPECT_FALSE(desktop::single_instance(data).first());
    }
    EXPECT_TRUE(desktop::single_instance(data).first());

    write_file(dir / "a-file", "");
    const Paths no_lock{dir / "a-file/data"};
    const desktop::InstanceLocks first = desktop::single_instance(no_lock);
    EXPECT_TRUE(first.first());
    EXPECT_FALSE(desktop::single_instance(no_lock).first());
}

TEST(SingleInstance, AcrossProcessesEnvironmentsAndAfterACrash) {
    TempDir dir;
    TempDir runtime;
    TempDir other_temp;
    const std::string data = (dir / "Data").string();
    auto start = [&](const std::string& folder, const std::vector<std::string>& env) {
        platform::SpawnOptions options;
        options.argv = {"env"};
        options.argv.insert(options.argv.end(), env.begin(), env.end());
        options.argv.insert(options.argv.end(), {test_support::test_program("instance-lock").string(), folder});
        options.output = platform::Output::separate;
        return std::make_unique<platform::ChildProcess>(options);
    };
    const std::vector<std::string> session{"XDG_RUNTIME_DIR=" + runtime.path().string()};
    const std::vector<std::string> elsewhere{"-u", "XDG_RUNTIME_DIR", "TMPDIR=" + other_temp.path().string()};
    auto answer = [](platform::ChildProcess& child) {
        return test_support::read_until(child.output_fd(), [](const std::string& s) { return s.find('\n') != std::string::npos; },
                                        std::chrono::seconds(30));
    };
    // Ended in order, so that they let go of the user's runtime folder.
    auto end = [](platform::ChildProcess& child) {
        child.terminate();
        EXPECT_TRUE(child.wait_for(Seconds(30)));
        EXPECT_EQ(child.returncode(), 0);
    };
    auto holder = start(data, session);
    ASSERT_EQ(answer(*holder), "first\n");
    for (const auto& [folder, env, expected] :
         {std::tuple{data, session, "second\n"}, std::tuple{data, elsewhere, "second\n"},
          std::tuple{(dir / "DATA").string(), session, "second\n"}, std::tuple{data + "2", elsewhere, "first\n"}}) {
        auto other = start(folder, env);
        EXPECT_EQ(answer(*other), expected) << folder << " " << util::join(env, " ");
        end(*other);
    }
    holder->kill();  // a crash: no clean-up runs
    holder->wait();
    auto next = start(data, elsewhere);
    EXPECT_EQ(answer(*next), "first\n");
    end(*next);
}

// ---------------------------------------------------------------------------------------------
// Held folders

// What programs that were killed left in a folder, files and folders of theirs alike, goes with
// the next holder that finds itself alone; the last holder takes the folder with all it holds.
TEST(HeldFolder, ALoneHolderClearsLeftoversAndTheLastTakesEverything) {
    TempDir dir;
    const fs::path folder = dir / "held";
    fs::create_directories(folder / "of-a-killed-program");
    ::chmod(folder.c_str(), 0700);
    write_file(folder / "of-a-killed-program/page.html", "left behind");
    write_file(folder / "lock-of-a-killed-program", "");
    {
        const platform::HeldFolder first(folder);
        ASSERT_TRUE(first.held());
        EXPECT_TRUE(fs::is_empty(folder));
        auto second = std::make_unique<platform::HeldFolder>(folder);
        ASSERT_TRUE(second->held());
        fs::create_directories(folder / "of-a-holder");
        write_file(folder / "of-a-holder/page.html", "");
        second.reset();
        EXPECT_TRUE(fs::exists(folder / "of-a-holder/page.html"));
    }
    EXPECT_FALSE(fs::exists(folder));
}

// A holder that opened the folder just before the last holder deleted it must not be left
// holding the deleted folder, nor holding nothing: every hold holds the folder that the name
// leads to for as long as it is held.
TEST(HeldFolder, EveryHoldHoldsTheFolderItsNameLeadsTo) {
    TempDir dir;
    const fs::path folder = dir / "held";
    std::atomic<int> holds{0};
    std::atomic<int> not_held{0};
    std::atomic<int> astray{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline && astray == 0 && not_held == 0) {
                const platform::HeldFolder hold(folder);
                if (!hold.held()) {
                    ++not_held;
                    continue;
                }
                ++holds;
                if (!platform::still_named(hold.fd(), folder)) ++astray;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(astray.load(), 0) << "holds of a deleted folder, of " << holds.load();
    EXPECT_EQ(not_held.load(), 0) << "of " << holds.load();
    EXPECT_GT(holds.load(), 0);
    EXPECT_FALSE(fs::exists(folder));
}

// ---------------------------------------------------------------------------------------------
// Message box, clipboard, opener

TEST(MessageBox, ZenityThenKdialogThenTheErrorStream) {
    {
        StandIns programs;
        programs.add("zenity");
        programs.add("kdialog");
        desktop::message_box("Port 9810 is taken <b>&amp;</b>\nsecond line");
        EXPECT_EQ(programs.args("zenity"),
                  (std::vector<std::string>{"--error", "--no-markup", "--title=Tessivrane Image Server",
                                            "--text=Port 9810 is taken <b>&amp;</b>", "second line"}));
        EXPECT_FALSE(programs.called("kdialog"));
        desktop::message_box("Just so you know", false);
        EXPECT_EQ(programs.args("zenity")[0], "--info");
    }
    {
        // zenity that cannot show a box (no display): kdialog takes over.
        StandIns programs;
        programs.add("zenity", 255);
        programs.add("kdialog");
        desktop::message_box("text");
        EXPECT_EQ(programs.args("kdialog"),
                  (std::vector<std::string>{"--title", "Tessivrane Image Server", "--error", "text"}));
        desktop::message_box("info", false);
        EXPECT_EQ(programs.args("kdialog")[2], "--msgbox");
    }
    {
        StandIns programs;
        testing::internal::CaptureStderr();
        desktop::message_box("nobody shows this");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tessivrane Image Server: nobody shows this\n");
    }
    {
        // The toolkit's own box where no program shows it; the error stream only when it cannot
        // either.
        StandIns programs;
        std::vector<std::string> shown;
        auto toolkit = [&](bool can) {
            return [&, can](const std::string& title, const std::string& text, bool error) {
                shown.push_back(title + "|" + text + "|" + (error ? "error" : "info"));
                return can;
            };
        };
        testing::internal::CaptureStderr();
        desktop::message_box("by the toolkit", true, toolkit(true));
        desktop::message_box("by nobody", false, toolkit(false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tessivrane Image Server: by nobody\n");
        EXPECT_EQ(shown, (std::vector<std::string>{"Tessivrane Image Server|by the toolkit|error",
                                                   "Tessivrane Image Server|by nobody|info"}));
        programs.add("zenity");
        desktop::message_box("by zenity", true, toolkit(true));
        EXPECT_EQ(shown.size(), 2u);
    }
}

TEST(Clipboard, ProgramByDesktopAndTheTextOnItsInput) {
    const std::string key = "sk-local-\xE2\x9C\x93-key";
    {
        StandIns programs;
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        programs.add("wl-copy");
        programs.add("xclip");
        desktop::copy(key);
        EXPECT_EQ(programs.read("wl-copy"), key);
        EXPECT_TRUE(programs.args("wl-copy").empty());
        EXPECT_FALSE(programs.called("xclip"));
    }
    {
        // Not under Wayland, or without wl-copy: xclip, else xsel.
        StandIns programs;
        ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        programs.add("wl-copy");
        programs.add("xclip");
        programs.add("xsel");
        desktop::copy("");
        EXPECT_EQ(programs.args("xclip"), (std::vector<std::string>{"-selection", "clipboard", "-in"}));
        EXPECT_EQ(programs.read("xclip"), "");
    }
    {
        StandIns programs;
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        programs.add("xsel");
        desktop::copy("http://127.0.0.1:9810/v1");
        EXPECT_EQ(programs.args("xsel"), (std::vector<std::string>{"--clipboard", "--input"}));
        EXPECT_EQ(programs.read("xsel"), "http://127.0.0.1:9810/v1");
    }
    {
        StandIns programs;
        EXPECT_THROW(desktop::copy("x"), RuntimeError);
    }
    {
        // Without a program, the toolkit's clipboard; when it cannot take the text either, the
        // failure says what to install.
        StandIns programs;
        std::string taken;
        desktop::copy(key, [&](const std::string& text) {
            taken = text;
            return true;
        });
        EXPECT_EQ(taken, key);
        try {
            desktop::copy(key, [](const std::string&) { return false; });
            ADD_FAILURE() << "no failure";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.message(), "No clipboard program found: install wl-clipboard, xclip or xsel");
        }
        programs.add("xsel");
        desktop::copy("by xsel", [&](const std::string& text) {
            taken = text;
            return true;
        });
        EXPECT_EQ(programs.read("xsel"), "by xsel");
        EXPECT_EQ(taken, key);
    }
}

// Clipboard programs leave a process behind that owns the clipboard: it must outlive the copy.
TEST(Clipboard, TheClipboardOwnerOutlivesTheCopy) {
    StandIns programs;
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    const fs::path served = programs.record("served");
    programs.add("xclip", 0, "(sleep 0.3; cat '" + programs.record("xclip.input").string() + "' > '" +
                                 served.string() + "') &");
    desktop::copy("kept");
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(served) && read_file(served) == "kept"; }));
}

TEST(Opener, OpensFoldersAndAddressesWithoutWaiting) {
    StandIns programs;
    TempDir dir;
    const fs::path launched = programs.record("launched");
    programs.add("xdg-open", 0, "(sleep 0.3; touch '" + launched.string() + "') &");
    const fs::path folder = dir / "data/logs";
    desktop::open_folder(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(test_support::eventually([&] { return programs.called("xdg-open"); }));
    EXPECT_EQ(programs.args("xdg-open"), (std::vector<std::string>{folder.string()}));
    // What the opener started lives on after it ends.
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(launched); }));

    desktop::open_url("http://127.0.0.1:9810/ui#key=abc");
    EXPECT_TRUE(test_support::eventually([&] {
        return programs.called("xdg-open") &&
               programs.args("xdg-open") == std::vector<std::string>{"http://127.0.0.1:9810/ui#key=abc"};
    }));

    write_file(dir / "a-file", "");
    EXPECT_THROW(desktop::open_folder(dir / "a-file"), std::filesystem::filesystem_error);
}

namespace {

// The folder of a data folder's studio pages.
fs::path pages_folder(const fs::path& root) {
    return platform::user_runtime_folder() / desktop::studio_pages_name(root);
}

std::string link_with_key(const std::string& key) { return "http://127.0.0.1:9810/ui#key=" + key; }

}  // namespace

// The studio link carries the API key: the opener gets a private forwarding page, so the key
// never stands on a command line that other users can read. The page is in the user's runtime
// folder whatever the environment names as the runtime or the temporary folder.
TEST(StudioPages, TheStudioLinkReachesTheBrowserThroughAPrivatePage) {
    StandIns programs;
    programs.add("xdg-open", 0, "");
    TempDir dir;
    TempDir runtime;
    TempDir temp;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const fs::path data = dir / "Images";
    const std::string link = link_with_key("tis-secret_key-0123");
    desktop::StudioPages pages(data);
    pages.open(link);
    EXPECT_TRUE(test_support::eventually([&] { return programs.called("xdg-open"); }));
    std::vector<std::string> args = programs.args("xdg-open");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].find("tis-secret"), std::string::npos);
    const fs::path page = args[0];
    EXPECT_EQ(page.parent_path(), pages_folder(data));
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const fs::path& folder : {page.parent_path(), page.parent_path().parent_path()}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // Not where the environment points.
    EXPECT_TRUE(fs::is_empty(runtime.path()));
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(read_file(page), desktop::forwarding_page(link));
    // The page forwards to the link exactly, the fragment included, and escapes what it holds.
    EXPECT_NE(read_file(page).find("location.replace(\"" + link + "\")"), std::string::npos);
    std::string hostile = desktop::forwarding_page("http://h/\"><script>x</script>#key=a");
    EXPECT_EQ(hostile.find("<script>x"), std::string::npos);
    pages.release();
    EXPECT_FALSE(fs::exists(page));
}

// Where the user's runtime folder cannot be had (another user made its name in /tmp first, or
// something else stands there), the pages go to a private folder in the data folder: the opener
// still gets a page, never the key. Where neither can be had, the studio opens without the key.
TEST(StudioPages, WithoutTheRuntimeFolderThePagesGoToTheDataFolder) {
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char* what;
        std::function<void(const fs::path& taken, const fs::path& elsewhere)> take;
    };
    const Case cases[] = {
        {"another user's folder",
         [](const fs::path& taken, const fs::path&) {
             fs::create_directories(taken);
             ::chmod(taken.c_str(), 0700);
             // Only root can give a folder away: another user's folder is then one that others
             // may enter, which is no more private.
             if (::geteuid() != 0 || ::chown(taken.c_str(), 65534, 65534) != 0) ::chmod(taken.c_str(), 0777);
         }},
        {"a folder that others may enter",
         [](const fs::path& taken, const fs::path&) {
             fs::create_directories(taken);
             ::chmod(taken.c_str(), 0755);
         }},
        {"a link to a private folder",
         [](const fs::path& taken, const fs::path& elsewhere) {
             fs::create_directories(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, taken);
         }},
        {"a file", [](const fs::path& taken, const fs::path&) { write_file(taken, "not a folder"); }},
    };
    const std::string link = link_with_key("tis-secret_key-0123");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandIns programs;
        programs.add("xdg-open", 0, "");
        TempDir places;
        fs::create_directories(places / "tmp");
        const fs::path taken = places / "tmp" / ("image-server-" + uid);
        c.take(taken, places / "elsewhere");
        ScopedEnv runtime_places("IMAGE_SERVER_TEST_RUNTIME_PLACES", places.path().string());
        TempDir dir;
        const fs::path data = dir / "Images";
        auto pages = std::make_unique<desktop::StudioPages>(data);
        pages->open(link);
        ASSERT_TRUE(test_support::eventually([&] { return programs.called("xdg-open"); }));
        const std::vector<std::string> args = programs.args("xdg-open");
        ASSERT_EQ(args.size(), 1u);
        EXPECT_EQ(args[0].find("tis-secret"), std::string::npos);
        const fs::path page = args[0];
        EXPECT_EQ(page.parent_path(), data / ".studio-pages");
        EXPECT_EQ(read_file(page), desktop::forwarding_page(link));
        struct stat st {};
        ASSERT_EQ(::stat(page.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(page.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Nothing went into what stands at the runtime folder's name.
        if (fs::is_directory(taken)) EXPECT_TRUE(fs::is_empty(taken));
        EXPECT_FALSE(fs::exists(places / "elsewhere" / desktop::studio_pages_name(data)));
        // The page goes with the last holder, as in the runtime folder.
        pages.reset();
        EXPECT_FALSE(fs::exists(page));
        EXPECT_FALSE(fs::exists(data / ".studio-pages"));
    }

    // Neither folder: the studio opens without the key, which it then asks for.
    StandIns programs;
    programs.add("xdg-open", 0, "");
    TempDir places;
    fs::create_directories(places / "tmp");
    write_file(places / "tmp" / ("image-server-" + uid), "not a folder");
    ScopedEnv runtime_places("IMAGE_SERVER_TEST_RUNTIME_PLACES", places.path().string());
    TempDir dir;
    fs::create_directories(dir / "Images");
    write_file(dir / "Images" / ".studio-pages", "not a folder");
    desktop::StudioPages pages(dir / "Images");
    pages.open(link);
    ASSERT_TRUE(test_support::eventually([&] { return programs.called("xdg-open"); }));
    EXPECT_EQ(programs.args("xdg-open"), std::vector<std::string>{"http://127.0.0.1:9810/ui"});
}

// A page carries the key. The program that opened it cannot know when the browser has read it,
// so it goes when the last program of its data folder that holds the pages lets go, and not
// before; a lone holder clears what a holder that was killed left behind. (Each holder here
// stands for a program: the locks are those of separate programs within one process too.)
TEST(StudioPages, PagesGoWithTheLastHolderOfTheirDataFolder) {
    StandIns programs;
    programs.add("xdg-open", 0, "");
    TempDir dir;
    const fs::path data = dir / "Images";
    const fs::path other_data = dir / "Other";
    auto pages_with = [&](const std::string& key) {
        std::size_t count = 0;
        for (const fs::path& root : {data, other_data})
            if (fs::exists(pages_folder(root))) count += test_support::files_holding(pages_folder(root), key).size();
        return count;
    };
    // Opens `key`'s page and waits for the opener, so that none runs on after the test.
    auto open = [&](const desktop::StudioPages& pages, const std::string& key) {
        pages.open(link_with_key(key));
        ASSERT_TRUE(test_support::eventually([&] { return programs.called("xdg-open"); }));
        fs::remove(programs.record("xdg-open.args"));
    };

    desktop::StudioPages other(other_data);
    open(other, "key-other");
    auto tray = std::make_unique<desktop::StudioPages>(data);
    open(*tray, "key-tray");
    {
        // A second start hands over: its page stays after it ends, for the browser to read.
        desktop::StudioPages second(data);
        open(second, "key-second");
    }
    EXPECT_EQ(pages_with("key-second"), 1u);
    // A second program of the data folder that runs on keeps them too.
    auto serve = std::make_unique<desktop::StudioPages>(data);
    EXPECT_EQ(pages_with("key-tray"), 1u);
    tray.reset();
    EXPECT_EQ(pages_with("key-tray"), 1u);
    EXPECT_EQ(pages_with("key-second"), 1u);
    serve->release();
    serve->release();
    EXPECT_EQ(pages_with("key-tray"), 0u);
    EXPECT_EQ(pages_with("key-second"), 0u);
    EXPECT_FALSE(fs::exists(pages_folder(data)));
    // Another data folder's pages are its own holder's.
    EXPECT_EQ(pages_with("key-other"), 1u);
    desktop::StudioPages other_too(other_data);
    EXPECT_EQ(pages_with("key-other"), 1u);

    // Pages of a holder that was killed: the next holder that finds itself alone deletes them.
    fs::create_directories(pages_folder(data));
    ::chmod(pages_folder(data).c_str(), 0700);
    write_file(pages_folder(data) / "studio-0123456789ab.html", link_with_key("key-killed"));
    desktop::StudioPages next(data);
    EXPECT_EQ(pages_with("key-killed"), 0u);
    open(next, "key-next");
    EXPECT_EQ(pages_with("key-next"), 1u);
}

TEST(Opener, MissingOpenerFails) {
    StandIns programs;
    EXPECT_THROW(desktop::open_url("http://127.0.0.1/"), std::system_error);
}
