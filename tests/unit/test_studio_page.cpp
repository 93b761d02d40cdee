// The studio page (GET /ui) in a real browser: headless Chromium, driven by playwright-core
// (tests/studio/studio_browser.js), against the real `image-server` binary with the test engine,
// a small test catalog and the loopback stand-in for the engine releases and the model hub.
// Each test prepares a data folder and a server, then runs one scenario of the script; the
// screenshots of the views go to build/<preset>/tests/artifacts/studio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "image_server/platform/process.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/json.hpp"
#include "server_process.hpp"
#include "setup_server.hpp"
#include "stand_ins.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using test_support::DataFolder;
using test_support::ServerProcess;
using test_support::ServerStart;
using test_support::SetupServer;
using test_support::TempDir;

namespace {

const fs::path SCRIPT = fs::path(STUDIO_TEST_SCRIPTS) / "studio_browser.js";
const fs::path PACKAGES = fs::path(STUDIO_TEST_TOOL) / "node_modules";
const fs::path CHROMIUM = "/usr/bin/chromium";

// Why the browser tests cannot run here, or empty when they can.
std::string missing_browser() {
    if (!fs::exists(CHROMIUM))
        return "Chromium is not installed (/usr/bin/chromium); scripts/test.sh installs it";
    if (!platform::find_program("node")) return "node is not on PATH; scripts/test.sh installs it";
    for (const char* package : {"playwright-core", "axe-core"})
        if (!fs::exists(PACKAGES / package))
            return std::string(package) +
                   " is missing: run scripts/npm-install.sh tools/studio-test (scripts/test.sh does)";
    return "";
}

#define SKIP_WITHOUT_BROWSER()                                       \
    do {                                                             \
        if (std::string why = missing_browser(); !why.empty())       \
            GTEST_SKIP() << why;                                     \
    } while (0)

// Runs one scenario of the browser script against the server on `port`, for at most `limit`.
platform::CommandResult scenario_run(const std::string& scenario, int port, Json extra,
                                     Seconds limit = Seconds(200)) {
    Json args = std::move(extra);
    args["scenario"] = scenario;
    args["base"] = "http://127.0.0.1:" + std::to_string(port);
    args["key"] = DataFolder::KEY;
    args["shots"] = STUDIO_SCREENSHOTS;
    args["chromium"] = CHROMIUM.string();
    std::vector<std::string> argv = test_support::with_env(
        {"NODE_PATH=" + PACKAGES.string()}, {platform::find_program("node")->string(), SCRIPT.string(), args.dump()});
    return platform::run_command(argv, limit);
}

// Fails the test with the script's account when the scenario failed.
void expect_passed(const std::string& scenario, const platform::CommandResult& result) {
    EXPECT_EQ(result.returncode, 0) << "scenario " << scenario << ":\n" << result.out << result.err;
    EXPECT_NE(result.out.find("PASS " + scenario), std::string::npos) << result.out << result.err;
}

void run_scenario(const std::string& scenario, ServerProcess& server, Json extra = Json::object()) {
    expect_passed(scenario, scenario_run(scenario, server.port(), std::move(extra)));
}

// Bytes that stand for a model file: reproducible, not compressible.
std::string file_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

ModelFile model_file(const std::string& name, const std::string& bytes) {
    return ModelFile{"diffusion", "studio-test/models", name, bytes.size(), util::sha256_hex(bytes)};
}

ModelProfile profile(const std::string& id, const std::string& name, std::vector<ModelFile> files) {
    ModelProfile p;
    p.id = id;
    p.name = name;
    p.description = "A small model of the browser tests.";
    p.files = std::move(files);
    p.recommended_memory_gb = 4;
    p.supports_edit = true;
    p.max_reference_images = 4;
    p.auto_select = true;
    return p;
}

// The test catalog file of the server (IMAGE_SERVER_TEST_CATALOG).
void write_catalog(const fs::path& file, const std::vector<ModelProfile>& profiles) {
    Json list = Json::array();
    for (const ModelProfile& p : profiles) {
        Json files = Json::array();
        for (const ModelFile& f : p.files)
            files.push_back(Json{{"role", f.role},
                                 {"repo", f.repo},
                                 {"repo_path", f.repo_path},
                                 {"size", f.size},
                                 {"sha256", f.sha256}});
        Json entry{{"id", p.id},
                   {"name", p.name},
                   {"description", p.description},
                   {"files", files},
                   {"recommended_memory_gb", p.recommended_memory_gb},
                   {"supports_edit", p.supports_edit},
                   {"max_reference_images", p.max_reference_images},
                   {"auto_select", p.auto_select}};
        if (p.min_memory_gb) entry["min_memory_gb"] = *p.min_memory_gb;
        list.push_back(std::move(entry));
    }
    test_support::write_file(file, list.dump(2));
}

// A server whose catalog is `profiles` and whose downloads come from `setup` (when given).
struct StudioWorld {
    TempDir seams;
    DataFolder folder;
    std::vector<std::string> env;

    // `sources` adds to (or replaces) what the server is told of its machine and downloads.
    explicit StudioWorld(const std::vector<ModelProfile>& profiles, const SetupServer* setup = nullptr,
                         const Json& more_sources = Json::object()) {
        write_catalog(seams / "catalog.json", profiles);
        env.push_back("IMAGE_SERVER_TEST_CATALOG=" + (seams / "catalog.json").string());
        Json sources{{"platform", "linux"}, {"free_disk_bytes", 500000000000ULL}};
        sources.update(more_sources);
        if (setup) {
            sources["release_base"] = setup->base_url() + "/";
            sources["hub_base"] = setup->base_url() + "/";
        }
        test_support::write_file(seams / "sources.json", sources.dump());
        env.push_back("IMAGE_SERVER_TEST_SOURCES=" + (seams / "sources.json").string());
    }

    ServerStart start() const { return ServerStart{.env = env}; }

    // The test engine as the build `backend` (with `scenario`) and `model` installed and chosen.
    void make_ready(const ModelProfile& model, const Json& scenario = Json::object(),
                    const std::string& backend = "cpu") {
        folder.install_engine(backend, scenario);
        folder.install_model(model);
        folder.write_settings(Json{{"backend", backend}});
    }
};

// A model of 16 MB that `setup` serves slowly, in about 50 s: its download is still running when
// a scenario has done what it does during one.
ModelProfile slow_model(SetupServer& setup, unsigned seed) {
    const std::string bytes = file_bytes(16000000, seed);
    const ModelFile file = model_file("studio-slow.gguf", bytes);
    setup.add_model_file(file, bytes);
    setup.set_pace(16384, std::chrono::milliseconds(50));
    return profile("studio-slow", "Slow test model", {file});
}

// A small model that edits, for the job tests.
ModelProfile tiny_model() {
    return profile("studio-tiny", "Tiny test model", {model_file("tiny.gguf", "tiny model")});
}

// Two installed models, the server's default of which cannot edit: the other one can.
ModelProfile plain_model() {
    ModelProfile p = profile("studio-plain", "Plain test model", {model_file("plain.gguf", "plain model")});
    p.supports_edit = false;
    p.max_reference_images = 0;
    return p;
}

void run_with_two_models(const std::string& scenario) {
    StudioWorld world({plain_model(), tiny_model()});
    world.make_ready(plain_model());
    world.folder.install_model(tiny_model());
    world.folder.write_settings(Json{{"backend", "cpu"}, {"default_model", "studio-plain"}});
    ServerProcess server(world.folder, world.start());
    run_scenario(scenario, server,
                 Json{{"plain", "studio-plain"},
                      {"plain_name", "Plain test model"},
                      {"editor", "studio-tiny"},
                      {"editor_name", "Tiny test model"}});
}

// Runs `scenario` against `server`, which the script may have killed and started again on its
// port: the script says when it has seen each step through. The file "stop" asks for the server
// to be killed, "start" for a new one; "started" answers that.
platform::CommandResult run_with_restart(const StudioWorld& world, std::optional<ServerProcess>& server,
                                         const std::string& scenario, Json extra) {
    TempDir signals;
    const int port = server->port();
    extra["signals"] = signals.path().string();
    auto page = std::async(std::launch::async, [&] { return scenario_run(scenario, port, extra, Seconds(400)); });
    // Each wait also ends when the script has ended (failed) on its own.
    auto asked = [&](const char* what) {
        return test_support::eventually(
            [&] {
                return fs::exists(signals / what) ||
                       page.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(300)) &&
               fs::exists(signals / what);
    };
    if (asked("stop")) {
        server->stop(SIGKILL);
        if (asked("start")) {
            // Until the last connections of the old process are gone, the port may be refused.
            ServerStart again = world.start();
            again.port = port;
            bool up = test_support::eventually(
                [&] {
                    try {
                        server.emplace(world.folder, again);
                        return true;
                    } catch (const std::runtime_error&) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(250));
                        return false;
                    }
                },
                std::chrono::seconds(150));
            EXPECT_TRUE(up) << "the server did not start again on port " << port;
            if (up) test_support::write_file(signals / "started", "");
        }
    }
    return page.get();
}

// The bodies of the image jobs the test engine received.
std::vector<Json> engine_jobs(const DataFolder& folder) {
    std::vector<Json> out;
    for (const Json& record : folder.records())
        if (record.value("path", "") == "/sdcpp/v1/img_gen") out.push_back(Json::parse(record["body"].get<std::string>()));
    return out;
}

std::string studio_page() {
    return test_support::read_file(fs::path(IMAGE_SERVER_SHIPPED_DIR) / "web" / "index.html");
}

// The text between `open` and `close`, which must occur exactly once.
std::string only_block(const std::string& page, const std::string& open, const std::string& close) {
    auto start = page.find(open);
    EXPECT_NE(start, std::string::npos) << open;
    EXPECT_EQ(page.find(open, start + 1), std::string::npos) << "more than one " << open;
    start += open.size();
    auto end = page.find(close, start);
    EXPECT_NE(end, std::string::npos) << close;
    return page.substr(start, end - start);
}

// A content security policy source for `text`: 'sha256-<base64 of its digest>'.
std::string digest_source(const std::string& text) {
    std::string hex = util::sha256_hex(text);
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return "'sha256-" + util::base64_encode(raw) + "'";
}

}  // namespace

// The page's own policy lets exactly its one script and its one style sheet run: a stale digest
// would leave the studio dead, a looser policy would let injected markup run code.
TEST(StudioPage, PolicyNamesThePagesOwnScriptAndStyle) {
    const std::string page = studio_page();
    const std::string policy =
        only_block(page, "<meta http-equiv=\"Content-Security-Policy\" content=\"", "\">");
    const std::string script = only_block(page, "<script>", "</script>");
    const std::string style = only_block(page, "<style>", "</style>");
    EXPECT_EQ(policy, "default-src 'none'; script-src " + digest_source(script) + "; style-src " +
                          digest_source(style) +
                          "; img-src 'self' blob: data:; connect-src 'self'; base-uri 'none'; "
                          "form-action 'none'")
        << "after an edit of the page's script or style, run node tools/studio-test/update-policy.js";
}

// One self-contained file: nothing is loaded from elsewhere, and no text is ever turned into
// markup or code.
TEST(StudioPage, SelfContainedAndWithoutMarkupSinks) {
    const std::string page = studio_page();
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                             "new Function", "srcdoc", "@import", "url("})
        EXPECT_EQ(page.find(sink), std::string::npos) << sink;
    // Every address in an attribute is this server's own or an inline one.
    boost::regex address(R"re(\b(?:src|href|action)\s*=\s*["']?([^"'\s>]*))re");
    for (boost::sregex_iterator it(page.begin(), page.end(), address), end; it != end; ++it) {
        const std::string value = (*it)[1];
        EXPECT_TRUE(value.rfind("data:", 0) == 0 || (value.rfind("/", 0) == 0 && value.rfind("//", 0) != 0))
            << value;
    }
    EXPECT_EQ(page.find("://"), std::string::npos) << "an absolute address in the page";
}

TEST(StudioPage, KeyFromTheLinkKeptForTheSessionAndAskedForWhenMissingOrWrong) {
    SKIP_WITHOUT_BROWSER();
    StudioWorld world({profile("studio-tiny", "Tiny test model", {model_file("tiny.gguf", "x")})});
    ServerProcess server(world.folder, world.start());
    run_scenario("key", server);
}

// Where the user's runtime folder cannot be had (another user made its name in /tmp first), the
// server still hands the opener a private page of the data folder, never the key, and the page
// leads to the connected studio; it goes when the server does.
TEST(StudioPage, TheForwardingPageOfTheDataFolderLeadsToTheConnectedStudio) {
    SKIP_WITHOUT_BROWSER();
    StudioWorld world({tiny_model()});
    const TempDir places;
    const fs::path taken = places / "tmp" / ("image-server-" + std::to_string(::getuid()));
    fs::create_directories(taken);
    // Another user's folder where root can give one away; otherwise one that others may enter.
    if (::geteuid() != 0 || ::chown(taken.c_str(), 65534, 65534) != 0) fs::permissions(taken, fs::perms::all);
    test_support::StandInPrograms programs;
    programs.add("xdg-open");
    ServerStart start = world.start();
    start.browser = true;
    start.env.push_back("IMAGE_SERVER_TEST_RUNTIME_PLACES=" + places.path().string());
    start.env.push_back("PATH=" + programs.bin().string());
    ServerProcess server(world.folder, start);
    ASSERT_TRUE(test_support::eventually([&] { return programs.called("xdg-open"); }, std::chrono::seconds(60)));
    const std::vector<std::string> opened = programs.args("xdg-open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].find(DataFolder::KEY), std::string::npos) << opened[0];
    const fs::path page = opened[0];
    EXPECT_EQ(page.parent_path(), world.folder.root() / ".studio-pages");
    run_scenario("forwarding-page", server, Json{{"page", page.string()}});
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(fs::exists(page.parent_path()));
    EXPECT_TRUE(fs::is_empty(taken));
}

TEST(StudioPage, SetUpAnEngineBuildAndAModelThroughThePage) {
    SKIP_WITHOUT_BROWSER();
    SetupServer setup;
    setup.add_archive(test_support::linux_archive("cpu"), test_support::test_engine_archive());
    const std::string bytes = file_bytes(4200000, 1);
    const ModelFile file = model_file("studio-tiny.gguf", bytes);
    setup.add_model_file(file, bytes);
    // Slow enough that the page sees the download running: about 5 s in all.
    setup.set_pace(32768, std::chrono::milliseconds(40));
    StudioWorld world({profile("studio-tiny", "Tiny test model", {file})}, &setup);
    ServerProcess server(world.folder, world.start());
    run_scenario("setup", server, Json{{"model", "studio-tiny"}, {"model_file", "studio-tiny.gguf"}});

    // What the page did reached the server: the build and the model are on disk and chosen.
    EXPECT_TRUE(fs::exists(world.folder.root() / "bin" / "cpu" / "sd-server"));
    EXPECT_EQ(test_support::read_file(world.folder.root() / "models" / "studio-tiny.gguf"), bytes);
    Json settings = Json::parse(test_support::read_file(world.folder.config_file()));
    EXPECT_EQ(settings["backend"], "cpu");
}

TEST(StudioPage, SetUpViewShowsTheMachineAndEveryStateOfBuildsAndModels) {
    SKIP_WITHOUT_BROWSER();
    // An 8 GB NVIDIA card and 2 GB of free disk: the models show each way they can fit or not.
    const Json machine{{"os", "linux"},
                       {"arch", "x86_64"},
                       {"cpu", "Test CPU 9000"},
                       {"ram_gb", 31.7},
                       {"gpus", {{{"name", "NVIDIA GeForce RTX 4060"}, {"vendor", "nvidia"},
                                  {"memory_gb", 8.0}, {"driver", "550.54"}}}}};
    ModelProfile fits = profile("studio-fits", "Fits model", {model_file("fits.gguf", "fits")});
    ModelProfile tight = profile("studio-tight", "Tight model", {model_file("tight.gguf", "tight")});
    tight.recommended_memory_gb = 8;
    tight.auto_select = false;
    ModelProfile large = profile("studio-large", "Large model", {model_file("large.gguf", "large")});
    large.recommended_memory_gb = 16;
    large.min_memory_gb = 12;
    large.supports_edit = false;
    large.auto_select = false;
    ModelProfile huge = profile("studio-huge", "Huge model", {model_file("huge.gguf", "huge")});
    huge.files[0].size = 5000000000ULL;  // more than the free disk
    huge.auto_select = false;
    StudioWorld world({fits, tight, large, huge}, nullptr,
                      Json{{"hardware", machine}, {"free_disk_bytes", 2000000000ULL}});
    // The Vulkan build in use, so the models are judged against the card's memory.
    world.make_ready(fits, Json::object(), "vulkan");
    ServerProcess server(world.folder, world.start());
    run_scenario("setup-states", server);
}

TEST(StudioPage, SetUpDownloadCancelledAndAFailedDownloadShownWithItsError) {
    SKIP_WITHOUT_BROWSER();
    SetupServer setup;
    const ModelProfile slow = slow_model(setup, 2);
    // The broken model's file arrives whole but with other bytes than its digest says.
    const std::string broken = file_bytes(40000, 3);
    ModelFile broken_file = model_file("studio-broken.gguf", broken);
    setup.add_model_file(broken_file, file_bytes(40000, 4));
    StudioWorld world({slow, profile("studio-broken", "Broken test model", {broken_file})}, &setup);
    world.folder.install_engine("cpu");
    world.folder.write_settings(Json{{"backend", "cpu"}});
    ServerProcess server(world.folder, world.start());
    run_scenario("setup-cancel", server,
                 Json{{"slow_model", "studio-slow"}, {"broken_model", "studio-broken"}});
    EXPECT_FALSE(fs::exists(world.folder.root() / "models" / "studio-slow.gguf"));
    EXPECT_FALSE(fs::exists(world.folder.root() / "models" / "studio-broken.gguf"));
}

TEST(StudioPage, HostileModelTextsAndErrorMessagesAreShownAsText) {
    SKIP_WITHOUT_BROWSER();
    const std::string name = "<img src=x onerror=\"__studioTestExecuted('name')\">";
    const std::string description = "<script>__studioTestExecuted('description')</script>&amp;<b>bold</b>";
    const std::string id = "<b onmouseover=\"__studioTestExecuted('id')\">hostile</b>";
    const std::string error = "<img src=x onerror=\"__studioTestExecuted('error')\">&lt;i&gt;";
    ModelProfile hostile = profile(id, name, {model_file("hostile.gguf", "xy")});
    hostile.description = description;
    StudioWorld world({hostile});
    // Every job after the warm-up fails with the hostile text as the engine's message and in its
    // error line, both of which the server passes on in the job's error message.
    world.make_ready(hostile, Json{{"spare_jobs", 1},
                                   {"job_fails", {{"message", error}, {"lines", {"[ERROR] " + error}}}}});
    ServerProcess server(world.folder, world.start());
    run_scenario("hostile", server,
                 Json{{"hostile_id", id},
                      {"hostile_name", name},
                      {"hostile_description", description},
                      {"hostile_error", error}});
}

TEST(StudioPage, GenerateFromTheFormAndSeeTheImagesLoad) {
    SKIP_WITHOUT_BROWSER();
    StudioWorld world({tiny_model()});
    world.make_ready(tiny_model());
    ServerProcess server(world.folder, world.start());
    run_scenario("generate", server);
    // The form's fields reached the engine (the phone-sized window's job came after).
    std::vector<Json> jobs = engine_jobs(world.folder);
    auto form = std::find_if(jobs.rbegin(), jobs.rend(),
                             [](const Json& job) { return job["prompt"] == "a lighthouse at dusk"; });
    ASSERT_NE(form, jobs.rend()) << "no job of the form reached the engine";
    const Json& job = *form;
    EXPECT_EQ(job["negative_prompt"], "blurry");
    EXPECT_EQ(job["batch_count"], 2);
    EXPECT_EQ(job["width"], 768);
    EXPECT_EQ(job["height"], 1024);
    EXPECT_EQ(job["seed"], 1234);
}

TEST(StudioPage, EditWithReferenceImagesFromThePickerAndByDragAndDrop) {
    SKIP_WITHOUT_BROWSER();
    TempDir dir;
    test_support::write_file(dir / "reference.png", test_support::make_png(96, 64, 7));
    StudioWorld world({tiny_model()});
    world.make_ready(tiny_model());
    ServerProcess server(world.folder, world.start());
    run_scenario("edit", server, Json{{"png", (dir / "reference.png").string()}});
    // Both references the page kept reached the engine with the edit.
    std::vector<Json> jobs = engine_jobs(world.folder);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back()["prompt"], "the same scene in winter");
    ASSERT_TRUE(jobs.back().contains("ref_images")) << jobs.back().dump().substr(0, 400);
    EXPECT_EQ(jobs.back()["ref_images"].size(), 2u);
}

// Another client removes finished jobs while the page is open: their cards learn it.
TEST(StudioPage, FinishedCardsLearnWhenAnotherClientRemovedTheirJob) {
    SKIP_WITHOUT_BROWSER();
    StudioWorld world({tiny_model()});
    world.make_ready(tiny_model());
    ServerProcess server(world.folder, world.start());
    run_scenario("removed-elsewhere", server);
}

TEST(StudioPage, ProgressQueuePositionAndCancelOfAWaitingAndARunningJob) {
    SKIP_WITHOUT_BROWSER();
    StudioWorld world({tiny_model()});
    // Slow steps: a job of 100 steps runs for about 40 s unless cancelled.
    world.make_ready(tiny_model(), Json{{"step_delay_ms", 400}});
    ServerProcess server(world.folder, world.start());
    run_scenario("cancel", server);
}

// The server goes away while the page follows its jobs, then comes back on its port as a new
// process, which knows none of them.
TEST(StudioPage, JobCardsSayWhenTheServerIsNotReachableAndWhenARestartLostTheirJobs) {
    SKIP_WITHOUT_BROWSER();
    StudioWorld world({tiny_model()});
    // Slow steps: a job of 100 steps runs for about 40 s, so it still runs when the server goes.
    world.make_ready(tiny_model(), Json{{"step_delay_ms", 400}});
    std::optional<ServerProcess> server(std::in_place, world.folder, world.start());
    expect_passed("restart", run_with_restart(world, server, "restart", Json::object()));
}

// A set-up download that the server forgets: requests refused for a few seconds while it runs,
// then the server killed and started again.
TEST(StudioPage, SetUpViewFollowsADownloadThroughAnOutageAndShowsTheServerAfterARestart) {
    SKIP_WITHOUT_BROWSER();
    SetupServer setup;
    StudioWorld world({slow_model(setup, 5)}, &setup);
    world.folder.install_engine("cpu");
    world.folder.write_settings(Json{{"backend", "cpu"}});
    std::optional<ServerProcess> server(std::in_place, world.folder, world.start());
    expect_passed("setup-outage", run_with_restart(world, server, "setup-outage", Json{{"slow_model", "studio-slow"}}));
}

// The server stops answering while the page only polls it, in a phone-sized window.
TEST(StudioPage, AnOutageNoticedByThePollsDisablesWhatNeedsTheServerAndSaysWhy) {
    SKIP_WITHOUT_BROWSER();
    run_with_two_models("outage-poll");
}

TEST(StudioPage, EachViewKeepsTheModelItsNextJobUses) {
    SKIP_WITHOUT_BROWSER();
    run_with_two_models("model-choice");
}

TEST(StudioPage, KeyboardFocusOnASetUpButtonSurvivesRefreshesAndItsAction) {
    SKIP_WITHOUT_BROWSER();
    run_with_two_models("focus");
}

// The API documentation pages work without the internet: their scripts and styles are the
// program's own copies.
TEST(DocumentationPages, LoadInABrowserWithoutRequestsToOtherHosts) {
    SKIP_WITHOUT_BROWSER();
    DataFolder folder;
    ServerProcess server(folder);
    run_scenario("docs", server, Json{{"operations", 14}});
}
