// The data-folder rules and the layout inside the data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "image_server/core/errors.hpp"
#include "image_server/store/paths.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// A machine of our own: its environment, executable and source tree.
struct FakeMachine {
    // The context built from this machine copies the map, so changes made to env after context()
    // is called do not reach that context; the tests call context() again after each change.
    std::map<std::string, std::string> env;
    fs::path executable;
    fs::path source_dir;

    // getenv answers only from the map and never from the real environment. An unset name gives
    // nullopt, while a name set to "" stays set to an empty text, which lets the tests tell the
    // two cases apart.
    PathContext context() const {
        PathContext c;
        // The map is captured by value, so the returned context stays usable after the FakeMachine
        // is gone.
        c.getenv = [env = env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        c.executable = executable;
        c.source_dir = source_dir;
        return c;
    }
};

// A packaged executable in `folder` of a machine whose home is `home`.
FakeMachine packaged(const fs::path& folder, const fs::path& home) {
    // Only the executable's folder is created; no executable file is written, and the source
    // folder under home never exists. A machine without a source tree counts as packaged, as
    // PackagedExecutableUsesItsWritableFolder shows.
    fs::create_directories(folder);
    FakeMachine m;
    m.env["HOME"] = home.string();
    m.executable = folder / "image-server";
    m.source_dir = home / "src" / "image-server";
    return m;
}

}  // namespace

// Paths is a plain value: each accessor joins a fixed name to root with no resolving, so a
// relative root stays relative, and two Paths with the same root compare equal.
TEST(Paths, LayoutIsDerivedFromRoot) {
    Paths p{"/srv/data"};
    EXPECT_EQ(p.config_file(), fs::path("/srv/data/config.json"));
    EXPECT_EQ(p.models(), fs::path("/srv/data/models"));
    EXPECT_EQ(p.bin(), fs::path("/srv/data/bin"));
    EXPECT_EQ(p.outputs(), fs::path("/srv/data/outputs"));
    EXPECT_EQ(p.logs(), fs::path("/srv/data/logs"));
    EXPECT_EQ(p, Paths{"/srv/data"});
    EXPECT_EQ(Paths{"rel"}.config_file(), fs::path("rel/config.json"));
}

TEST(Paths, ExplicitDataDirIsExpandedAndMadeAbsolute) {
    TempDir tmp;
    FakeMachine m = packaged(tmp / "app", tmp / "home");
    m.env["IMAGE_SERVER_HOME"] = (tmp / "from-env").string();
    auto c = m.context();

    // "~" is expanded from HOME in the context, and the space in "my data" is kept as part of the
    // name.
    EXPECT_EQ(Paths::resolve("~/my data", c).root, tmp.path() / "home" / "my data");
    EXPECT_EQ(Paths::resolve("~", c).root, tmp.path() / "home");
    // Relative to the current folder, "." and ".." removed, links resolved.
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    // The link is followed and "x/.." removed even though x and y do not exist, so resolving needs
    // only the existing part of the path.
    EXPECT_EQ(Paths::resolve((tmp / "link" / "x" / ".." / "y").string(), c).root,
              tmp.path() / "real" / "y");
    auto cwd = fs::current_path();
    // The current folder is switched so that the relative text is anchored at tmp. EXPECT does not
    // abort, so the switch back below always runs before the TempDir is removed.
    fs::current_path(tmp.path());
    EXPECT_EQ(Paths::resolve("data/./here", c).root, tmp.path() / "data" / "here");
    fs::current_path(cwd);
    // Nothing was created, and the given folder wins over IMAGE_SERVER_HOME.
    EXPECT_FALSE(fs::exists(tmp / "real" / "y"));
    EXPECT_FALSE(fs::exists(tmp / "from-env"));
    // An empty text counts as not given.
    EXPECT_EQ(Paths::resolve("", c).root, tmp.path() / "from-env");
    EXPECT_EQ(Paths::resolve(std::nullopt, c).root, tmp.path() / "from-env");
}

TEST(Paths, ImageServerHomeIsMadeAbsolute) {
    TempDir tmp;
    FakeMachine m = packaged(tmp / "app", tmp / "home");
    // A relative folder names the same place for the engine program, which runs elsewhere.
    m.env["IMAGE_SERVER_HOME"] = "relative/./folder";
    auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    // cwd is tmp here, so "relative/./folder" becomes tmp/relative/folder at resolve time, with
    // "." removed.
    EXPECT_EQ(Paths::resolve(std::nullopt, m.context()).root, tmp.path() / "relative" / "folder");
    m.env.erase("IMAGE_SERVER_HOME");
    m.env["LOCALAPPDATA"] = "local";
    // The folder at the probe's place makes the executable's folder count as unwritable, so
    // resolving falls back to LOCALAPPDATA, whose relative value "local" is also made absolute
    // against tmp.
    fs::create_directories(tmp / "app" / ".write-test" / "occupied");
    EXPECT_EQ(Paths::resolve(std::nullopt, m.context()).root,
              tmp.path() / "local" / "TessivraneImageServer");
    fs::current_path(cwd);
    // The blocker is removed so that the check below can only pass if the probe never ran.
    fs::remove_all(tmp / "app" / ".write-test");
    m.env.erase("LOCALAPPDATA");
    m.env["IMAGE_SERVER_HOME"] = "~/x";
    EXPECT_EQ(Paths::resolve(std::nullopt, m.context()).root, tmp.path() / "home" / "x");
    // Set, it suppresses the probe of the executable's folder.
    EXPECT_FALSE(fs::exists(tmp / "app" / ".write-test"));
    m.env["IMAGE_SERVER_HOME"] = "";
    // An empty IMAGE_SERVER_HOME counts as unset: the probe runs, finds the executable's folder
    // writable and takes it.
    EXPECT_EQ(Paths::resolve(std::nullopt, m.context()).root, tmp.path() / "app");
}

TEST(Paths, PackagedExecutableUsesItsWritableFolder) {
    TempDir tmp;
    FakeMachine m = packaged(tmp / "app", tmp / "home");
    EXPECT_TRUE(is_packaged(m.context()));
    EXPECT_EQ(default_data_dir(m.context()), tmp.path() / "app");
    // The probe file is removed after a successful probe.
    EXPECT_FALSE(fs::exists(tmp / "app" / ".write-test"));
}

TEST(Paths, UnwritableExecutableFolderFallsBackToTheUserFolder) {
    TempDir tmp;
    FakeMachine m = packaged(tmp / "app", tmp / "home");
    // A folder in the way of the probe file makes the probe fail even for a privileged user.
    fs::create_directories(tmp / "app" / ".write-test" / "occupied");

    m.env["LOCALAPPDATA"] = (tmp / "local").string();
    m.env["XDG_DATA_HOME"] = (tmp / "xdg").string();
    // LOCALAPPDATA is tried before XDG_DATA_HOME; an empty value counts as unset, and with neither
    // set the result is HOME/.local/share.
    EXPECT_EQ(default_data_dir(m.context()), tmp.path() / "local" / "TessivraneImageServer");
    m.env["LOCALAPPDATA"] = "";
    EXPECT_EQ(default_data_dir(m.context()), tmp.path() / "xdg" / "TessivraneImageServer");
    m.env.erase("XDG_DATA_HOME");
    EXPECT_EQ(default_data_dir(m.context()),
              tmp.path() / "home" / ".local" / "share" / "TessivraneImageServer");
    // The per-user folder is not created.
    EXPECT_FALSE(fs::exists(tmp / "home" / ".local"));
    // root ignores permission bits, so the read-only folder case is checked only for other users.
    if (geteuid() != 0) {
        fs::remove_all(tmp / "app" / ".write-test");
        // Removing the owner's write bit makes the probe fail for a real reason instead of a
        // blocking folder.
        fs::permissions(tmp / "app", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(default_data_dir(m.context()),
                  tmp.path() / "home" / ".local" / "share" / "TessivraneImageServer");
    }
}

TEST(Paths, DevelopmentRunUsesTheProjectFolder) {
    TempDir tmp;
    FakeMachine m;
    m.env["HOME"] = (tmp / "home").string();
    m.source_dir = tmp / "project";
    m.executable = tmp / "project" / "build" / "image-server";
    fs::create_directories(tmp / "project" / "build");
    // An executable inside the source folder is not packaged, but that alone does not make the
    // project folder the data folder.
    EXPECT_FALSE(is_packaged(m.context()));
    // Without the build description the project folder is not taken.
    EXPECT_EQ(default_data_dir(m.context()),
              tmp.path() / "home" / ".local" / "share" / "TessivraneImageServer");
    test_support::write_file(tmp / "project" / "CMakeLists.txt", "project(x)\n");
    // Once CMakeLists.txt exists, the project folder itself is taken, and no probe file is written
    // into build.
    EXPECT_EQ(default_data_dir(m.context()), tmp.path() / "project");
    EXPECT_FALSE(fs::exists(tmp / "project" / "build" / ".write-test"));

    // The real context knows this source tree.
    EXPECT_EQ(fs::weakly_canonical(PathContext::current().source_dir),
              fs::weakly_canonical(IMAGE_SERVER_SOURCE_DIR));
}

TEST(Paths, EnsureCreatesTheLayoutOnce) {
    TempDir tmp;
    // resolve creates nothing on disk; only ensure does.
    Paths p = Paths::resolve((tmp / "a" / "b").string());
    EXPECT_FALSE(fs::exists(tmp / "a"));
    // ensure returns the same object so calls can be chained; it creates root and the four
    // subfolders but no config file, and a second call succeeds on the existing layout.
    EXPECT_EQ(&p.ensure(), &p);
    for (const auto& folder : {p.root, p.models(), p.bin(), p.outputs(), p.logs()})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_FALSE(fs::exists(p.config_file()));
    EXPECT_NO_THROW(p.ensure());
}

TEST(Paths, EnsureStopsAtAFileInTheWay) {
    TempDir tmp;
    Paths p{tmp / "data"};
    fs::create_directories(p.root);
    // A file named like the models folder sits where that folder should be.
    test_support::write_file(p.models(), "not a folder");
    try {
        p.ensure();
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeError& e) {
        // The message names the folder and ends with the system's error text for a path part that
        // is not a folder.
        EXPECT_EQ(e.message(), "Could not create the folder " + p.models().string() + ": Not a directory");
    }
    // ensure stops at the first failure, so the folders after models are never created.
    EXPECT_FALSE(fs::exists(p.bin()));
    EXPECT_FALSE(fs::exists(p.outputs()));
    EXPECT_FALSE(fs::exists(p.logs()));
}
