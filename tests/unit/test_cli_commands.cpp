// The maintenance commands of the real `image-server` binary: setup, doctor, models, engine and
// key, on data folders of the tests' own, with a tiny catalog, a stand-in release endpoint and
// model hub, and a described machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "console_world.hpp"
#include "file_server_fixture.hpp"
#include "image_server/cli/progress.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/util/json.hpp"
#include "server_process.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using image_server::platform::CommandResult;
using test_support::ConsoleProcess;
using test_support::ConsoleWorld;
using test_support::read_file;
using test_support::TinyProfile;
using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const NO_GPU_LINES =
    "  OS     : linux (x86_64)\n"
    "  CPU    : Test CPU 8-Core\n"
    "  RAM    : 16.0 GB\n"
    "  GPU    : no NVIDIA/Apple GPU detected (Vulkan may still find AMD/Intel GPUs)\n";

std::string human_size(std::size_t bytes) { return cli::human(static_cast<double>(bytes)); }

// The progress line of an item that arrived in one piece (the output is no terminal).
std::string progress_line(const std::string& verb, const std::string& item, std::size_t bytes) {
    return "  " + verb + " " + item + ": 100.0% " + human_size(bytes) + " / " +
           human_size(bytes) + "\n";
}

std::string archive_line(const std::string& backend) {
    return progress_line("downloading", test_support::linux_archive(backend),
                         test_support::test_engine_archive().size());
}

// The progress lines of a profile's files.
std::string file_lines(const ConsoleWorld& world, const std::string& id, const std::string& verb,
                       const std::vector<std::string>& skip = {}) {
    std::string lines;
    for (const auto& file : world.profile(id).files)
        if (std::find(skip.begin(), skip.end(), file.name) == skip.end())
            lines += progress_line(verb, file.name, file.bytes.size());
    return lines;
}

Json settings_of(const ConsoleWorld& world) {
    return Json::parse(read_file(world.root() / "config.json"));
}

std::string final_lines(const ConsoleWorld& world) {
    return "\nSetup complete.\n  API key: " + settings_of(world)["api_key"].get<std::string>() +
           "\n  Start the server with: image-server   (or runserver.bat)\n";
}

::testing::AssertionResult ran(const CommandResult& result, int code) {
    if (result.returncode == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit code " << result.returncode << " (expected "
                                         << code << ")\nout:\n"
                                         << result.out << "\nerr:\n"
                                         << result.err;
}

bool model_present(const ConsoleWorld& world, const std::string& id) {
    for (const auto& file : world.profile(id).files) {
        if (!fs::exists(world.model_path(file)) || read_file(world.model_path(file)) != file.bytes)
            return false;
    }
    return true;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace

TEST(SetupCommand, InstallsTheFittingEngineAndModelAndASecondRunFindsThemInstalled) {
    ConsoleWorld world;
    world.serve_engine_archives();

    const CommandResult first = world.run({"setup"});
    ASSERT_TRUE(ran(first, 0));
    // No NVIDIA GPU: the Vulkan build, no fallback, no memory budget, the small model.
    EXPECT_EQ(first.out, std::string("Detecting hardware...\n") + NO_GPU_LINES +
                             "\nInstalling engine 'vulkan' (stable-diffusion.cpp "
                             "master-929-3f8527a)...\n" +
                             archive_line("vulkan") + "\nModel: Tiny Q4  (5.9 KB)\n" +
                             file_lines(world, "tiny-q4", "downloading") + final_lines(world));
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(fs::is_regular_file(world.root() / "bin" / "vulkan" / "sd-server"));
    EXPECT_FALSE(fs::exists(world.root() / "bin" / "cpu"));
    EXPECT_TRUE(model_present(world, "tiny-q4"));
    // What was recommended is not stored: the next start recommends afresh.
    const Json settings = settings_of(world);
    EXPECT_EQ(settings["backend"], "auto");
    EXPECT_EQ(settings["default_model"], "auto");
    EXPECT_EQ(mode_of(world.root() / "config.json"), 0600u);

    const int downloads = world.hub().download_count();
    const Json settings_before = settings_of(world);
    const CommandResult second = world.run({"setup"});
    ASSERT_TRUE(ran(second, 0));
    EXPECT_EQ(second.out, std::string("Detecting hardware...\n") + NO_GPU_LINES +
                              "\nEngine 'vulkan' already installed.\n"
                              "\nModel: Tiny Q4  (5.9 KB)\n"
                              "  already installed.\n" +
                              final_lines(world));
    EXPECT_EQ(world.hub().download_count(), downloads);
    EXPECT_EQ(settings_of(world), settings_before);
}

TEST(SetupCommand, TheCpuBuildBringsTheVulkanFallbackAndExplicitChoicesAreSaved) {
    ConsoleWorld world(test_support::tiny_catalog(), test_support::machine_with_nvidia(12.4));
    world.serve_engine_archives();

    const CommandResult chosen =
        world.run({"setup", "--backend", "cpu", "--model", "tiny-image-edit-2511-q4"});
    ASSERT_TRUE(ran(chosen, 0));
    const std::string hardware =
        "Detecting hardware...\n"
        "  OS     : linux (x86_64)\n"
        "  CPU    : Test CPU 8-Core\n"
        "  RAM    : 16.0 GB\n"
        "  GPU    : NVIDIA GeForce RTX 4070 (12.4 GB)\n";
    // The named model gets the memory line too: for the CPU build, half the RAM.
    EXPECT_EQ(chosen.out,
              hardware +
                  "\nInstalling engine 'cpu' (stable-diffusion.cpp master-929-3f8527a)...\n" +
                  archive_line("cpu") + "Installing the Vulkan engine as a fallback...\n" +
                  archive_line("vulkan") +
                  "\nModel: Tiny Edit  (4.9 KB)\n"
                  "  chosen for ~8 GB of usable GPU memory\n" +
                  file_lines(world, "tiny-image-edit-2511-q4", "downloading") +
                  final_lines(world));
    Json settings = settings_of(world);
    EXPECT_EQ(settings["backend"], "cpu");
    EXPECT_EQ(settings["default_model"], "tiny-image-edit-2511-q4");

    // Without options: the Vulkan build, installed already, and the model that fits 12 GB. The
    // file the two models share is not fetched again; the stored choices stay.
    const CommandResult recommended = world.run({"setup"});
    ASSERT_TRUE(ran(recommended, 0));
    EXPECT_EQ(recommended.out, hardware +
                                   "\nEngine 'vulkan' already installed.\n"
                                   "\nModel: Tiny Q8  (7.8 KB)\n"
                                   "  chosen for ~12 GB of usable GPU memory\n" +
                                   file_lines(world, "tiny-q8", "downloading",
                                              {"tiny-vae.safetensors"}) +
                                   final_lines(world));
    settings = settings_of(world);
    EXPECT_EQ(settings["backend"], "cpu");
    EXPECT_EQ(settings["default_model"], "tiny-image-edit-2511-q4");
}

TEST(SetupCommand, AFailedInstallEndsWithAnErrorLineAndSavesNothing) {
    ConsoleWorld world;
    world.serve_engine_archives();
    struct Case {
        std::vector<std::string> words;
        int failure_status;
        std::string error;
    };
    const Case cases[] = {
        {{"setup", "--backend", "metal"},
         0,
         "\nERROR: No 'metal' engine build for this platform. Options: vulkan, cpu\n"},
        {{"setup"}, 404, "\nERROR: HTTP status 404 for url"},
    };
    for (const auto& c : cases) {
        world.hub().set_failure_status(c.failure_status);
        const CommandResult result = world.run(c.words);
        EXPECT_TRUE(ran(result, 1)) << testing::PrintToString(c.words);
        EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
        EXPECT_EQ(result.out.find("Setup complete."), std::string::npos) << result.out;
        // The settings are as loading them made them.
        EXPECT_EQ(settings_of(world)["backend"], "auto");
        EXPECT_TRUE(engine::installed_backends(world.root() / "bin").empty());
    }
}

TEST(DoctorCommand, EmptyAndSetUpFolders) {
    ConsoleWorld world(test_support::tiny_catalog(), test_support::machine_with_nvidia(12));
    const CommandResult empty = world.run({"doctor"});
    ASSERT_TRUE(ran(empty, 0));
    test_support::expect_golden_text("doctor_empty.txt", empty.out,
                                     {{"{root}", world.root().string()}});
    EXPECT_EQ(empty.err, "");
    EXPECT_FALSE(fs::exists(world.root())) << "doctor makes no folders";

    // vulkan: a listing that gives nothing; cpu: the test engine's one device; metal: a program
    // that cannot run, whose warning reaches the error stream as its bare text.
    test_support::install_test_engine(world.root() / "bin", "vulkan",
                                      Json{{"list_devices", {{"lines", Json::array()}}}});
    test_support::install_test_engine(world.root() / "bin", "cpu");
    fs::create_directories(world.root() / "bin" / "metal");
    write_file(world.root() / "bin" / "metal" / "sd-server", "not a program");
    world.place_model("tiny-q4");
    const CommandResult set_up = world.run({"doctor"});
    ASSERT_TRUE(ran(set_up, 0));
    test_support::expect_golden_text("doctor_set_up.txt", set_up.out,
                                     {{"{root}", world.root().string()}});
    EXPECT_TRUE(set_up.err.starts_with("Could not list engine devices: ")) << set_up.err;
    EXPECT_EQ(set_up.err.find(" WARNING "), std::string::npos) << set_up.err;
}

TEST(DoctorCommand, AModelsFolderThatCannotBeReadIsShownAsUnknownAndStillEndsWith0) {
    ConsoleWorld world;
    fs::create_directories(world.root());
    // A link to itself: every look inside fails (too many levels of links), even for root.
    fs::create_directory_symlink("models", world.root() / "models");
    const CommandResult result = world.run({"doctor"});
    ASSERT_TRUE(ran(result, 0));
    EXPECT_NE(result.out.find("\nModels\n"
                              "  tiny-q4              ?                    Tiny Q4\n"
                              "  tiny-q8              ?                    Tiny Q8\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(result.out.ends_with("\nData dir: " + world.root().string() + "\n")) << result.out;
    // The reason once, as a warning's bare text.
    EXPECT_TRUE(result.err.starts_with("Could not read the models folder: ")) << result.err;
    EXPECT_EQ(result.err.find("Could not read", 1), std::string::npos) << result.err;
}

TEST(ModelsCommand, ListShowsTheCatalogWithWhatIsInstalled) {
    ConsoleWorld world;
    const std::string folder_line = "\nModels folder: " + (world.root() / "models").string() + "\n";
    const CommandResult empty = world.run({"models", "list"});
    ASSERT_TRUE(ran(empty, 0));
    EXPECT_EQ(empty.out,
              "[ -- ]      tiny-q4                 5.9 KB  Tiny Q4\n"
              "            Small test model.\n"
              "[ -- ]      tiny-q8                 7.8 KB  Tiny Q8\n"
              "            Larger test model.\n"
              "[ -- ]      tiny-image-edit-2511-q4    4.9 KB  Tiny Edit\n"
              "            Editing test model.\n" +
                  folder_line);

    world.place_model("tiny-q8");
    const CommandResult one = world.run({"models", "list"});
    ASSERT_TRUE(ran(one, 0));
    EXPECT_NE(one.out.find("[installed] tiny-q8                 7.8 KB  Tiny Q8\n"),
              std::string::npos)
        << one.out;
    EXPECT_NE(one.out.find("[ -- ]      tiny-q4 "), std::string::npos) << one.out;
}

TEST(ModelsCommand, DownloadResolvesItsTargetsFirst) {
    ConsoleWorld world(test_support::tiny_catalog(), test_support::machine_with_nvidia(12));
    // An unknown id downloads nothing.
    const CommandResult unknown = world.run({"models", "download", "nope"});
    EXPECT_TRUE(ran(unknown, 1));
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err,
              "\nERROR: Unknown model 'nope'. Known models: tiny-q4, tiny-q8, "
              "tiny-image-edit-2511-q4\n");
    EXPECT_EQ(world.hub().download_count(), 0);

    // No id and no engine build: the model for the build that would be installed (Vulkan on
    // the 12 GB GPU).
    const CommandResult for_vulkan = world.run({"models", "download"});
    ASSERT_TRUE(ran(for_vulkan, 0));
    EXPECT_EQ(for_vulkan.out, "Downloading Tiny Q8 (7.8 KB)\n" +
                                  file_lines(world, "tiny-q8", "downloading") + "  done.\n");
    EXPECT_TRUE(model_present(world, "tiny-q8"));

    // With a build installed, the build is chosen among the installed ones: the processor's
    // budget is half the RAM. Announced with its whole size; present files are not fetched.
    test_support::install_test_engine(world.root() / "bin", "cpu");
    const CommandResult for_cpu = world.run({"models", "download", "recommended"});
    ASSERT_TRUE(ran(for_cpu, 0));
    EXPECT_EQ(for_cpu.out, "Downloading Tiny Q4 (5.9 KB)\n" +
                               progress_line("downloading", "tiny-q4.gguf", 3000) + "  done.\n");

    const CommandResult all = world.run({"models", "download", "all"});
    ASSERT_TRUE(ran(all, 0));
    EXPECT_EQ(all.out, "Downloading Tiny Q4 (5.9 KB)\n  done.\n"
                       "Downloading Tiny Q8 (7.8 KB)\n  done.\n"
                       "Downloading Tiny Edit (4.9 KB)\n" +
                           progress_line("downloading", "tiny-edit.gguf", 4000) + "  done.\n");
    EXPECT_EQ(world.hub().download_count(), 5);
}

TEST(ModelsCommand, VerifyReportsEveryProblemAndStopsAtTheFirstFailedProfile) {
    ConsoleWorld world;
    // Sparse files of the catalog sizes: present, but not the catalog's content.
    fs::create_directories(world.root() / "models");
    for (const auto& file : world.profile("tiny-q4").files) {
        write_file(world.model_path(file), "");
        fs::resize_file(world.model_path(file), file.bytes.size());
    }
    const CommandResult sparse = world.run({"models", "verify", "tiny-q4"});
    EXPECT_TRUE(ran(sparse, 1));
    std::string expected = "Verifying Tiny Q4\n" + file_lines(world, "tiny-q4", "hashing");
    for (const auto& file : world.profile("tiny-q4").files)
        expected += "  PROBLEM: " + file.name + ": checksum mismatch (corrupted or different file)\n";
    EXPECT_EQ(sparse.out, expected + "  FAILED\n");

    // All: the good profile passes, the next one (not downloaded) fails, the last is not
    // looked at.
    world.place_model("tiny-q4");
    const CommandResult all = world.run({"models", "verify", "all"});
    EXPECT_TRUE(ran(all, 1));
    EXPECT_EQ(all.out, "Verifying Tiny Q4\n" + file_lines(world, "tiny-q4", "hashing") +
                           "  OK\n"
                           "Verifying Tiny Q8\n" +
                           file_lines(world, "tiny-q8", "hashing", {"tiny-q8.gguf"}) +
                           "  PROBLEM: tiny-q8.gguf: missing\n"
                           "  FAILED\n");
}

TEST(ModelsCommand, ImportCopiesOrMovesWhatTheFolderHolds) {
    ConsoleWorld world;
    const fs::path source = world.root().parent_path() / "offline";
    fs::create_directories(source / "nested");
    for (const std::string& folder : {std::string("empty"), std::string("missing")}) {
        if (folder == "empty") fs::create_directories(source.parent_path() / folder);
        const fs::path from = source.parent_path() / folder;
        const CommandResult none = world.run({"models", "import", from.string(), "tiny-q4"});
        EXPECT_TRUE(ran(none, 1));
        EXPECT_EQ(none.out, "Importing Tiny Q4 from " + from.string() +
                                "\n  Not found in source: tiny-q4.gguf, tiny-llm.gguf, "
                                "tiny-vae.safetensors\n");
    }

    // Found anywhere below the folder; moved, not copied.
    const auto& files = world.profile("tiny-q4").files;
    for (const auto& file : files) write_file(source / "nested" / file.name, file.bytes);
    const CommandResult moved =
        world.run({"models", "import", "--move", source.string(), "tiny-q4"});
    ASSERT_TRUE(ran(moved, 0));
    EXPECT_EQ(moved.out, "Importing Tiny Q4 from " + source.string() + "\n" +
                             file_lines(world, "tiny-q4", "verifying") + "  done.\n");
    EXPECT_TRUE(model_present(world, "tiny-q4"));
    for (const auto& file : files) EXPECT_FALSE(fs::exists(source / "nested" / file.name));

    // A profile that is present needs nothing from the folder.
    const CommandResult again = world.run({"models", "import", source.string(), "tiny-q4"});
    ASSERT_TRUE(ran(again, 0));
    EXPECT_EQ(again.out, "Importing Tiny Q4 from " + source.string() + "\n  done.\n");
}

namespace {

// A small tmpfs mounted for the life of the object; `mounted()` is false where mounting is not
// allowed.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

}  // namespace

TEST(ModelsCommand, ImportMoveOntoAFullDiskKeepsTheSourceAndLeavesNoPartialFile) {
    const TinyProfile pair{"pair",
                           "Pair",
                           "Two files.",
                           {{"diffusion", "small.gguf", test_support::test_content(10000, 21)},
                            {"vae", "big.gguf", test_support::test_content(300000, 22)}}};
    ConsoleWorld world({pair});
    SmallDisk disk(world.root() / "models", "64k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const fs::path source = world.root().parent_path() / "offline";
    fs::create_directories(source);
    for (const auto& file : pair.files) write_file(source / file.name, file.bytes);

    const CommandResult full = world.run({"models", "import", "--move", source.string(), "pair"});
    EXPECT_TRUE(ran(full, 1));
    EXPECT_TRUE(full.err.starts_with("\nERROR: ")) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    // The file that fitted was moved; the one that did not is whole in the source and nowhere
    // in part on the disk.
    EXPECT_EQ(read_file(world.model_path(pair.files[0])), pair.files[0].bytes);
    EXPECT_FALSE(fs::exists(source / "small.gguf"));
    EXPECT_EQ(read_file(source / "big.gguf"), pair.files[1].bytes);
    for (const auto& entry : fs::directory_iterator(world.root() / "models"))
        EXPECT_TRUE(entry.path().filename() == "small.gguf" ||
                    entry.path().extension() == ".lock")
            << entry.path();
}

TEST(ModelsCommand, CtrlCDuringADownloadEndsWith130AndTheNextDownloadResumes) {
    const TinyProfile big{"big", "Big", "One large file.",
                          {{"diffusion", "big.gguf", test_support::test_content(6 << 20, 23)}}};
    ConsoleWorld world({big});
    world.hub().set_pace(128 * 1024, 50ms);
    const fs::path part = world.root() / "models" / "big.gguf.part";
    {
        ConsoleProcess download(world.argv({"models", "download", "big"}));
        ASSERT_TRUE(download.wait_for_output([](const std::string& out) {
            return out.find("  downloading big.gguf: ") != std::string::npos;
        }));
        download.signal(SIGINT);
        EXPECT_EQ(download.wait(), 130) << download.err();
        EXPECT_TRUE(download.out().ends_with("\nInterrupted.\n")) << download.out();
    }
    ASSERT_TRUE(fs::exists(part));
    const auto kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.files[0].bytes.size());

    world.hub().set_pace(1 << 20, 0ms);
    const CommandResult resumed = world.run({"models", "download", "big"});
    ASSERT_TRUE(ran(resumed, 0));
    EXPECT_EQ(world.hub().ranges().back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(model_present(world, "big"));
    EXPECT_FALSE(fs::exists(part));
}

namespace {

// A file that not even root may replace (the immutable attribute), for a final rename that the
// system refuses with a permission error, as a virus scanner's open handle does on Windows.
class ImmutableFile {
public:
    explicit ImmutableFile(fs::path path) : path_(std::move(path)) { set(true); }
    ~ImmutableFile() { set(false); }
    bool held() const { return held_; }

private:
    void set(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            held_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
        }
        ::close(fd);
    }
    fs::path path_;
    bool held_ = false;
};

bool lock_file_left(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".lock") return true;
    return false;
}

}  // namespace

// Ctrl+C is answered at once whatever the command waits for: the pause before a download's next
// attempt, a download from a server that accepted the request and sends nothing, an engine
// build's device listing, the retries of a finished file's final rename. The command ends with
// 130 and "Interrupted." after what it had printed, reports nothing more of its work and leaves
// no lock file behind.
TEST(ConsoleCommands, CtrlCEndsEveryWaitAtOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> words;
        // Readies the world; gives whatever must outlive the run.
        std::function<std::shared_ptr<void>(ConsoleWorld&)> prepare;
        // The command sits in its wait once it has printed this, its error stream holds the
        // mark and, for a download, the hub has had its request.
        std::string printed;
        std::string err_mark;
        bool download_requested = false;
    };
    // The first pause lasts longer than the test waits for the command's end: a pause that
    // does not watch for Ctrl+C fails the test instead of ending early enough for it.
    const auto refused_downloads = [](ConsoleWorld& world) -> std::shared_ptr<void> {
        world.hub().set_failure_status(503);
        world.set_retry_pause_base(30);
        return nullptr;
    };
    const auto silent_hub = [](ConsoleWorld& world) -> std::shared_ptr<void> {
        world.hub().set_silent();
        return nullptr;
    };
    const std::string downloading = "Downloading Tiny Q4 (5.9 KB)\n";
    const Case cases[] = {
        {"models download in a retry pause", {"models", "download", "tiny-q4"}, refused_downloads,
         downloading, "; retrying in 60s"},
        {"setup in a retry pause",
         {"setup"},
         [&](ConsoleWorld& world) {
             test_support::install_test_engine(world.root() / "bin", "vulkan");
             return refused_downloads(world);
         },
         std::string("Detecting hardware...\n") + NO_GPU_LINES +
             "\nEngine 'vulkan' already installed.\n\nModel: Tiny Q4  (5.9 KB)\n",
         "; retrying in 60s"},
        // Without a watch of its own, the transfer waits for the read time-out (120 s).
        {"models download from a hub that sends nothing",
         {"models", "download", "tiny-q4"},
         silent_hub,
         downloading,
         "",
         true},
        {"setup from a hub that sends nothing",
         {"setup"},
         [&](ConsoleWorld& world) {
             test_support::install_test_engine(world.root() / "bin", "vulkan");
             return silent_hub(world);
         },
         std::string("Detecting hardware...\n") + NO_GPU_LINES +
             "\nEngine 'vulkan' already installed.\n\nModel: Tiny Q4  (5.9 KB)\n",
         "",
         true},
        {"engine install from a server that sends nothing",
         {"engine", "install", "cpu"},
         [&](ConsoleWorld& world) {
             world.serve_engine_archives();
             return silent_hub(world);
         },
         "Installing engine 'cpu'...\n",
         "",
         true},
        {"doctor while a device listing hangs",
         {"doctor"},
         [](ConsoleWorld& world) -> std::shared_ptr<void> {
             test_support::install_test_engine(world.root() / "bin", "cpu",
                                               Json{{"list_devices", {{"hang", true}}}});
             return nullptr;
         },
         std::string("Hardware\n") + NO_GPU_LINES + "\nEngines\n", ""},
        {"the retries of a downloaded file's final rename",
         {"models", "download", "tiny-q4"},
         [](ConsoleWorld& world) -> std::shared_ptr<void> {
             const fs::path dest = world.model_path(world.profile("tiny-q4").files[0]);
             fs::create_directories(dest.parent_path());
             write_file(dest, "an older file of another size");
             return std::make_shared<ImmutableFile>(dest);
         },
         downloading + progress_line("downloading", "tiny-q4.gguf", 3000), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleWorld world;
        const std::shared_ptr<void> kept = c.prepare(world);
        // (The last case: the others have run.)
        if (auto* immutable = static_cast<ImmutableFile*>(kept.get()); immutable && !immutable->held())
            GTEST_SKIP() << "the immutable attribute cannot be set here";
        ConsoleProcess command(world.argv(c.words));
        std::string out_seen, err_seen;
        ASSERT_TRUE(command.wait_for_output([&](const std::string& out) {
            out_seen = out;
            return out == c.printed;
        })) << out_seen;
        ASSERT_TRUE(command.wait_for_error([&](const std::string& err) {
            err_seen = err;
            return err.find(c.err_mark) != std::string::npos;
        })) << err_seen;
        if (c.download_requested) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (world.hub().download_count() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(world.hub().download_count(), 1);
        }
        const auto pressed = std::chrono::steady_clock::now();
        command.signal(SIGINT);
        EXPECT_EQ(command.wait(), 130) << command.err();
        // The wait ends at once (the faults waited 10 s to 95 s, or the whole 60 s retry pause);
        // the margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
        EXPECT_EQ(command.out(), c.printed + "\nInterrupted.\n");
        EXPECT_EQ(command.err().find("ERROR"), std::string::npos) << command.err();
        EXPECT_FALSE(lock_file_left(world.root() / "models"));
    }
}

TEST(EngineCommand, ListsAndInstallsTheBuildsOfThisPlatform) {
    ConsoleWorld world;
    world.serve_engine_archives();
    const std::string header = "Engine release: master-929-3f8527a\n";
    const CommandResult none = world.run({"engine", "list"});
    ASSERT_TRUE(ran(none, 0));
    EXPECT_EQ(none.out, header + "  vulkan  -\n  cpu     -\n");

    const CommandResult cpu = world.run({"engine", "install", "cpu"});
    ASSERT_TRUE(ran(cpu, 0));
    EXPECT_EQ(cpu.out, "Installing engine 'cpu'...\n" + archive_line("cpu") + "  installed: " +
                           (world.root() / "bin" / "cpu" / "sd-server").string() + "\n");
    // No build named: the one recommended for the machine. An installed build is installed
    // again.
    for (int round = 0; round < 2; ++round) {
        const CommandResult recommended = world.run({"engine", "install"});
        ASSERT_TRUE(ran(recommended, 0));
        EXPECT_TRUE(recommended.out.starts_with("Installing engine 'vulkan'...\n"))
            << recommended.out;
    }
    // Installed builds that this platform does not offer are not listed.
    test_support::install_test_engine(world.root() / "bin", "metal");
    const CommandResult both = world.run({"engine", "list"});
    ASSERT_TRUE(ran(both, 0));
    EXPECT_EQ(both.out, header + "  vulkan  installed\n  cpu     installed\n");

    const CommandResult metal = world.run({"engine", "install", "metal"});
    EXPECT_TRUE(ran(metal, 1));
    EXPECT_EQ(metal.err, "\nERROR: No 'metal' engine build for this platform. Options: vulkan, cpu\n");
    world.hub().set_failure_status(404);
    const CommandResult refused = world.run({"engine", "install", "cpu"});
    EXPECT_TRUE(ran(refused, 1));
    EXPECT_TRUE(refused.err.starts_with("\nERROR: HTTP status 404 for url")) << refused.err;
    EXPECT_TRUE(fs::is_regular_file(world.root() / "bin" / "cpu" / "sd-server"));
}

TEST(KeyCommand, ShowsAndRotatesTheKeyInAnOwnerOnlySettingsFile) {
    ConsoleWorld world;
    // No settings file: made with a new key, which is the whole output.
    const CommandResult made = world.run({"key"});
    ASSERT_TRUE(ran(made, 0));
    const std::string first = settings_of(world)["api_key"];
    EXPECT_EQ(made.out, first + "\n");
    EXPECT_EQ(first.size(), 47u);
    EXPECT_EQ(mode_of(world.root() / "config.json"), 0600u);

    Json settings = settings_of(world);
    settings["port"] = 9900;
    write_file(world.root() / "config.json", settings.dump(2));
    ::chmod((world.root() / "config.json").c_str(), 0600);
    const CommandResult rotated = world.run({"key", "rotate"});
    ASSERT_TRUE(ran(rotated, 0));
    const Json after = settings_of(world);
    const std::string second = after["api_key"];
    EXPECT_NE(second, first);
    EXPECT_EQ(rotated.out,
              "New API key generated. Update it in Tessivrane and restart the server.\n" + second +
                  "\n");
    EXPECT_EQ(after["port"], 9900);
    EXPECT_EQ(mode_of(world.root() / "config.json"), 0600u);
    EXPECT_EQ(world.run({"key", "show"}).out, second + "\n");

    // A settings file that other users can read (copied under a lax umask, say) is made the
    // owner's alone again, with one warning line.
    ::chmod((world.root() / "config.json").c_str(), 0644);
    const CommandResult mended = world.run({"key", "show"});
    ASSERT_TRUE(ran(mended, 0));
    EXPECT_EQ(mended.out, second + "\n");
    EXPECT_EQ(mended.err, (world.root() / "config.json").string() +
                              " was open to other users (mode 0644) and holds the API key; its "
                              "mode is now 0600\n");
    EXPECT_EQ(mode_of(world.root() / "config.json"), 0600u);

    write_file(world.root() / "config.json", R"({"port": "high"})");
    const CommandResult invalid = world.run({"key", "rotate"});
    EXPECT_TRUE(ran(invalid, 1));
    EXPECT_EQ(invalid.out, "");
    EXPECT_TRUE(invalid.err.starts_with("Invalid config file " +
                                        (world.root() / "config.json").string()))
        << invalid.err;
}

TEST(KeyCommand, ARunningServerKeepsItsKeyUntilItIsRestarted) {
    test_support::DataFolder folder;
    folder.write_settings();
    const std::string old_key = test_support::DataFolder::KEY;
    std::string new_key;
    {
        test_support::ServerProcess server(folder);
        const CommandResult rotated = image_server::platform::run_command(
            {IMAGE_SERVER_BINARY, "--data-dir", folder.root().string(), "key", "rotate"},
            Seconds(120));
        ASSERT_TRUE(ran(rotated, 0));
        new_key = Json::parse(read_file(folder.config_file()))["api_key"];
        ASSERT_NE(new_key, old_key);
        EXPECT_EQ(server.request("GET", "/v1/health", "", {}, old_key).status, 200);
        EXPECT_EQ(server.request("GET", "/v1/health", "", {}, new_key).status, 401);
    }
    test_support::ServerProcess restarted(folder);
    EXPECT_EQ(restarted.request("GET", "/v1/health", "", {}, old_key).status, 401);
    EXPECT_EQ(restarted.request("GET", "/v1/health", "", {}, new_key).status, 200);
}
