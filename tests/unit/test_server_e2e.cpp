// The real `image-server serve` on a data folder of the test's making: the routes without and
// with the key, the error bodies, the limits a client meets, the cross-origin layer, the API
// description, the health status as a user sets up, set-up through the API, model load and
// unload, an orderly end on SIGINT, and clients that hold connections without sending.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"
#include "file_server_fixture.hpp"
#include "image_api.hpp"
#include "server_process.hpp"
#include "setup_server.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace std::chrono_literals;
using test_support::call;
using test_support::DataFolder;
using test_support::eventually;
using test_support::RawAnswer;
using test_support::RawClient;
using test_support::ServerProcess;
using test_support::ServerStart;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string MISSING_KEY =
    R"({"error":{"message":"Missing API key. Send 'Authorization: Bearer <key>'.",)"
    R"("type":"authentication_error","code":"missing_api_key","param":null}})";
const std::string INVALID_KEY =
    R"({"error":{"message":"Invalid API key.","type":"authentication_error",)"
    R"("code":"invalid_api_key","param":null}})";

// The keyed operations of the route table, with a target for each.
const std::vector<std::pair<std::string, std::string>> KEYED{
    {"GET", "/v1/health"},           {"GET", "/v1/models"},
    {"POST", "/v1/models/x/load"},   {"POST", "/v1/engine/unload"},
    {"POST", "/v1/images/generations"}, {"POST", "/v1/images/edits"},
    {"POST", "/v1/jobs"},            {"GET", "/v1/jobs/job_unknown"},
    {"DELETE", "/v1/jobs/job_unknown"}, {"POST", "/v1/jobs/job_unknown/cancel"},
    {"GET", "/v1/setup"},            {"POST", "/v1/setup/engine"},
    {"POST", "/v1/setup/model"},     {"POST", "/v1/setup/cancel"}};

RawAnswer post_json(int port, const std::string& target, const std::string& body,
                    Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call(port, "POST", target, headers, body);
}

// A small model catalog of the test build: one profile of two tiny files that the set-up
// stand-in serves with their real digests.
struct TinyCatalog {
    test_support::TempDir dir;
    std::vector<std::pair<ModelFile, std::string>> files;
    fs::path file;

    TinyCatalog() {
        Json list = Json::array();
        Json model_files = Json::array();
        for (const auto& [role, name, size] :
             {std::tuple{"diffusion", "tiny-diffusion.gguf", 300000},
              std::tuple{"vae", "tiny-vae.safetensors", 200000}}) {
            std::string bytes = test_support::test_content(static_cast<std::size_t>(size),
                                                           static_cast<unsigned>(size));
            ModelFile f{role, "tests/tiny", name, bytes.size(), util::sha256_hex(bytes)};
            files.emplace_back(f, bytes);
            model_files.push_back(Json{{"role", f.role}, {"repo", f.repo}, {"repo_path", f.repo_path},
                                       {"size", f.size}, {"sha256", f.sha256}});
        }
        list.push_back(Json{{"id", "tiny-model"}, {"name", "Tiny Model"}, {"files", model_files}});
        file = dir / "catalog.json";
        test_support::write_file(file, list.dump());
    }
};

// The set-up stand-in and the environment that points the test build's server at it.
struct SetupSources {
    test_support::SetupServer server;
    TinyCatalog catalog;
    test_support::TempDir dir;
    std::vector<std::string> env;

    explicit SetupSources(std::uint64_t free_disk_bytes = 500000000000) {
        server.add_archive(test_support::linux_archive("cpu"), test_support::test_engine_archive());
        for (const auto& [file, bytes] : catalog.files) server.add_model_file(file, bytes);
        Json sources{{"release_base", server.base_url() + "/"},
                     {"hub_base", server.base_url() + "/"},
                     {"platform", "linux"},
                     {"free_disk_bytes", free_disk_bytes}};
        test_support::write_file(dir / "sources.json", sources.dump());
        env = {"IMAGE_SERVER_TEST_SOURCES=" + (dir / "sources.json").string(),
               "IMAGE_SERVER_TEST_CATALOG=" + catalog.file.string()};
    }
};

// Polls GET /v1/setup until the task record is no longer running; the last answer.
Json wait_task(ServerProcess& server) {
    Json status;
    eventually(
        [&] {
            status = server.get("/v1/setup").json();
            return status["task"].is_object() && status["task"]["state"] != "running";
        },
        60s);
    return status;
}

std::string health_status(ServerProcess& server) { return server.get("/v1/health").json()["status"]; }

// The names of an answer's members, in the order they were written.
std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

}  // namespace

TEST(ServerE2E, PublicRoutesAndTheKeyCheckComeBeforeParameters) {
    DataFolder folder;
    ServerProcess server(folder);
    const int port = server.port();
    EXPECT_EQ(call(port, "GET", "/healthz").body, R"({"status":"ok"})");
    EXPECT_EQ(call(port, "GET", "/").body,
              R"({"name":"Tessivrane Image Server","version":"0.2.0","api":"/v1","docs":"/docs","ui":"/ui"})");
    for (const char* accept : {"application/json", "TEXT/HTML"})
        EXPECT_EQ(call(port, "GET", "/", {{"Accept", accept}}).status, 200) << accept;
    RawAnswer browser = call(port, "GET", "/", {{"Accept", "text/html,application/xhtml+xml"}});
    EXPECT_EQ(browser.status, 307);
    EXPECT_EQ(browser.header("location"), "/ui");
    RawAnswer page = call(port, "GET", "/ui");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);

    for (const auto& [method, target] : KEYED) {
        RawAnswer a = call(port, method, target);
        EXPECT_EQ(a.status, 401) << method << " " << target;
        EXPECT_EQ(a.body, MISSING_KEY) << method << " " << target;
        EXPECT_EQ(a.header("www-authenticate"), "Bearer");
    }
    // Unknown job, bad query: the key is looked at first.
    EXPECT_EQ(call(port, "GET", "/v1/jobs/job_x?response_format=bad").status, 401);
    // A body that is not JSON is refused before the key; any JSON without a key is 401.
    RawAnswer broken = post_json(port, "/v1/setup/engine", R"({"backend": )");
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.json()["error"]["code"], "invalid_parameter");
    EXPECT_EQ(post_json(port, "/v1/images/generations", R"({"n": 99})").status, 401);

    RawAnswer missing = server.get("/v1/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":{"message":"Not Found","type":"not_found_error","code":null,"param":null}})");
    RawAnswer method = server.request("POST", "/v1/jobs/job_x");
    EXPECT_EQ(method.status, 405);
    EXPECT_EQ(method.body,
              R"({"error":{"message":"Method Not Allowed","type":"server_error","code":null,"param":null}})");
    // Validation after the key: the field at fault is named.
    RawAnswer invalid = server.post_json("/v1/images/generations", Json{{"prompt", ""}});
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.json()["error"]["param"], "prompt");
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerE2E, TheKeyHeadersAsClientsSendThem) {
    DataFolder folder;
    ServerProcess server(folder);
    const std::string key = DataFolder::KEY;
    // Right but for its last character: the comparison must look at every byte.
    const std::string last_wrong = key.substr(0, key.size() - 1) + (key.back() == 'x' ? 'y' : 'x');
    struct Case {
        Headers headers;
        int status;
        std::string body;  // empty: any body
    };
    const Case cases[] = {
        {{{"Authorization", "Bearer " + key}}, 200, ""},
        {{{"Authorization", "bEaReR " + key}}, 200, ""},
        {{{"Authorization", "Bearer    " + key}}, 200, ""},
        {{{"X-API-Key", key}}, 200, ""},
        {{{"X-API-Key", "  " + key + "\t"}}, 200, ""},
        {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-API-Key", key}}, 200, ""},
        {{{"Authorization", "Bearer"}, {"X-API-Key", key}}, 200, ""},
        {{{"Authorization", "Bearer"}}, 401, MISSING_KEY},
        {{{"Authorization", "Basic dXNlcjpwYXNz"}}, 401, MISSING_KEY},
        {{{"Authorization", "Bearer wrong"}, {"X-API-Key", key}}, 401, INVALID_KEY},
        {{{"Authorization", "Bearer " + util::to_upper(key)}}, 401, INVALID_KEY},
        {{{"Authorization", "Bearer " + last_wrong}}, 401, INVALID_KEY},
        {{{"X-API-Key", last_wrong}}, 401, INVALID_KEY},
        {{{"X-API-Key", ""}}, 401, MISSING_KEY},
        {{}, 401, MISSING_KEY},
    };
    for (const Case& c : cases) {
        RawAnswer a = call(server.port(), "GET", "/v1/health", c.headers);
        std::string shown = c.headers.empty() ? "no header" : c.headers.front().second;
        EXPECT_EQ(a.status, c.status) << shown;
        if (!c.body.empty()) EXPECT_EQ(a.body, c.body) << shown;
    }
    // The file route and the public routes need no key, also with a wrong one.
    EXPECT_EQ(call(server.port(), "GET", "/healthz", {{"Authorization", "Bearer wrong"}}).status, 200);
    EXPECT_EQ(server.request("GET", "/v1/files/job_x/0.png", "", {}, "wrong").status, 404);
}

// A settings file whose key is empty gets a new key before the server serves: no server runs
// without a key (the key check itself admits no one for an empty key).
TEST(ServerE2E, AnEmptyKeySettingIsReplacedByANewKey) {
    DataFolder folder;
    folder.write_settings(Json{{"api_key", ""}});
    ServerProcess server(folder);
    std::string key = Json::parse(test_support::read_file(folder.config_file()))["api_key"];
    EXPECT_EQ(key.rfind("tis-", 0), 0u);
    EXPECT_EQ(key.size(), 47u);
    EXPECT_EQ(call(server.port(), "GET", "/v1/health", {{"Authorization", "Bearer "}}).status, 401);
    EXPECT_EQ(server.request("GET", "/v1/health", "", {}, key).status, 200);
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerE2E, LimitsOfWhatAClientMaySend) {
    DataFolder folder;
    folder.write_settings(Json{{"cors_origins", {"http://studio.example"}}});
    ServerProcess server(folder);
    const int port = server.port();

    // A JSON body over 1 MiB is refused from its head, before it is sent.
    RawClient big(port);
    big.send(test_support::request_text(
        "POST", "/v1/images/generations",
        {{"Authorization", std::string("Bearer ") + DataFolder::KEY},
         {"Content-Type", "application/json"},
         {"Content-Length", "2000000"}}));
    RawAnswer refused = big.read_answer();
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json()["error"]["type"], "invalid_request_error");
    EXPECT_TRUE(big.wait_closed());

    // Without the key, a large body is refused from its head, before it is sent.
    RawClient keyless(port);
    keyless.send(test_support::request_text(
        "POST", "/v1/jobs", {{"Content-Type", "application/json"}, {"Content-Length", "140000000"}}));
    RawAnswer unkeyed = keyless.read_answer();
    EXPECT_EQ(unkeyed.status, 401);
    EXPECT_EQ(unkeyed.body, MISSING_KEY);
    EXPECT_TRUE(keyless.wait_closed());

    // Half a request head, then silence: dropped once the head's time limit has passed.
    RawClient stalled(port);
    stalled.send("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_TRUE(stalled.wait_closed(40s));

    // Cross-origin: the allowed origin gets its permission, another none; no credentials.
    Headers preflight{{"Origin", "http://studio.example"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization, content-type"}};
    RawAnswer allowed = call(port, "OPTIONS", "/v1/jobs", preflight);
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://studio.example");
    EXPECT_FALSE(allowed.has_header("access-control-allow-credentials"));
    preflight[0].second = "http://elsewhere.example";
    RawAnswer other = call(port, "OPTIONS", "/v1/jobs", preflight);
    EXPECT_FALSE(other.has_header("access-control-allow-origin"));
    RawAnswer simple = call(port, "GET", "/v1/health",
                            {{"Origin", "http://elsewhere.example"},
                             {"Authorization", std::string("Bearer ") + DataFolder::KEY}});
    EXPECT_EQ(simple.status, 200);
    EXPECT_FALSE(simple.has_header("access-control-allow-origin"));
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerE2E, TheApiDescriptionListsTheFourteenOperations) {
    DataFolder folder;
    ServerProcess server(folder);
    RawAnswer a = call(server.port(), "GET", "/openapi.json");
    ASSERT_EQ(a.status, 200);
    Json doc = a.json();
    std::vector<std::string> listed;
    for (auto& [path, ops] : doc["paths"].items())
        for (auto& [method, op] : ops.items()) listed.push_back(method + " " + path);
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "get /v1/health", "get /v1/models", "post /v1/models/{model_id}/load",
                          "post /v1/engine/unload", "post /v1/images/generations",
                          "post /v1/images/edits", "post /v1/jobs", "get /v1/jobs/{job_id}",
                          "delete /v1/jobs/{job_id}", "post /v1/jobs/{job_id}/cancel",
                          "get /v1/setup", "post /v1/setup/engine", "post /v1/setup/model",
                          "post /v1/setup/cancel"}));
    EXPECT_EQ(call(server.port(), "GET", "/docs").status, 200);
    EXPECT_EQ(call(server.port(), "GET", "/redoc").status, 200);

    fs::path tool = IMAGE_SERVER_API_LINT "/node_modules/.bin/redocly";
    if (!fs::exists(tool)) GTEST_SKIP() << "run scripts/npm-install.sh tools/api-lint (scripts/test.sh does)";
    test_support::TempDir dir;
    test_support::write_file(dir / "openapi.json", a.body);
    auto result = platform::run_command({tool.string(), "lint", "--config",
                                         IMAGE_SERVER_API_LINT "/redocly.yaml",
                                         (dir / "openapi.json").string()},
                                        Seconds(120));
    std::string said = result.out + result.err;
    EXPECT_EQ(result.returncode, 0) << said;
    EXPECT_NE(said.find("Your API description is valid."), std::string::npos) << said;
    EXPECT_EQ(said.find("You have"), std::string::npos) << said;
}

// The health answer keeps track of the model files without asking the disk about each of them
// on every poll; it still follows, at once, every change that a user makes to them by hand:
// each step below is answered on the very next request.
TEST(ServerE2E, HealthFollowsModelFilesChangedByHand) {
    DataFolder folder;
    folder.install_engine("cpu");
    const ModelProfile& profile = get_profile("flux2-klein-4b-q4");
    folder.install_model(profile);
    const fs::path models = folder.root() / "models";
    const fs::path model = models / profile.files[0].filename();
    const std::uint64_t size = profile.files[0].size;
    test_support::TempDir elsewhere;  // another folder on the same file system
    const fs::path outside = elsewhere / "model.gguf";
    auto make_outside = [&] {
        test_support::write_file(outside, "");
        fs::resize_file(outside, size);
    };
    const Json installed = Json::array({profile.id});
    const Json none = Json::array();
    struct Step {
        std::string what;
        std::function<void()> change;
        Json expected;
    };
    const Step steps[] = {
        {"nothing changed", [] {}, installed},
        {"removed", [&] { fs::remove(model); }, none},
        {"copied in: made empty first", [&] { test_support::write_file(model, ""); }, none},
        {"copied in: grown to its size in place", [&] { fs::resize_file(model, size); }, installed},
        {"cut short in place", [&] { fs::resize_file(model, size - 1); }, none},
        {"mended in place", [&] { fs::resize_file(model, size); }, installed},
        {"a link to a file elsewhere", [&] {
             make_outside();
             fs::remove(model);
             fs::create_symlink(outside, model);
         }, installed},
        {"the link's file removed", [&] { fs::remove(outside); }, none},
        {"the link's file back", make_outside, installed},
        {"a second name elsewhere", [&] {
             fs::remove(model);
             fs::rename(outside, model);
             fs::create_hard_link(model, outside);
         }, installed},
        {"cut short under the other name", [&] { fs::resize_file(outside, 10); }, none},
        {"mended under the other name", [&] { fs::resize_file(outside, size); }, installed},
        {"the other name removed", [&] { fs::remove(outside); }, installed},
        {"the folder moved away, an empty one in its place", [&] {
             fs::rename(models, folder.root() / "models.old");
             fs::create_directory(models);
         }, none},
        {"the folder back", [&] {
             fs::remove(models);
             fs::rename(folder.root() / "models.old", models);
         }, installed},
        {"the data folder moved away, an empty one in its place", [&] {
             fs::rename(folder.root(), elsewhere / "data");
             fs::create_directories(models);
             fs::copy_file(elsewhere / "data" / "config.json", folder.config_file());
         }, none},
        {"the data folder back", [&] {
             fs::remove_all(folder.root());
             fs::rename(elsewhere / "data", folder.root());
         }, installed},
    };
    ServerProcess server(folder, ServerStart{{"--no-preload"}});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Twice: the answer that is kept must be the same.
        for (int ask = 0; ask < 2; ++ask) {
            const Json health = server.get("/v1/health").json();
            EXPECT_EQ(health["models_installed"], step.expected);
            EXPECT_EQ(health["status"], step.expected.empty() ? "no_model" : "idle");
        }
    }
    server.stop();
}

// The health status as a user sets the server up, one step after the other.
TEST(ServerE2E, HealthFollowsTheSetUp) {
    DataFolder folder;
    {
        ServerProcess server(folder);
        Json health = server.get("/v1/health").json();
        EXPECT_EQ(health["status"], "no_engine");
        EXPECT_EQ(health["setup_required"], true);
        EXPECT_EQ(health["engine"]["installed"], false);
        EXPECT_EQ(health["default_model"], nullptr);
        server.stop();
    }
    folder.install_engine("cpu", Json{{"ready_after_s", 3}});
    {
        ServerProcess server(folder);
        Json health = server.get("/v1/health").json();
        EXPECT_EQ(health["status"], "no_model");
        EXPECT_EQ(health["models_installed"], Json::array());
        EXPECT_EQ(health["capabilities"]["edits"], false);
        server.stop();
    }
    folder.install_model("flux2-klein-4b-q4");
    {
        ServerProcess server(folder, ServerStart{{"--no-preload"}});
        EXPECT_EQ(health_status(server), "idle");
        // A load takes three seconds: "loading" meanwhile, then "ready".
        auto load = std::async(std::launch::async, [&] {
            return server.request("POST", "/v1/models/auto/load");
        });
        EXPECT_TRUE(eventually([&] { return health_status(server) == "loading"; }, 30s));
        RawAnswer loaded = load.get();
        EXPECT_EQ(loaded.status, 200) << loaded.body;
        EXPECT_EQ(loaded.json()["status"], "loaded");
        EXPECT_EQ(loaded.json()["model"], "flux2-klein-4b-q4");
        EXPECT_EQ(member_names(loaded.json()), (std::vector<std::string>{"status", "model", "engine"}));
        Json health = server.get("/v1/health").json();
        EXPECT_EQ(member_names(health),
                  (std::vector<std::string>{"status", "version", "api_version", "uptime_seconds", "engine",
                                            "default_model", "models_installed", "hardware", "queue", "stats",
                                            "setup_required", "warnings", "capabilities"}));
        EXPECT_EQ(health["capabilities"].dump(),
                  R"({"generations":true,"edits":true,"async_jobs":true,"max_n":4,"max_reference_images":4,)"
                  R"("size":{"min":256,"max":2048,"multiple_of":16},"output_formats":["png","jpeg","webp"],)"
                  R"("response_formats":["b64_json","url"]})");
        EXPECT_EQ(health["stats"].dump(), R"({"completed":0,"failed":0})");
        EXPECT_EQ(health["status"], "ready");
        EXPECT_EQ(health["setup_required"], false);
        EXPECT_EQ(health["models_installed"], Json::array({"flux2-klein-4b-q4"}));
        EXPECT_EQ(health["queue"], (Json{{"length", 0}, {"busy", false}, {"max", 32}}));
        // The model list marks it loaded.
        Json models = server.get("/v1/models").json();
        ASSERT_EQ(models["data"].size(), 1u);
        EXPECT_EQ(models["data"][0]["loaded"], true);
        Json all = server.get("/v1/models?all=true").json();
        EXPECT_EQ(member_names(all), (std::vector<std::string>{"object", "data"}));
        EXPECT_EQ(all["data"].size(), 5u);
        for (const Json& model : all["data"]) {
            EXPECT_EQ(member_names(model),
                      (std::vector<std::string>{"id", "object", "created", "owned_by", "name", "description",
                                                "installed", "loaded", "license", "size_bytes",
                                                "recommended_memory_gb", "supports_edit", "max_reference_images",
                                                "min_memory_gb", "defaults"}));
            EXPECT_EQ(member_names(model["defaults"]), (std::vector<std::string>{"steps", "guidance_scale", "size"}));
            // The catalog's whole figures are written as whole numbers.
            for (const char* figure : {"recommended_memory_gb", "min_memory_gb"}) {
                const Json& value = model[figure];
                if (value.is_number() && value.get<double>() == std::trunc(value.get<double>()))
                    EXPECT_TRUE(value.is_number_integer()) << model["id"] << " " << figure << ": " << value.dump();
            }
        }
        // Unloaded: "idle" again.
        EXPECT_EQ(server.request("POST", "/v1/engine/unload").body, R"({"status":"unloaded"})");
        EXPECT_EQ(health_status(server), "idle");
        server.stop();
    }
    // An engine program that exits while loading: the load answers 500 with the engine's code,
    // and the status reads "error".
    folder.set_scenario("cpu", Json{{"exit_during_load", {{"after_s", 0}, {"lines", {"[ERROR] no device"}}, {"code", 1}}}});
    {
        ServerProcess server(folder, ServerStart{{"--no-preload"}});
        RawAnswer failed = server.request("POST", "/v1/models/flux2-klein-4b-q4/load");
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.json()["error"]["code"], "engine_start_failed");
        EXPECT_EQ(health_status(server), "error");
        server.stop();
    }
}

TEST(ServerE2E, ModelLoadRefusals) {
    DataFolder folder;
    folder.install_engine();
    ServerProcess server(folder);
    struct Case {
        std::string target;
        int status;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"/v1/models/auto/load", 503, "no_model_installed",
         "No models are installed. Run: image-server models download"},
        {"/v1/models/z-image-turbo-q8/load", 400, "model_not_installed",
         "Model 'z-image-turbo-q8' is not installed on this server. Download it from Setup in the "
         "studio (/ui)."},
        {"/v1/models/nope/load", 400, "model_not_found", "Unknown model 'nope'. Available: none"},
    };
    for (const Case& c : cases) {
        RawAnswer a = server.request("POST", c.target);
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.json()["error"]["code"], c.code);
        EXPECT_EQ(a.json()["error"]["message"], c.message);
    }
    EXPECT_EQ(server.get("/v1/models").body, R"({"object":"list","data":[]})");
}

// A message that repeats a client's value repeats its first 200 characters and "…", however
// long the value: the answer stays small, and still shows how the value begins.
TEST(ServerE2E, AnswersRepeatOnlyTheStartOfALongValue) {
    DataFolder folder;
    folder.install_engine();
    ServerProcess server(folder);
    // Text whose every stretch of 200 characters differs from the one before it.
    auto text = [](std::size_t characters, const std::string& unit = "abcdefghijklmnopq") {
        std::string out;
        while (out.size() < characters * unit.size() / util::code_points(unit)) out += unit;
        return out.substr(0, characters * unit.size() / util::code_points(unit));
    };
    const std::string huge = text(10000000);
    const std::string megabyte = text(1000000);
    const std::string in_head = text(10000);
    const std::string accents = text(5000, "\u00e9\u00e8\u00ea");
    const std::string at_limit = text(200);
    const std::string past_limit = text(201);
    // The value as the answer shows it.
    auto shown = [](const std::string& value, std::size_t bytes) {
        return value.size() > bytes ? value.substr(0, bytes) + "\u2026" : value;
    };
    const std::string unknown = "Unknown model '";
    const std::string none = "'. Available: none";
    struct Case {
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
        int status;
        Json code;
        Json param;
        std::string message;
    };
    auto job = [](const std::string& model) { return Json{{"prompt", "p"}, {"model", model}}.dump(); };
    // An edit form whose model is 500000 bytes that are not UTF-8, each read as a character of its
    // own (U+FFFD); its image is readable, so that the model is looked at.
    test_support::MultipartForm not_text;
    not_text.file("image", test_support::make_png(8, 8)).field("prompt", "p").field("model", std::string(500000, '\x80'));
    std::string replaced;
    for (int i = 0; i < 200; ++i) replaced += "\uFFFD";
    const Case cases[] = {
        {"POST", "/v1/jobs", "application/json", job(huge), 400, "model_not_found", "model",
         unknown + shown(huge, 200) + none},
        {"POST", "/v1/jobs", "application/json", job(accents), 400, "model_not_found", "model",
         unknown + shown(accents, 400) + none},
        {"POST", "/v1/jobs", "application/json", job(at_limit), 400, "model_not_found", "model",
         unknown + at_limit + none},
        {"POST", "/v1/jobs", "application/json", job(past_limit), 400, "model_not_found", "model",
         unknown + shown(past_limit, 200) + none},
        {"POST", "/v1/images/generations", "application/json", job(megabyte), 400, "model_not_found", "model",
         unknown + shown(megabyte, 200) + none},
        {"POST", "/v1/setup/model", "application/json", Json{{"model", megabyte}}.dump(), 400, "invalid_parameter",
         "model", unknown + shown(megabyte, 200) + "'"},
        {"POST", "/v1/setup/engine", "application/json", Json{{"backend", megabyte}}.dump(), 400,
         "invalid_parameter", "backend", "Engine '" + shown(megabyte, 200) + "' is not available on this platform"},
        {"POST", "/v1/models/" + in_head + "/load", "", "", 400, "model_not_found", "model",
         unknown + shown(in_head, 200) + none},
        {"GET", "/v1/jobs/" + in_head, "", "", 404, "job_not_found", nullptr,
         "No job '" + shown(in_head, 200) + "' (it may have expired)"},
        {"POST", "/v1/jobs/" + in_head + "/cancel", "", "", 404, "job_not_found", nullptr,
         "No job '" + shown(in_head, 200) + "' (it may have expired)"},
        {"DELETE", "/v1/jobs/" + in_head, "", "", 404, "job_not_found", nullptr,
         "No job '" + shown(in_head, 200) + "' (it may have expired)"},
        {"POST", "/v1/images/edits", "application/x-www-form-urlencoded",
         megabyte + megabyte + "=" + std::string(1048577, 'v'), 400, nullptr, nullptr,
         "Form field '" + shown(megabyte, 200) + "' is larger than 1048576 bytes"},
        {"POST", "/v1/images/edits", not_text.content_type(), not_text.body(), 400, "model_not_found", "model",
         unknown + replaced + "\u2026" + none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 40) + " " + c.body.substr(0, 40));
        Headers headers;
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        RawAnswer a = server.request(c.method, c.target, c.body, headers);
        EXPECT_EQ(a.status, c.status);
        EXPECT_LT(a.body.size(), 4096u);
        if (a.body.size() >= 4096) continue;  // the whole value again: too long to show
        const Json error = a.json()["error"];
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["param"], c.param);
        EXPECT_EQ(error["message"], c.message);
    }
    EXPECT_EQ(server.stop(), 0);
}

// Set-up through the API against the stand-ins: an engine build, then a model, with progress;
// refusals; a cancel; and the server becoming ready.
TEST(ServerE2E, SetUpThroughTheApi) {
    SetupSources sources;
    DataFolder folder;
    ServerProcess server(folder, ServerStart{{}, sources.env});

    struct Refusal {
        std::string target;
        Json body;
        int status;
        std::string code;
        Json param;
        std::string message;  // empty: any
    };
    const Refusal refusals[] = {
        {"/v1/setup/engine", Json{{"backend", "metal"}}, 400, "invalid_parameter", "backend",
         "Engine 'metal' is not available on this platform"},
        {"/v1/setup/model", Json{{"model", "nope"}}, 400, "invalid_parameter", "model",
         "Unknown model 'nope'"},
        {"/v1/setup/engine", Json::object(), 400, "invalid_parameter", "backend", ""},
        {"/v1/setup/model", Json{{"model", 5}}, 400, "invalid_parameter", "model", ""},
    };
    for (const Refusal& r : refusals) {
        RawAnswer a = server.post_json(r.target, r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        EXPECT_EQ(a.json()["error"]["code"], r.code);
        EXPECT_EQ(a.json()["error"]["param"], r.param);
        if (!r.message.empty()) EXPECT_EQ(a.json()["error"]["message"], r.message);
    }
    EXPECT_EQ(server.request("POST", "/v1/setup/cancel").json()["task"], nullptr);

    // The engine build, slowly enough to be seen running and to meet a second request.
    sources.server.set_pace(64, 5ms);
    RawAnswer started = server.post_json("/v1/setup/engine", Json{{"backend", "cpu"}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json()["task"]["state"], "running");
    RawAnswer busy = server.post_json("/v1/setup/model", Json{{"model", "tiny-model"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json()["error"]["code"], "busy");
    EXPECT_EQ(busy.json()["error"]["message"], "Already downloading cpu");
    EXPECT_EQ(busy.json()["error"]["param"], nullptr);
    Json done = wait_task(server);
    EXPECT_EQ(done["task"]["state"], "done") << done["task"];
    EXPECT_EQ(done["task"]["file"], test_support::linux_archive("cpu"));
    EXPECT_TRUE(eventually([&] { return health_status(server) == "no_model"; }, 30s));
    EXPECT_EQ(server.get("/v1/setup").json()["steps"]["engine"], true);

    // A cancelled model download, then the whole model.
    sources.server.set_pace(1024, 20ms);
    ASSERT_EQ(server.post_json("/v1/setup/model", Json{{"model", "tiny-model"}}).status, 200);
    EXPECT_TRUE(eventually([&] { return server.get("/v1/setup").json()["task"]["done"].get<int>() > 0; }, 30s));
    server.request("POST", "/v1/setup/cancel");
    Json cancelled = wait_task(server);
    EXPECT_EQ(cancelled["task"]["state"], "cancelled");
    EXPECT_EQ(cancelled["task"]["error"], nullptr);

    sources.server.set_pace(1 << 20, 0ms);
    ASSERT_EQ(server.post_json("/v1/setup/model", Json{{"model", "tiny-model"}}).status, 200);
    Json model_done = wait_task(server);
    EXPECT_EQ(model_done["task"]["state"], "done") << model_done["task"];
    // The follow-up warms the new default model up: the server becomes ready.
    EXPECT_TRUE(eventually([&] { return health_status(server) == "ready"; }, 60s))
        << server.get("/v1/health").body;
    Json setup = server.get("/v1/setup").json();
    EXPECT_EQ(setup["ready"], true);
    EXPECT_EQ(setup["models"][0]["active"], true);
    EXPECT_EQ(server.stop(), 0);
    Json saved = Json::parse(test_support::read_file(folder.config_file()));
    EXPECT_EQ(saved["backend"], "cpu");
    EXPECT_EQ(saved["default_model"], "tiny-model");
}

// Ctrl+C ends the server in order: the engine process goes with it.
TEST(ServerE2E, SigintStopsTheServerAndItsEngine) {
    DataFolder folder;
    folder.install_engine();
    folder.install_model("flux2-klein-4b-q4");
    ServerProcess server(folder);
    ASSERT_TRUE(eventually([&] { return health_status(server) == "ready"; }, 60s));
    int engine_pid = 0;
    for (const Json& r : folder.records())
        if (r["event"] == "start" && r["argv"].size() > 2) engine_pid = r["pid"];
    ASSERT_GT(engine_pid, 0);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGINT), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    EXPECT_TRUE(eventually([&] { return ::kill(engine_pid, 0) != 0; }, 10s));
}

namespace {

const std::string NOT_FOUND = R"({"error":{"message":"Not found","type":"not_found_error"}})";

// A generation request as JSON.
Json generation(const std::string& prompt, int steps = 4, const std::string& format = "url") {
    return Json{{"prompt", prompt}, {"steps", steps}, {"size", "256x256"}, {"response_format", format}};
}

// Waits until the job of `id` has the status `status`.
bool job_reaches(ServerProcess& server, const std::string& id, const std::string& status) {
    return eventually([&] { return server.get("/v1/jobs/" + id).json()["status"] == status; }, 60s);
}

}  // namespace

// Ctrl+C while one job runs and another waits: both waiting clients get their answer, the
// process ends within seconds, and the engine program goes with it.
TEST(ServerE2E, SigintAnswersTheWaitingClientsAndEndsInOrder) {
    DataFolder folder;
    folder.install_engine("cpu", Json{{"step_delay_ms", 200}});
    folder.install_model("flux2-klein-4b-q4");
    ServerProcess server(folder);
    auto running = std::async(std::launch::async, [&] {
        return server.post_json("/v1/images/generations", generation("running", 100));
    });
    ASSERT_TRUE(eventually([&] {
        return server.get("/v1/health").json()["queue"]["busy"] == true;
    }, 60s));
    auto queued = std::async(std::launch::async, [&] {
        return server.post_json("/v1/images/generations", generation("queued"));
    });
    ASSERT_TRUE(eventually([&] {
        return server.get("/v1/health").json()["queue"]["length"] == 1;
    }, 30s));
    int engine_pid = 0;
    for (const Json& r : folder.records())
        if (r["event"] == "start" && r["argv"].size() > 2) engine_pid = r["pid"];

    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGINT), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    for (auto* answer : {&queued, &running}) {
        RawAnswer a = answer->get();
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.json()["error"]["code"], "server_shutdown");
        EXPECT_EQ(a.json()["error"]["message"], "The server is shutting down");
    }
    EXPECT_TRUE(eventually([&] { return ::kill(engine_pid, 0) != 0; }, 10s));
}

TEST(ServerE2E, LoadAndUnloadRefuseWhileJobsRunOrWait) {
    DataFolder folder;
    folder.install_engine("cpu", Json{{"step_delay_ms", 100}});
    folder.install_model("flux2-klein-4b-q4");
    ServerProcess server(folder);
    std::string first = server.post_json("/v1/jobs", generation("first", 60)).json()["id"];
    ASSERT_TRUE(job_reaches(server, first, "running"));
    RawAnswer load = server.request("POST", "/v1/models/flux2-klein-4b-q4/load");
    EXPECT_EQ(load.status, 409);
    EXPECT_EQ(load.json()["error"]["message"], "A generation is running; try again when the queue is idle");
    EXPECT_EQ(load.json()["error"]["code"], "busy");
    std::string second = server.post_json("/v1/jobs", generation("second")).json()["id"];
    server.request("POST", "/v1/jobs/" + first + "/cancel");
    // The running job may take a moment to let go; the second one waits meanwhile or runs.
    RawAnswer unload = server.request("POST", "/v1/engine/unload");
    EXPECT_EQ(unload.status, 409);
    EXPECT_EQ(unload.json()["error"]["message"],
              "Jobs are running or queued; cancel them or wait before unloading");
    ASSERT_TRUE(job_reaches(server, second, "succeeded"));
    EXPECT_EQ(server.request("POST", "/v1/engine/unload").status, 200);
}

// The file route serves the images of a finished job and nothing else: not other names, not
// other jobs, not links (to files outside the outputs folder or inside it), not anything but a
// regular file, not anything outside the outputs folder, however the path is encoded.
TEST(ServerE2E, TheFileRouteServesOnlyTheJobsOwnImages) {
    DataFolder folder;
    folder.install_engine();
    folder.install_model("flux2-klein-4b-q4");
    const std::string secret = "SECRET-" + util::base64url_encode_nopad(util::secure_random_bytes(12));
    test_support::write_file(folder.root() / "secret.txt", secret);
    ServerProcess server(folder);
    RawAnswer made = server.post_json("/v1/images/generations", generation("a lighthouse"));
    ASSERT_EQ(made.status, 200) << made.body;
    std::string url = made.json()["data"][0]["url"];
    auto id_in = [](const std::string& url) {
        std::string id = url.substr(url.find("/v1/files/") + 10);
        return id.substr(0, id.find('/'));
    };
    const std::string id = id_in(url);
    const fs::path outputs = folder.root() / "outputs";
    fs::path stored = outputs / id / "0.png";
    RawAnswer other = server.post_json("/v1/images/generations", generation("a harbour"));
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string other_id = id_in(other.json()["data"][0]["url"]);

    // Without a key, and with a wrong one: the bytes of the stored file.
    for (const std::optional<std::string>& key : {std::optional<std::string>(""), std::optional<std::string>("wrong")}) {
        RawAnswer file = server.request("GET", "/v1/files/" + id + "/0.png", "", {}, key);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.header("content-type"), "image/png");
        EXPECT_EQ(file.header("cache-control"), "private, max-age=86400");
        EXPECT_EQ(file.body, test_support::read_file(stored));
    }
    std::string running_id = server.post_json("/v1/jobs", generation("slow", 4)).json()["id"];
    std::vector<std::string> refused{
        "/v1/files/" + id + "/1.png", "/v1/files/" + id + "/0.jpg", "/v1/files/" + id + "/00.png",
        "/v1/files/" + id + "/0.PNG", "/v1/files/" + id + "/a.png", "/v1/files/" + util::to_upper(id) + "/0.png",
        "/v1/files/job_000000000000000000000000/0.png",
        "/v1/files/" + id + "/..%2f..%2fsecret.txt", "/v1/files/" + id + "/%2e%2e%2f%2e%2e%2fsecret.txt",
        "/v1/files/%2e%2e/secret.txt", "/v1/files/" + id + "/%252e%252e%252fsecret.txt",
        "/v1/files/" + id + "%2f..%2f..%2fsecret.txt/0.png", "/v1/files/" + id + "/0.png%00.txt",
        "/v1/files/..%2f..%2f/secret.txt",
    };
    for (const std::string& target : refused) {
        RawAnswer a = server.request("GET", target, "", {}, "");
        EXPECT_TRUE(a.status == 404) << target << " " << a.status;
        EXPECT_EQ(a.body.find(secret), std::string::npos) << target;
        if (a.status == 404 && a.body != NOT_FOUND)
            EXPECT_EQ(a.json()["error"]["type"], "not_found_error") << target;
    }
    // Two segments exactly: anything else is the general 404 of an unknown path.
    EXPECT_EQ(server.request("GET", "/v1/files/" + id + "/0.png/x", "", {}, "").json()["error"]["message"],
              "Not Found");
    EXPECT_EQ(server.request("GET", "/v1/files/" + id + "/1.png", "", {}, "").body, NOT_FOUND);

    // A link put in place of the image is not followed: to a file outside the outputs folder,
    // nor to one inside it (another job's image), nor as the job's folder; anything else but a
    // regular file (a FIFO, which would hold the reader until a writer comes) is refused at once.
    const std::string target = "/v1/files/" + id + "/0.png";
    const std::string original = test_support::read_file(stored);
    for (const fs::path& linked : {folder.root() / "secret.txt", outputs / other_id / "0.png"}) {
        fs::remove(stored);
        fs::create_symlink(linked, stored);
        EXPECT_EQ(server.request("GET", target, "", {}, "").body, NOT_FOUND) << linked;
    }
    fs::remove(stored);
    fs::rename(outputs / id, outputs / (id + ".away"));
    fs::create_directory_symlink(outputs / other_id, outputs / id);
    EXPECT_EQ(server.request("GET", target, "", {}, "").body, NOT_FOUND) << "linked folder";
    fs::remove(outputs / id);
    fs::rename(outputs / (id + ".away"), outputs / id);
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    EXPECT_EQ(server.request("GET", target, "", {}, "").body, NOT_FOUND) << "FIFO";
    fs::remove(stored);
    test_support::write_file(stored, original);
    EXPECT_EQ(server.request("GET", target, "", {}, "").body, original);
    // A listed file gone from disk: not found, not a server error.
    fs::remove(stored);
    EXPECT_EQ(server.request("GET", "/v1/files/" + id + "/0.png", "", {}, "").body, NOT_FOUND);
    // A deleted job serves nothing.
    EXPECT_EQ(server.request("DELETE", "/v1/jobs/" + id).json()["deleted"], true);
    EXPECT_EQ(server.request("GET", "/v1/files/" + id + "/0.png", "", {}, "").body, NOT_FOUND);
    ASSERT_TRUE(job_reaches(server, running_id, "succeeded"));
}

namespace {

// The soft limit of open descriptors of process `pid` (from /proc/<pid>/limits), or -1.
long open_file_limit(int pid) {
    std::string limits = test_support::read_file("/proc/" + std::to_string(pid) + "/limits");
    auto line = limits.find("Max open files");
    if (line == std::string::npos) return -1;
    return std::strtol(limits.c_str() + line + std::strlen("Max open files"), nullptr, 10);
}

}  // namespace

// Five hundred clients that send their request heads slowly do not lock the owner out: the
// server raises its descriptor limit at start, and at its connection cap it closes the
// connection that has waited longest. A health poll and a job cancel from other clients are
// answered within a second.
TEST(ServerE2E, SlowClientsDoNotLockTheOwnerOut) {
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, 1024u) << "this test opens 500 connections";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    DataFolder folder;
    folder.install_engine("cpu", Json{{"step_delay_ms", 200}});
    folder.install_model("flux2-klein-4b-q4");
    ServerStart start;
    start.open_files = {{256, 512}};
    ServerProcess server(folder, start);
    EXPECT_EQ(open_file_limit(server.pid()), 512);
    std::string running = server.post_json("/v1/jobs", generation("running", 100)).json()["id"];
    std::string queued = server.post_json("/v1/jobs", generation("queued")).json()["id"];

    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 500; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port()));
        slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    // Answered once the server has taken in the crowd that came at once (a refusal or no
    // answer at all before the mend) ...
    EXPECT_EQ(call(server.port(), "GET", "/healthz").status, 200);
    // ... and then, while the crowd goes on sending a byte now and then, at once.
    for (auto& client : slow) client->send("x");
    auto timed = [](const std::function<RawAnswer()>& request) {
        auto begun = std::chrono::steady_clock::now();
        RawAnswer answer = request();
        return std::pair{answer, std::chrono::steady_clock::now() - begun};
    };
    auto [health, health_took] = timed([&] { return call(server.port(), "GET", "/healthz"); });
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_LT(health_took, 1s);
    auto [cancel, cancel_took] = timed([&] { return server.request("POST", "/v1/jobs/" + queued + "/cancel"); });
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    EXPECT_EQ(cancel.json()["status"], "cancelled");
    EXPECT_LT(cancel_took, 1s);
    server.request("POST", "/v1/jobs/" + running + "/cancel");
    EXPECT_EQ(server.stop(), 0);
}
