// The asynchronous job routes of the real binary on the test engine program: create, read in both
// forms, cancel and delete, for jobs in each state, the ids that name no job, and answers whose
// images are read without holding up the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "image_api.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace std::chrono_literals;
using test_support::call;
using test_support::ImageApiServer;
using test_support::RawAnswer;

namespace {

// 100 steps of 300 ms: a job that runs for half a minute unless it is stopped.
const Json SLOW{{"prompt", "slow"}, {"steps", 100}, {"size", "256x256"}};

bool has_status(const Json& job, const char* status) { return job["status"] == status; }

std::string id_of(const RawAnswer& a) { return a.json()["id"]; }

}  // namespace

TEST(JobsE2E, CreateAndReadInBothForms) {
    ImageApiServer api(Json{{"step_delay_ms", 300}});
    // A generation and an edit (one image as plain base64, one as a data URL).
    const std::string png = test_support::make_png(48, 32, 3);
    const std::string b64 = util::base64_encode(png);
    struct Create {
        Json body;
        std::string kind;
    };
    const Create creates[] = {
        {Json{{"prompt", "a generation"}, {"size", "256x256"}, {"steps", 1}, {"n", 2}}, "generation"},
        {Json{{"prompt", "an edit"}, {"size", "256x256"}, {"steps", 1}, {"images", {b64, "data:image/png;base64," + b64}}},
         "edit"},
    };
    std::vector<std::string> ids;
    for (const Create& c : creates) {
        RawAnswer a = api.post_json("/v1/jobs", c.body);
        ASSERT_EQ(a.status, 202) << a.body;
        Json job = a.json();
        EXPECT_EQ(job["object"], "image.job");
        EXPECT_EQ(job["kind"], c.kind);
        EXPECT_EQ(job["status"], "queued");
        EXPECT_EQ(job["model"], ImageApiServer::MODEL);
        EXPECT_GE(job["queue_position"].get<int>(), 1);
        EXPECT_EQ(job["progress"], (Json{{"step", 0}, {"total", 0}}));
        for (const char* absent : {"started", "finished", "error", "result"})
            EXPECT_FALSE(job.contains(absent)) << absent;
        ids.push_back(job["id"]);
    }
    EXPECT_NE(ids[0], ids[1]);
    for (const std::string& id : ids) EXPECT_EQ(api.wait_finished(id)["status"], "succeeded") << id;

    // The edit's two references reached the engine.
    std::vector<Json> sent = api.generations();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> refs = ImageApiServer::reference_images(sent[1]);
    ASSERT_EQ(refs.size(), 2u);
    for (const std::string& ref : refs) EXPECT_EQ(test_support::png_header_of(ref)->width, 48);

    // Without a format and with "url": links on the file route that give the stored files
    // without a key; with "b64_json": the stored files themselves.
    const std::string id = ids[0];
    for (const std::string query : {"", "?response_format=url"}) {
        Json job = api.send("GET", "/v1/jobs/" + id + query).json();
        ASSERT_TRUE(job.contains("result")) << job;
        EXPECT_TRUE(job.contains("started"));
        EXPECT_TRUE(job.contains("finished"));
        EXPECT_EQ(job["queue_position"], 0);
        EXPECT_EQ(job["result"]["size"], "256x256");
        ASSERT_EQ(job["result"]["data"].size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string url = job["result"]["data"][i]["url"];
            EXPECT_EQ(url, "http://127.0.0.1/v1/files/" + id + "/" + std::to_string(i) + ".png");
            RawAnswer file = call(api.port(), "GET", "/v1/files/" + id + "/" + std::to_string(i) + ".png");
            EXPECT_EQ(file.status, 200);
            EXPECT_EQ(file.body, api.stored_image(id, std::to_string(i) + ".png"));
        }
    }
    Json inline_job = api.send("GET", "/v1/jobs/" + id + "?response_format=b64_json").json();
    ASSERT_EQ(inline_job["result"]["data"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& image = inline_job["result"]["data"][i];
        EXPECT_FALSE(image.contains("url"));
        EXPECT_EQ(util::base64_decode(image["b64_json"].get<std::string>()),
                  api.stored_image(id, std::to_string(i) + ".png"));
    }
    // The format is checked, letter case included, before the id is looked up.
    for (const std::string& target : {"/v1/jobs/" + id, std::string("/v1/jobs/job_000000000000000000000000")}) {
        RawAnswer bad = api.send("GET", target + "?response_format=B64_JSON");
        EXPECT_EQ(bad.status, 400) << target;
        EXPECT_EQ(bad.body,
                  R"({"error":{"message":"response_format must be 'url' or 'b64_json'","type":"invalid_request_error",)"
                  R"("code":"invalid_parameter","param":"response_format"}})");
    }
    // Cancelling a finished job leaves it as it is.
    RawAnswer cancel = api.send("POST", "/v1/jobs/" + id + "/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.json()["status"], "succeeded");
    EXPECT_FALSE(cancel.json().contains("error"));
}

TEST(JobsE2E, CancelQueuedAndRunningJobs) {
    ImageApiServer api(Json{{"step_delay_ms", 300}});
    const std::string running = id_of(api.post_json("/v1/jobs", SLOW));
    api.wait_job(running, [](const Json& job) { return has_status(job, "running"); });
    const std::string queued = id_of(api.post_json("/v1/jobs", SLOW));
    EXPECT_EQ(api.send("GET", "/v1/jobs/" + queued).json()["queue_position"], 1);

    // A queued job is cancelled at once and never started.
    RawAnswer a = api.send("POST", "/v1/jobs/" + queued + "/cancel");
    ASSERT_EQ(a.status, 200);
    Json job = a.json();
    EXPECT_EQ(job["status"], "cancelled");
    EXPECT_EQ(job["error"], (Json{{"code", "cancelled"}, {"message", "Cancelled by client"}}));
    EXPECT_TRUE(job.contains("finished"));
    EXPECT_FALSE(job.contains("started"));
    EXPECT_EQ(job["queue_position"], 0);
    EXPECT_EQ(api.health()["queue"]["length"], 0);

    // A running job is still running when the cancel answers, and ends cancelled once the engine
    // has let it go.
    RawAnswer b = api.send("POST", "/v1/jobs/" + running + "/cancel");
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(b.json()["status"], "running");
    EXPECT_TRUE(b.json()["started"].is_number_integer());
    Json ended = api.wait_finished(running);
    EXPECT_EQ(ended["status"], "cancelled");
    EXPECT_EQ(ended["error"]["code"], "cancelled");
    EXPECT_FALSE(ended.contains("result"));
    // The engine never saw the queued job.
    EXPECT_EQ(api.generations().size(), 1u);
}

TEST(JobsE2E, DeleteRunningAndFinishedJobs) {
    ImageApiServer api(Json{{"step_delay_ms", 300}});
    const std::string finished = id_of(api.post_json("/v1/jobs", Json{{"prompt", "quick"}, {"steps", 1}, {"size", "256x256"}}));
    ASSERT_EQ(api.wait_finished(finished)["status"], "succeeded");
    ASSERT_TRUE(fs::exists(api.outputs() / finished / "0.png"));
    ASSERT_EQ(call(api.port(), "GET", "/v1/files/" + finished + "/0.png").status, 200);

    // A running job: the deletion answers once the job has ended.
    const std::string running = id_of(api.post_json("/v1/jobs", SLOW));
    api.wait_job(running, [](const Json& job) { return has_status(job, "running"); });
    RawAnswer deleted = api.send("DELETE", "/v1/jobs/" + running);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, R"({"id":")" + running + R"(","deleted":true})");
    // The job had ended when the answer came: the worker is free, and the engine had been told
    // to stop the job.
    EXPECT_FALSE(api.health()["queue"]["busy"].get<bool>());
    bool told = false;
    for (const Json& r : api.folder.records())
        told = told || (r["event"] == "request" && util::ends_with(r["path"].get<std::string>(), "/cancel"));
    EXPECT_TRUE(told);

    // A finished job: its folder goes with it.
    EXPECT_EQ(api.send("DELETE", "/v1/jobs/" + finished).body, R"({"id":")" + finished + R"(","deleted":true})");
    EXPECT_FALSE(fs::exists(api.outputs() / finished));
    // Deleting changes no count of finished jobs.
    Json stats = api.health()["stats"];
    EXPECT_EQ(stats["completed"], 1);
    EXPECT_EQ(stats["failed"], 0);

    // Afterwards every route of the id answers 404, the file route too; and so do ids that were
    // never made or differ from a real one in letter case.
    const std::string live = id_of(api.post_json("/v1/jobs", Json{{"prompt", "kept"}, {"steps", 1}, {"size", "256x256"}}));
    EXPECT_EQ(api.wait_finished(live)["status"], "succeeded");
    for (const std::string& id : {running, finished, std::string("job_unknown"), util::to_upper(live),
                                  live.substr(0, live.size() - 1)}) {
        for (const auto& [method, target] : {std::pair<std::string, std::string>{"GET", "/v1/jobs/" + id},
                                             {"POST", "/v1/jobs/" + id + "/cancel"},
                                             {"DELETE", "/v1/jobs/" + id}}) {
            RawAnswer a = api.send(method, target);
            EXPECT_EQ(a.status, 404) << method << " " << target;
            EXPECT_EQ(a.body, R"({"error":{"message":"No job ')" + id +
                                  R"x(' (it may have expired)","type":"not_found_error","code":"job_not_found","param":null}})x")
                << method << " " << target;
        }
    }
    EXPECT_EQ(call(api.port(), "GET", "/v1/files/" + finished + "/0.png").status, 404);
}

// The images of a b64_json answer are read off the event loop: while one cannot be read yet (a
// FIFO stands in its place until the test writes to it), the server answers everyone else.
TEST(JobsE2E, ReadingAJobsImagesForAnAnswerLeavesTheServerFree) {
    ImageApiServer api;
    RawAnswer made = api.post_json("/v1/jobs", Json{{"prompt", "p"}, {"size", "256x256"}, {"steps", 1}});
    ASSERT_EQ(made.status, 202) << made.body;
    const std::string id = id_of(made);
    ASSERT_EQ(api.wait_finished(id)["status"], "succeeded");
    const fs::path image = api.outputs() / id / "0.png";
    const std::string stored = test_support::read_file(image);
    fs::remove(image);
    ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);

    test_support::RawClient reader(api.port());
    reader.send(test_support::request_text("GET", "/v1/jobs/" + id + "?response_format=b64_json",
                                           {{"Authorization", std::string("Bearer ") + test_support::DataFolder::KEY}}));
    // The server has opened the FIFO for reading (on a worker) once a writer can open it.
    int writer = -1;
    ASSERT_TRUE(test_support::eventually([&] {
        writer = ::open(image.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }, 30s));
    // Meanwhile the loop answers at once.
    EXPECT_NO_THROW({
        test_support::RawClient probe(api.port());
        probe.send(test_support::request_text("GET", "/healthz"));
        EXPECT_EQ(probe.read_answer(5s).status, 200);
    });
    // The image arrives: the answer carries it.
    ::fcntl(writer, F_SETFL, 0);
    EXPECT_EQ(::write(writer, stored.data(), stored.size()), static_cast<ssize_t>(stored.size()));
    ::close(writer);
    RawAnswer answer = reader.read_answer(30s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(util::base64_decode(answer.json()["result"]["data"][0]["b64_json"].get<std::string>()), stored);
}
