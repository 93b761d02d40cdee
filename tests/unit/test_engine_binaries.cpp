// Engine builds: the archive table, installed and installable builds, the device listing, and
// the checked install against a local release server with ZIP archives made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "image_server/core/errors.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/json.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"
#include "test_http_server.hpp"
#include "test_zip.hpp"

namespace fs = std::filesystem;
using image_server::Json;
using image_server::RuntimeError;
using namespace image_server::engine;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::TempDir;
using test_support::ZipEntry;

namespace {

// These are the exact archive names the asset table lists; the tests serve and look for them under
// these names.
const std::string LINUX_CPU = "sd-master-3f8527a-bin-Linux-Ubuntu-24.04-x86_64.zip";
const std::string WIN_CUDA = "sd-master-3f8527a-bin-win-cuda12-x64.zip";
const std::string WIN_CUDART = "cudart-sd-bin-win-cu12-x64.zip";

// A program that runs anywhere a shell does and reports one device, so an installed build can
// be shown to run.
std::string device_script(const std::string& description) {
    // Prints one line of the form "CPU<TAB>description", which list_devices splits into an id and
    // a name.
    return "#!/bin/sh\nprintf 'CPU\\t" + description + "\\n'\n";
}

// Only the platform is set; every other field keeps its default.
EngineBuilds platform_builds(const std::string& platform) {
    EngineBuilds b;
    b.platform = platform;
    return b;
}

}  // namespace

TEST(EngineBuildTable, RowsPerPlatform) {
    // Backends come out in the order of the table rows for each platform; a platform with no rows
    // gets an empty list.
    EXPECT_EQ(installable_backends(platform_builds("win32")), (std::vector<std::string>{"cuda", "vulkan", "cpu"}));
    EXPECT_EQ(installable_backends(platform_builds("linux")), (std::vector<std::string>{"vulkan", "cpu"}));
    EXPECT_EQ(installable_backends(platform_builds("darwin")), (std::vector<std::string>{"metal"}));
    // The default builds must match the linux rows, so this suite expects linux as the default
    // platform.
    EXPECT_EQ(installable_backends(), installable_backends(platform_builds("linux")));
    EXPECT_TRUE(installable_backends(platform_builds("sunos")).empty());

    const auto& rows = engine_assets();
    // Row 0 needs two archives, with the runtime archive second. Row 2 is not checked here.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].archives, (std::vector<std::string>{WIN_CUDA, WIN_CUDART}));
    EXPECT_EQ(rows[1].archives, (std::vector<std::string>{"sd-master-3f8527a-bin-win-vulkan-x64.zip"}));
    EXPECT_EQ(rows[3].archives, (std::vector<std::string>{"sd-master-3f8527a-bin-Darwin-macOS-26.6.2-arm64.zip"}));
    EXPECT_EQ(rows[4].archives, (std::vector<std::string>{"sd-master-3f8527a-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip"}));
    EXPECT_EQ(rows[5].archives, (std::vector<std::string>{LINUX_CPU}));
}

TEST(EngineBuildTable, ServerProgramPathPerPlatform) {
    // The program path is bin/<backend>/sd-server, gaining .exe only when the platform is win32;
    // the default platform adds no suffix.
    EXPECT_EQ(server_binary("/data/bin", "cpu"), fs::path("/data/bin/cpu/sd-server"));
    EXPECT_EQ(server_binary("/data/bin", "cuda", platform_builds("win32")), fs::path("/data/bin/cuda/sd-server.exe"));
    EXPECT_EQ(server_binary("/data/bin", "metal", platform_builds("darwin")), fs::path("/data/bin/metal/sd-server"));
}

TEST(EngineBuildTable, InstalledBackendsGoByTheProgramFile) {
    TempDir dir;
    fs::path bin = dir / "bin";
    // A missing bin folder yields an empty list rather than an error.
    EXPECT_TRUE(installed_backends(bin).empty());  // no engine-builds folder at all
    for (const char* backend : {"cpu", "metal", "cuda"}) {
        fs::create_directories(bin / backend);
        test_support::write_file(bin / backend / "sd-server", "x");
    }
    // A directory that merely carries the program's name must not count as an installed build.
    fs::create_directories(bin / "vulkan" / "sd-server");  // a folder by the program's name
    // This folder holds a real program file, but its name is not a known backend, so it must be
    // ignored.
    fs::create_directories(bin / "other");
    test_support::write_file(bin / "other" / "sd-server", "x");
    // ALL_BACKENDS order; "metal" counts although no row installs it here; unknown names do not.
    EXPECT_EQ(installed_backends(bin), (std::vector<std::string>{"cuda", "metal", "cpu"}));
    // On Windows the program is "sd-server.exe", which none of these folders holds.
    EXPECT_TRUE(installed_backends(bin, platform_builds("win32")).empty());
}

TEST(EngineBuildTable, FlattenMovesOneLevelOfASingleFolder) {
    TempDir dir;
    // One folder: its entries move up, including one named like the folder itself.
    fs::path one = dir / "one";
    // one/pkg/pkg checks that a child sharing its parent's name can move up without clashing with
    // the folder being removed.
    fs::create_directories(one / "pkg" / "pkg");
    fs::create_directories(one / "pkg" / "deep" / "deeper");
    test_support::write_file(one / "pkg" / "sd-server", "p");
    test_support::write_file(one / "pkg" / "pkg" / "inner", "i");
    flatten(one);
    EXPECT_EQ(test_support::read_file(one / "sd-server"), "p");
    EXPECT_EQ(test_support::read_file(one / "pkg" / "inner"), "i");
    EXPECT_TRUE(fs::is_directory(one / "deep" / "deeper"));  // one level only
    // Exactly three entries remain after flattening: sd-server, pkg and deep.
    EXPECT_EQ(std::distance(fs::directory_iterator(one), fs::directory_iterator()), 3);

    // A single file, several entries, or a single link to a folder: nothing changes.
    fs::path file_only = dir / "file_only";
    fs::create_directories(file_only);
    test_support::write_file(file_only / "sd-server", "f");
    flatten(file_only);
    EXPECT_TRUE(fs::is_regular_file(file_only / "sd-server"));

    fs::path several = dir / "several";
    fs::create_directories(several / "a");
    test_support::write_file(several / "b", "b");
    flatten(several);
    EXPECT_TRUE(fs::is_directory(several / "a"));

    fs::path linked = dir / "linked";
    fs::create_directories(linked);
    fs::create_directories(dir / "elsewhere");
    test_support::write_file(dir / "elsewhere" / "keep", "k");
    // The link must not be followed. Otherwise flattening would move entries out of elsewhere.
    fs::create_directory_symlink(dir / "elsewhere", linked / "link");
    flatten(linked);
    EXPECT_TRUE(fs::is_symlink(linked / "link"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
}

// --- Install against a local release server ---------------------------------------------------

class EngineInstall : public ::testing::Test {
protected:
    // Both release URLs point at the local server, and plain http is allowed. A 1024-byte chunk
    // size yields several progress reports even for small archives. temp_root confines downloads
    // to tmp, so leftovers can be counted afterwards.
    void SetUp() override {
        fs::create_directories(tmp);
        builds.download_base = server.base_url() + "/download/";
        builds.release_api_base = server.base_url() + "/api/";
        builds.client.allowed_schemes = {"http"};
        builds.client.chunk_size = 1024;
        builds.temp_root = tmp;
    }

    // Serves `bytes` as the archive `name` and publishes its digest.
    void serve(const std::string& name, const std::string& bytes) {
        // handle reads these maps on the server's thread, so every write takes the same mutex.
        std::lock_guard lock(mutex);
        archives[name] = bytes;
        // The digest is published as "sha256:" followed by hex, next to the asset name in the
        // release metadata.
        digests[name] = Json("sha256:" + image_server::util::sha256_hex(bytes));
    }

    void handle(const HttpRequest& req, HttpConnection& conn) {
        std::lock_guard lock(mutex);
        // The release metadata lists the name and digest of every served archive. Any
        // metadata_status other than 200 makes the digest lookup fail.
        if (req.target == "/api/master-929-3f8527a") {
            if (metadata_status != 200) return conn.respond(metadata_status, "{}", "application/json");
            Json assets = Json::array();
            for (const auto& [name, digest] : digests) assets.push_back(Json{{"name", name}, {"digest", digest}});
            return conn.respond_json(200, Json{{"tag_name", "master-929-3f8527a"}, {"assets", assets}}.dump());
        }
        const std::string prefix = "/download/master-929-3f8527a/";
        // The archive name is everything after the prefix. min keeps substr in range for targets
        // shorter than the prefix, which the prefix check below then rejects.
        auto it = archives.find(req.target.substr(std::min(prefix.size(), req.target.size())));
        if (req.target.rfind(prefix, 0) != 0 || it == archives.end()) return conn.respond(404, "missing");
        // With send_length the body goes out in a single response. Otherwise it is streamed after
        // the headers and the connection is closed, so the client finds the end by the close.
        if (send_length) return conn.respond(200, it->second, "application/zip");
        conn.send_head(200, {{"Content-Type", "application/zip"}, {"Connection", "close"}});
        conn.send(it->second);
        conn.close_after();
    }

    // Returns the file names of downloaded archives in request order; metadata requests are left
    // out.
    std::vector<std::string> archive_requests() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.target.rfind("/download/", 0) == 0) out.push_back(fs::path(r.target).filename().string());
        return out;
    }

    // A working Linux CPU build whose program reports `description`.
    fs::path install_working_build(const std::string& description) {
        serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("sd-server", device_script(description), 0755)}));
        // Installs with no progress callback.
        return install(bin, "cpu", {}, builds);
    }

    void expect_old_build_runs() {
        // If the old build still answers, the failed install left bin/cpu alone.
        EXPECT_EQ(list_devices(server_binary(bin, "cpu")),
                  (std::vector<std::pair<std::string, std::string>>{{"CPU", "old build"}}));
    }

    void expect_no_temporary_folder() {
        // tmp must be empty after every install, whether it succeeded or failed.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 0)
            << "the temporary download folder was left behind";
    }

    TempDir dir;
    // bin sits under data, so its parent can be checked for files that escaped.
    fs::path bin = dir / "data" / "bin";
    fs::path tmp = dir / "tmp";
    std::mutex mutex;
    std::map<std::string, std::string> archives;
    std::map<std::string, Json> digests;
    bool send_length = true;
    int metadata_status = 200;
    // The server is declared after the maps, mutex and flags its handler uses. Members are
    // constructed in declaration order and destroyed in reverse, so these exist for the server's
    // whole life.
    test_support::TestHttpServer server{[this](const HttpRequest& r, HttpConnection& c) { handle(r, c); }};
    EngineBuilds builds;
};

TEST_F(EngineInstall, BuildIsUnpackedFlattenedAndRuns) {
    // Everything sits inside one sd-linux folder, which flattening removes. The 5000 random bytes
    // do not compress, so the archive spans at least five 1024-byte chunks.
    serve(LINUX_CPU, test_support::make_zip({
                         ZipEntry::folder("sd-linux/"),
                         ZipEntry::file("sd-linux/sd-server", device_script("installed build"), 0755),
                         ZipEntry::file("sd-linux/libsd.so.1", image_server::util::secure_random_bytes(5000)),
                         ZipEntry::symlink("sd-linux/libsd.so", "libsd.so.1"),
                     }));
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports;
    // The callback receives the asset name, the bytes done so far and the total.
    fs::path program = install(bin, "cpu", [&](const std::string& a, std::uint64_t d, std::uint64_t t) {
        reports.emplace_back(a, d, t);
    }, builds);

    EXPECT_EQ(program, bin / "cpu" / "sd-server");
    auto perms = fs::status(program).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    // The link is kept as a relative symlink, not replaced by a copy of its target.
    EXPECT_EQ(fs::read_symlink(bin / "cpu" / "libsd.so"), fs::path("libsd.so.1"));
    EXPECT_EQ(list_devices(program), (std::vector<std::pair<std::string, std::string>>{{"CPU", "installed build"}}));
    EXPECT_EQ(installed_backends(bin), std::vector<std::string>{"cpu"});
    // Staging happens in .cpu.staging beside the build, and that folder is gone after a successful
    // install.
    EXPECT_FALSE(fs::exists(bin / ".cpu.staging"));

    ASSERT_GE(reports.size(), 5u);  // one report per 1024-byte chunk
    const std::uint64_t size = archives[LINUX_CPU].size();
    std::uint64_t last = 0;
    // done must rise strictly on each report, and total must equal the archive size each time. The
    // final done must reach that size.
    for (const auto& [asset, done, total] : reports) {
        EXPECT_EQ(asset, LINUX_CPU);
        EXPECT_GT(done, last);
        EXPECT_EQ(total, size);
        last = done;
    }
    EXPECT_EQ(last, size);
    expect_no_temporary_folder();
}

TEST_F(EngineInstall, TwoArchivesAreUnpackedInTableOrderIntoOneBuild) {
    builds.platform = "win32";
    send_length = false;  // no Content-Length: every report says total 0
    serve(WIN_CUDA, test_support::make_zip({ZipEntry::file("sd-server.exe", "program"),
                                            ZipEntry::file("ggml.dll", "first")}));
    serve(WIN_CUDART, test_support::make_zip({ZipEntry::file("ggml.dll", "second"),
                                              ZipEntry::file("cudart64_12.dll", "runtime")}));
    std::vector<std::string> order;
    fs::path program = install(bin, "cuda", [&](const std::string& a, std::uint64_t, std::uint64_t total) {
        EXPECT_EQ(total, 0u);
        // Each asset is recorded at its first report only, which gives the order of the downloads.
        if (order.empty() || order.back() != a) order.push_back(a);
    }, builds);

    EXPECT_EQ(program, bin / "cuda" / "sd-server.exe");
    EXPECT_EQ(order, (std::vector<std::string>{WIN_CUDA, WIN_CUDART}));
    EXPECT_EQ(archive_requests(), (std::vector<std::string>{WIN_CUDA, WIN_CUDART}));
    EXPECT_EQ(test_support::read_file(bin / "cuda" / "ggml.dll"), "second");  // the later archive wins
    EXPECT_EQ(test_support::read_file(bin / "cuda" / "cudart64_12.dll"), "runtime");
    expect_no_temporary_folder();
}

TEST_F(EngineInstall, ReinstallReplacesTheWholeBuild) {
    install_working_build("old build");
    test_support::write_file(bin / "cpu" / "stale.txt", "left from the old build");
    serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("sd-server", device_script("new build"), 0755)}));
    // The old folder is replaced as a whole, not merged, so files from the previous build
    // disappear.
    install(bin, "cpu", {}, builds);
    EXPECT_FALSE(fs::exists(bin / "cpu" / "stale.txt"));
    EXPECT_EQ(list_devices(server_binary(bin, "cpu")).at(0).second, "new build");
    // No .cpu.old folder may remain beside the new build.
    EXPECT_FALSE(fs::exists(bin / ".cpu.old"));
    expect_no_temporary_folder();
}

TEST_F(EngineInstall, UnknownBackendTouchesNothing) {
    try {
        // Linux has no metal row. The message lists that platform's options in row order.
        install(bin, "metal", {}, builds);
        FAIL() << "metal has no Linux build";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No 'metal' engine build for this platform. Options: vulkan, cpu");
    }
    builds.platform = "win32";
    // Rethrowing inside EXPECT_THROW checks both the message and the exception type.
    EXPECT_THROW(
        {
            try {
                install(bin, "rocm", {}, builds);
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "No 'rocm' engine build for this platform. Options: cuda, vulkan, cpu");
                throw;
            }
        },
        RuntimeError);
    // Neither the folder nor any request exists, so the backend check runs before any download or
    // file work.
    EXPECT_FALSE(fs::exists(bin));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(EngineInstall, DigestMismatchInstallsNothing) {
    install_working_build("old build");
    serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("sd-server", device_script("tampered"), 0755)}));
    {
        std::lock_guard lock(mutex);
        // The published digest is replaced so it no longer matches the archive served above.
        digests[LINUX_CPU] = Json("sha256:" + std::string(64, '0'));
    }
    try {
        install(bin, "cpu", {}, builds);
        FAIL() << "a tampered archive was installed";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("does not match the SHA-256 digest"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(LINUX_CPU), std::string::npos) << e.what();
    }
    expect_old_build_runs();
    // The staging folder exists but is empty, because the digest check fails before anything is
    // unpacked.
    EXPECT_TRUE(fs::is_empty(bin / ".cpu.staging"));  // nothing was unpacked
    expect_no_temporary_folder();
}

TEST_F(EngineInstall, ArchiveWithoutPublishedDigestIsRefused) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Each case spoils the digest lookup in a different way: a missing asset, a null value, a
    // non-sha256 prefix, a short value, or metadata answering 404.
    const std::vector<Case> cases{
        {"asset not listed", [this] { digests.erase(LINUX_CPU); }},
        {"digest null", [this] { digests[LINUX_CPU] = Json(); }},
        {"other algorithm", [this] { digests[LINUX_CPU] = Json("sha1:" + std::string(40, 'a')); }},
        {"short digest", [this] { digests[LINUX_CPU] = Json("sha256:abc"); }},
        {"metadata missing", [this] { metadata_status = 404; }},
    };
    install_working_build("old build");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("sd-server", device_script("unchecked"), 0755)}));
        {
            std::lock_guard lock(mutex);
            // The status is reset before arrange, so a status set by an earlier case cannot carry
            // over.
            metadata_status = 200;
            c.arrange();
        }
        size_t downloads_before = archive_requests().size();
        try {
            install(bin, "cpu", {}, builds);
            ADD_FAILURE() << "an archive without a digest was installed";
        } catch (const RuntimeError& e) {
            std::string message = e.what();
            // Either message is accepted. A failed metadata fetch reports the fetch, and the other
            // cases report the missing digest.
            EXPECT_TRUE(message.find("No published SHA-256 digest for engine archive " + LINUX_CPU) == 0 ||
                        message.find("Could not fetch the published SHA-256 digests") == 0)
                << message;
        }
        // An unchanged download count shows the digest is required before the archive is fetched.
        EXPECT_EQ(archive_requests().size(), downloads_before) << "the archive was downloaded anyway";
        expect_old_build_runs();
        expect_no_temporary_folder();
    }
}

TEST_F(EngineInstall, EntriesEscapingTheBuildFolderAreRefused) {
    fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const std::string program = device_script("hostile");
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // The cases cover dot-dot paths, an absolute path, a symlink pointing outside that later
    // entries use as a folder, and a symlink to a file outside.
    const std::vector<Case> cases{
        {"parent folder", {ZipEntry::file("sd-server", program, 0755), ZipEntry::file("../evil.txt", "x")}},
        {"parent deeper", {ZipEntry::file("sd-server", program, 0755), ZipEntry::file("a/../../evil.txt", "x")}},
        {"absolute path", {ZipEntry::file("sd-server", program, 0755), ZipEntry::file((outside / "evil.txt").string(), "x")}},
        {"relative link out", {ZipEntry::file("sd-server", program, 0755), ZipEntry::symlink("link", "../../../outside"),
                               ZipEntry::file("link/evil.txt", "x")}},
        {"absolute link out", {ZipEntry::file("sd-server", program, 0755), ZipEntry::symlink("link", outside.string()),
                               ZipEntry::file("link/evil.txt", "x")}},
        {"link to a file out", {ZipEntry::file("sd-server", program, 0755),
                                ZipEntry::symlink("sub/passwd", "../../../../etc/passwd")}},
    };
    install_working_build("old build");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(LINUX_CPU, test_support::make_zip(c.entries));
        try {
            install(bin, "cpu", {}, builds);
            ADD_FAILURE() << "a hostile archive was installed";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("outside its folder"), std::string::npos) << e.what();
        }
        // Nothing may land in outside, beside the build folders, or in bin's parent.
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(bin / "evil.txt"));
        EXPECT_FALSE(fs::exists(bin.parent_path() / "evil.txt"));
        expect_old_build_runs();
        expect_no_temporary_folder();
    }
}

TEST_F(EngineInstall, ArchiveWithoutTheProgramLeavesTheOldBuild) {
    install_working_build("old build");
    // The program sits two folders deep: flattening takes one level only.
    serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("top/bin/sd-server", device_script("nested"), 0755)}));
    try {
        install(bin, "cpu", {}, builds);
        FAIL() << "a build without its program was installed";
    } catch (const RuntimeError& e) {
        // The program is still two levels deep after flattening, so the error names the program
        // file that was expected.
        EXPECT_STREQ(e.what(), "Engine archive did not contain sd-server");
    }
    expect_old_build_runs();
    EXPECT_EQ(installed_backends(bin), std::vector<std::string>{"cpu"});
    expect_no_temporary_folder();

    builds.platform = "win32";
    // This Windows cpu archive holds sd-server without .exe, so it is still rejected.
    serve("sd-master-3f8527a-bin-win-cpu-x64.zip", test_support::make_zip({ZipEntry::file("sd-server", "not .exe")}));
    try {
        install(bin, "cpu", {}, builds);
        FAIL() << "a Windows build without sd-server.exe was installed";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Engine archive did not contain sd-server.exe");
    }
}

TEST_F(EngineInstall, ThrowingProgressCallbackLeavesTheTargetUntouched) {
    struct Cancelled {};  // not a std::exception, like the installer's own cancellation
    install_working_build("old build");
    serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("sd-server", device_script("new build"), 0755)}));
    int calls = 0;
    // Throwing on the first report stops the install during the download, and the exception passes
    // through with its own type.
    EXPECT_THROW(install(bin, "cpu", [&](const std::string&, std::uint64_t, std::uint64_t) {
        ++calls;
        throw Cancelled{};
    }, builds), Cancelled);
    // A single call shows the install stops at the first throw.
    EXPECT_EQ(calls, 1);
    expect_old_build_runs();
    EXPECT_TRUE(fs::is_empty(bin / ".cpu.staging"));
    expect_no_temporary_folder();
}

TEST_F(EngineInstall, DownloadAndArchiveFailuresLeaveTheOldBuild) {
    install_working_build("old build");
    {
        std::lock_guard lock(mutex);
        // The metadata still lists the digest, so the failure comes from the download itself. It
        // surfaces as HttpStatusError carrying the status.
        archives.erase(LINUX_CPU);  // published, but the download answers 404
    }
    try {
        install(bin, "cpu", {}, builds);
        FAIL() << "a missing archive was installed";
    } catch (const image_server::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    expect_old_build_runs();
    expect_no_temporary_folder();

    // The digest published for these bytes matches, so the check passes and unpacking is what
    // fails.
    serve(LINUX_CPU, "this is not a zip archive");
    try {
        install(bin, "cpu", {}, builds);
        FAIL() << "a broken archive was installed";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("could not be unpacked"), std::string::npos) << e.what();
    }
    expect_old_build_runs();
    expect_no_temporary_folder();
}

TEST_F(EngineInstall, ProgramWithoutExecuteBitsIsMadeRunnable) {
    // 0644 has no execute bits. The installer must add them, since list_devices runs the program.
    serve(LINUX_CPU, test_support::make_zip({ZipEntry::file("sd-server", device_script("plain"), 0644)}));
    fs::path program = install(bin, "cpu", {}, builds);
    EXPECT_EQ(list_devices(program), (std::vector<std::pair<std::string, std::string>>{{"CPU", "plain"}}));
}

// --- Device listing against the test engine ----------------------------------------------------

TEST(EngineDevices, LinesWithATabBecomeDevicesWhateverTheExitCode) {
    TempDir dir;
    // The test engine is driven by JSON: lines for stdout, one stderr line, exit code 3, and a
    // record file for each run.
    fs::path program = test_support::install_test_engine(
        dir / "bin", "vulkan",
        Json{{"record_file", "record.jsonl"},
             {"list_devices",
              {{"lines", {"ggml_vulkan: Found 2 Vulkan devices:", "", " Vulkan0 \t  NVIDIA GeForce RTX 4070  ",
                          "Vulkan1\tAMD Radeon\t(integrated)", "\tno id", "CPU\t"}},
               {"stderr", {"ErrDev\tfrom the error stream"}},
               {"exit_code", 3}}}});
    auto devices = list_devices(program);
    // Lines without a tab are dropped. Id and name are trimmed, and only the first tab splits, so
    // the second tab stays in the name. An empty id or name is kept. Nothing from stderr is used,
    // and exit code 3 is not treated as a failure.
    EXPECT_EQ(devices, (std::vector<std::pair<std::string, std::string>>{{"Vulkan0", "NVIDIA GeForce RTX 4070"},
                                                                         {"Vulkan1", "AMD Radeon\t(integrated)"},
                                                                         {"", "no id"},
                                                                         {"CPU", ""}}));
    // The program ran in its own folder with exactly one argument.
    auto records = test_support::read_records(dir / "bin" / "vulkan" / "record.jsonl");
    ASSERT_EQ(records.size(), 1u);
    // Two argv entries mean the program path plus a single flag.
    EXPECT_EQ(records[0]["argv"].size(), 2u);
    EXPECT_EQ(records[0]["argv"][1], "--list-devices");
    // canonical resolves links in the temporary path, so the recorded working folder can be
    // compared.
    EXPECT_EQ(fs::path(records[0]["cwd"].get<std::string>()), fs::canonical(dir / "bin" / "vulkan"));
}

TEST(EngineDevices, AHangingProgramIsKilledAtTheTimeOut) {
    TempDir dir;
    fs::path program = test_support::install_test_engine(
        dir / "bin", "vulkan", Json{{"list_devices", {{"lines", {"Vulkan0\tGPU"}}, {"hang", true}}}});
    EngineBuilds builds;
    // With a half-second timeout, the hang ends with an empty list and one warning instead of an
    // exception.
    builds.timings.list_devices_timeout = image_server::Seconds(0.5);
    test_support::LogCapture logs;
    EXPECT_TRUE(list_devices(program, builds).empty());
    auto warnings = logs.messages(spdlog::level::warn, "image_server.engine.binaries");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not list engine devices: ", 0), 0u) << warnings[0];
}

TEST(EngineDevices, AProgramThatCannotStartGivesNoDevices) {
    TempDir dir;
    test_support::LogCapture logs;
    // This path does not exist, while the next one exists but cannot run. Each gives an empty list
    // and one warning.
    EXPECT_TRUE(list_devices(dir / "bin" / "vulkan" / "sd-server").empty());
    fs::create_directories(dir / "bin" / "cpu");
    test_support::write_file(dir / "bin" / "cpu" / "sd-server", "not executable");
    EXPECT_TRUE(list_devices(dir / "bin" / "cpu" / "sd-server").empty());
    auto warnings = logs.messages(spdlog::level::warn, "image_server.engine.binaries");
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) EXPECT_EQ(w.rfind("Could not list engine devices: ", 0), 0u) << w;
}
