// The test engine program stands in for the real engine in every engine, job and API test; these
// tests hold it to the behaviour those tests rely on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/json.hpp"
#include "engine_harness.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"
#include "test_http_client.hpp"
#include "test_png.hpp"

namespace fs = std::filesystem;
using image_server::Json;
using namespace image_server::platform;
using test_support::http_call;

namespace {

// Counts every occurrence, overlapping ones too, since each search restarts one character past the
// last match: in "aaa", "aa" is found at 0 and 1, giving 2. An empty part is found at every
// position, so count(text, "") is text.size() + 1.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One test engine process with its output collected.
class RunningEngine {
public:
    // Writes a placeholder model file, installs the test engine with the scenario under dir/bin
    // and starts it at once. Unless with_model is false, "--diffusion-model <dir>/model.gguf" goes
    // ahead of the extra arguments. A port of 0 means a free loopback port, while a nonzero one
    // sets fixed_port_, so wait_ready never moves the program elsewhere.
    RunningEngine(const fs::path& dir, const Json& scenario, std::vector<std::string> extra = {},
                  bool with_model = true, int port = 0)
        : fixed_port_(port != 0) {
        fs::create_directories(dir);
        test_support::write_file(dir / "model.gguf", "weights");
        program_ = test_support::install_test_engine(dir / "bin", "cpu", scenario);
        extra_ = std::move(extra);
        if (with_model) extra_.insert(extra_.begin(), {"--diffusion-model", (dir / "model.gguf").string()});
        start(port ? port : free_loopback_port());
    }
    // Joins the reader thread, so it never outlives the buffer and mutex it writes to.
    ~RunningEngine() { end(); }
    int port() const { return port_; }
    ChildProcess& process() { return *process_; }
    const std::vector<std::string>& argv() const { return argv_; }
    // The program's own folder, which start also makes its working directory.
    fs::path folder() const { return program_.parent_path(); }
    // The output so far, while the program runs.
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // The output once it holds `part` at least `times` times: a job's last lines may still be on
    // their way through the pipe when its status says it has ended.
    std::string output_holding(const std::string& part, size_t times = 1) {
        // Polls every 10 ms for up to 30 s. On timeout the EXPECT records a failure, but the
        // output gathered so far is still returned and the test goes on.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string out = output();
        while (count(out, part) < times && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            out = output();
        }
        EXPECT_GE(count(out, part), times) << out;
        return out;
    }
    // Once the program has exited: its whole output. The reader may still be passing on the
    // last bytes when the exit is seen, so this waits for it to reach the end.
    std::string final_output() {
        std::unique_lock lock(mutex_);
        // The predicate covers a notification sent before this wait began as well as spurious
        // wake-ups.
        EXPECT_TRUE(ended_.wait_for(lock, std::chrono::seconds(30), [this] { return output_ended_; }))
            << "the output did not end";
        return output_;
    }

    // Status of GET capabilities, 0 while nothing listens.
    int probe() {
        // Any exception from the call, such as a refused connection before the program binds its
        // port, counts as nothing listening.
        try {
            return http_call(port_, "GET", "/sdcpp/v1/capabilities").status;
        } catch (const std::exception&) {
            return 0;
        }
    }
    void wait_ready() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // attempt counts every probe, not only restarts, so a restart is tried only within the
        // first four probes. The 60 s deadline is not reset by a restart.
        for (int attempt = 1;; ++attempt) {
            int status = probe();
            // Only a program that still runs answered: another test's program may have taken
            // the port between our probe for a free one and the program's bind. Ours then ends
            // with code 0, as the real one does, and starts once more on another port.
            if (!process_->alive() && !fixed_port_ && process_->returncode() == 0 && attempt < 5) {
                end();
                start(free_loopback_port());
                continue;
            }
            // An ASSERT here returns from wait_ready only; the calling test records the failure
            // and goes on.
            ASSERT_TRUE(process_->alive()) << "the engine ended: " << final_output();
            if (status == 200) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine never became ready";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string submit(const Json& body) {
        auto answer = http_call(port_, "POST", "/sdcpp/v1/img_gen", body.dump());
        // The id is the empty string when the answer has no id member.
        EXPECT_EQ(answer.status, 202) << answer.body;
        return Json::parse(answer.body).value("id", "");
    }
    Json job(const std::string& id) {
        auto answer = http_call(port_, "GET", "/sdcpp/v1/jobs/" + id);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return Json::parse(answer.body);
    }
    // Polls until the job's status is `until` or has ended.
    Json wait_job(const std::string& id, const std::string& until = "") {
        // Polls every 10 ms for up to 60 s. An empty until also stops on a job with no status
        // member, since value then gives "". On timeout a failure is recorded and an empty Json
        // comes back.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            Json j = job(id);
            std::string s = j.value("status", "");
            if (s == until || s == "completed" || s == "failed" || s == "cancelled") return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "job " << id << " never ended";
        return {};
    }

private:
    void start(int port) {
        port_ = port;
        SpawnOptions options;
        // The extra arguments come after these fixed ones. argv_ keeps the full list for
        // comparison with what the engine records at its start.
        options.argv = {program_.string(), "--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port_),
                        "--steps", "3"};
        options.argv.insert(options.argv.end(), extra_.begin(), extra_.end());
        options.cwd = program_.parent_path();
        argv_ = options.argv;
        // Reset before each spawn, so that final_output after a restart waits for the new reader.
        // output_ is not cleared, so text from a program that wait_ready replaced stays ahead of
        // the new program's.
        output_ended_ = false;
        process_ = std::make_unique<ChildProcess>(options);
        // The reader moves the output descriptor into its capture. It appends each chunk under the
        // mutex until read returns 0 at end of output or a negative value on error.
        reader_ = std::thread([this, fd = process_->take_output_fd()] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<size_t>(n));
            }
            // Setting the flag and notifying under the lock means final_output either sees the
            // flag or is already waiting when the notification comes.
            std::lock_guard lock(mutex_);
            output_ended_ = true;
            ended_.notify_all();
        });
    }
    void end() {
        // The join comes last, after the program is gone, because the reader's loop runs until
        // read stops returning data.
        process_->kill();
        process_->wait();
        reader_.join();
    }

    bool fixed_port_;
    std::vector<std::string> extra_;
    int port_ = 0;
    fs::path program_;
    std::vector<std::string> argv_;
    std::unique_ptr<ChildProcess> process_;
    std::thread reader_;
    // Guards output_ and output_ended_, which the reader thread writes and the test thread reads.
    std::mutex mutex_;
    std::condition_variable ended_;
    std::string output_;
    bool output_ended_ = false;
};

// Only size, batch count and format vary. The same arguments give the same Json, so a recorded
// body can be compared with a fresh call.
Json request(int width, int height, int n = 1, const std::string& format = "png") {
    return Json{{"prompt", "a lighthouse"}, {"negative_prompt", ""}, {"width", width}, {"height", height},
                {"seed", 7}, {"batch_count", n}, {"embed_image_metadata", false},
                {"sample_params", {{"sample_steps", 3}, {"guidance", {{"txt_cfg", 1.0}}}}},
                {"output_format", format}, {"output_compression", 90}};
}

}  // namespace

TEST(TestEngine, GeneratesPngImagesWithProgressOutput) {
    test_support::TempDir dir;
    RunningEngine engine(dir.path(), Json{{"record_file", "record.jsonl"}}, {"--vae-tiling", "--threads", "2"});
    engine.wait_ready();
    // A batch of two at 512x256; the checks below expect each image to be an eighth of that each
    // way, 64x32.
    std::string id = engine.submit(request(512, 256, 2));
    // rfind with a start of 0 looks only at position 0, so this checks that the id begins with
    // job_.
    EXPECT_EQ(id.rfind("job_", 0), 0u);
    EXPECT_EQ(id.size(), std::string("job_6b23128a_00000000").size());
    Json done = engine.wait_job(id);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    const Json& images = done["result"]["images"];
    ASSERT_EQ(images.size(), 2u);
    std::set<std::string> distinct;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(images[i]["index"], i);
        std::string png = image_server::util::base64_decode(images[i]["b64_json"].get<std::string>());
        int w = 0, h = 0;
        ASSERT_TRUE(test_support::png_size(png, w, h));
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 32);
        distinct.insert(png);
    }
    EXPECT_EQ(distinct.size(), 2u);

    // A second job: no weight-loading bars any more.
    EXPECT_EQ(engine.wait_job(engine.submit(request(64, 64)))["status"], "completed");
    // Waits for two copies, one per job.
    std::string out = engine.output_holding("decode_first_stage completed", 2);
    EXPECT_NE(out.find("\r  |"), std::string::npos);
    EXPECT_NE(out.find("| 3/3 - 1.25s/it\x1b[K"), std::string::npos);
    // Counted rather than found: a second copy would mean the bar was drawn for the second job as
    // well.
    EXPECT_EQ(count(out, "| 686/686 - 3.24GB/s"), 1u) << out;

    auto records = test_support::read_records(engine.folder() / "record.jsonl");
    // Searched from the end, because the last start record belongs to the program now running.
    // Earlier ones may come from a program that wait_ready replaced in the same folder.
    auto started = std::find_if(records.rbegin(), records.rend(), [](const Json& r) { return r["event"] == "start"; });
    ASSERT_NE(started, records.rend());
    EXPECT_EQ((*started)["argv"].get<std::vector<std::string>>(), engine.argv());
    bool body_seen = false;
    for (const auto& r : records)
        if (r.value("path", "") == "/sdcpp/v1/img_gen") body_seen = Json::parse(r["body"].get<std::string>()) == request(512, 256, 2) || body_seen;
    EXPECT_TRUE(body_seen);
}

TEST(TestEngine, AnswersEachOutputFormatInThatFormat) {
    test_support::TempDir dir;
    RunningEngine engine(dir.path(), Json::object());
    engine.wait_ready();
    struct Case {
        std::string format;
        std::string magic;  // the first bytes of every file of that format
        size_t at;
    };
    // For WebP the magic sits at byte 8, so each case carries its own offset.
    for (const Case& c : {Case{"png", "\x89PNG\r\n\x1a\n", 0}, Case{"jpeg", "\xff\xd8\xff", 0},
                          Case{"webp", "WEBP", 8}}) {
        SCOPED_TRACE(c.format);
        Json done = engine.wait_job(engine.submit(request(96, 64, 1, c.format)));
        ASSERT_EQ(done["status"], "completed") << done.dump();
        EXPECT_EQ(done["result"]["output_format"], c.format);
        std::string bytes =
            image_server::util::base64_decode(done["result"]["images"][0]["b64_json"].get<std::string>());
        EXPECT_EQ(bytes.substr(c.at, c.magic.size()), c.magic);
    }
}

TEST(TestEngine, CancelsQueuedJobsOnlyAndExpiresFinishedOnes) {
    test_support::TempDir dir;
    // 400 steps of 50 ms make a job last about 20 s, so the first job stays generating and the
    // second stays queued through the cancel calls.
    RunningEngine engine(dir.path(), Json{{"job_steps", 400}, {"step_delay_ms", 50}, {"job_ttl_s", 0}});
    engine.wait_ready();
    std::string running = engine.submit(request(64, 64));
    std::string queued = engine.submit(request(64, 64));
    EXPECT_EQ(engine.wait_job(running, "generating")["status"], "generating");
    // With no cancel policy in the scenario, a generating job refuses cancel with 409, while a
    // queued one is cancelled with 200.
    EXPECT_EQ(http_call(engine.port(), "POST", "/sdcpp/v1/jobs/" + running + "/cancel").status, 409);
    EXPECT_EQ(http_call(engine.port(), "POST", "/sdcpp/v1/jobs/" + queued + "/cancel").status, 200);
    // A finished job answers once more at most (its time-to-live is 0 s), then 410.
    int status = 200;
    // At most five reads; the loop stops at the first status other than 200.
    for (int i = 0; i < 5 && status == 200; ++i) status = http_call(engine.port(), "GET", "/sdcpp/v1/jobs/" + queued).status;
    EXPECT_EQ(status, 410);
    EXPECT_EQ(http_call(engine.port(), "GET", "/sdcpp/v1/jobs/job_00000000_00000099").status, 404);
    EXPECT_EQ(http_call(engine.port(), "POST", "/sdcpp/v1/jobs/job_00000000_00000099/cancel").status, 404);
}

TEST(TestEngine, AcceptingCancelPolicyEndsAGeneratingJob) {
    test_support::TempDir dir;
    // 400 steps of 50 ms keep the job generating long enough for the cancel to reach it.
    RunningEngine engine(dir.path(), Json{{"cancel_policy", "accept"}, {"job_steps", 400}, {"step_delay_ms", 50}});
    engine.wait_ready();
    std::string id = engine.submit(request(64, 64));
    engine.wait_job(id, "generating");
    EXPECT_EQ(http_call(engine.port(), "POST", "/sdcpp/v1/jobs/" + id + "/cancel").status, 200);
    EXPECT_EQ(engine.wait_job(id)["status"], "cancelled");
}

TEST(TestEngine, ReadinessFollowsTheScenario) {
    test_support::TempDir dir;
    // The first two probes that reach the program get 503 and the third gets 200. wait_ready is
    // not called, since it would use up those probes.
    RunningEngine engine(dir.path(), Json{{"ready_after_probes", 2}});
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Probes that find nothing listening return 0 and never reach the program, so they are not
    // counted. The loop ends at the first real answer, the first 503.
    while ((status = engine.probe()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(engine.probe(), 503);
    EXPECT_EQ(engine.probe(), 200);
}

TEST(TestEngine, FailingJobsCarryAGenericMessageAndTheCauseInTheOutput) {
    struct Case {
        const char* what;
        Json scenario;
        std::vector<std::string> extra;
        std::string status;
        std::string message;
        std::string output;
    };
    // The first two cases differ only in backends: under warmup_fails_unless_cpu, adding --backend
    // cpu turns the failed job into a completed one.
    const std::vector<Case> cases{
        {"warm-up on the GPU", Json{{"warmup_fails_unless_cpu", true}}, {"--backend", "Vulkan0"}, "failed",
         "generate_image returned no results", "[ERROR]"},
        {"warm-up on the processor", Json{{"warmup_fails_unless_cpu", true}}, {"--backend", "Vulkan0", "--backend", "cpu"},
         "completed", "", ""},
        {"scripted failure", Json{{"job_fails", {{"message", "boom"}, {"lines", {"[ERROR] sampler exploded"}}}}}, {},
         "failed", "boom", "[ERROR] sampler exploded"},
        {"out of memory", Json{{"oom", "job"}}, {}, "failed", "generate_image returned no results", "out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        RunningEngine engine(dir.path(), c.scenario, c.extra);
        engine.wait_ready();
        Json done = engine.wait_job(engine.submit(request(64, 64)));
        EXPECT_EQ(done["status"], c.status);
        // An empty message skips the error check, and an empty output is met by any output, since
        // count finds the empty string at every position.
        if (!c.message.empty()) {
            EXPECT_EQ(done["error"]["message"], c.message);
        }
        engine.output_holding(c.output);
    }
}

TEST(TestEngine, ExitsLikeTheRealProgramWhenItCannotServe) {
    struct Case {
        const char* what;
        Json scenario;
        bool with_model;
        int code;
        std::string output;
    };
    // These programs exit before they listen, so wait_ready is not called and wait() gives their
    // exit code. With with_model false, no --diffusion-model argument is passed, and the message
    // must name that flag.
    const std::vector<Case> cases{
        {"scripted exit", Json{{"exit_during_load", {{"lines", {"[ERROR] bad weights"}}, {"code", 3}}}}, true, 3,
         "[ERROR] bad weights"},
        {"out of memory while loading", Json{{"oom", "load"}}, true, 1, "out of memory"},
        {"no model file", Json::object(), false, 1, "--diffusion-model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        RunningEngine engine(dir.path(), c.scenario, {}, c.with_model);
        EXPECT_EQ(engine.process().wait(), c.code);
        std::string output = engine.final_output();
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
    // A named model file that does not exist.
    test_support::TempDir dir;
    // The model file exists as usual; only the named --vae file is missing, and the program must
    // name it.
    RunningEngine engine(dir.path(), Json::object(), {"--vae", (dir / "missing.safetensors").string()});
    EXPECT_EQ(engine.process().wait(), 1);
    std::string output = engine.final_output();
    EXPECT_NE(output.find("missing.safetensors"), std::string::npos) << output;
}

TEST(TestEngine, RefusesAFlagItDoesNotKnowLikeTheRealProgram) {
    test_support::TempDir dir;
    // The unknown flag sits between known ones, and the program must stop at it with code 1.
    RunningEngine engine(dir.path(), Json::object(), {"--vae-tiling", "--bogus-flag", "--steps", "2"});
    EXPECT_EQ(engine.process().wait(), 1);
    std::string output = engine.final_output();
    const std::string cause = "[ERROR] test-sd-server - unknown argument: --bogus-flag\n";
    auto at = output.find(cause);
    ASSERT_NE(at, std::string::npos) << output;
    // The cause comes first, then the usage text, longer than the engine's ring of 80 lines.
    EXPECT_GE(count(output.substr(at + cause.size()), "\n"), 200u);
    EXPECT_EQ(output.find("listening on"), std::string::npos);
}

TEST(TestEngine, ExitsWithCodeZeroWhenItsPortIsTaken) {
    // Another program holds the port, as it may between the server's port probe and the bind.
    test_support::TakenPort holder = test_support::take_loopback_port();
    // The holder lives to the end of the test, so the port stays taken while the engine tries it.
    const int port = holder.port;

    test_support::TempDir dir;
    RunningEngine engine(dir.path(), Json::object(), {}, true, port);
    EXPECT_EQ(engine.process().wait(), 0);
    // The listening line still comes out before the exit with code 0; wait_ready relies on that
    // code to try another port.
    EXPECT_NE(engine.final_output().find("listening on: 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(TestEngine, CrashesDuringAJobWhenTold) {
    test_support::TempDir dir;
    // After one step the program prints the given line and exits with code 134, which wait
    // returns.
    RunningEngine engine(dir.path(), Json{{"crash_during_job", {{"after_steps", 1}, {"lines", {"GGML_ASSERT failed"}}, {"code", 134}}}});
    engine.wait_ready();
    engine.submit(request(64, 64));
    EXPECT_EQ(engine.process().wait(), 134);
    EXPECT_NE(engine.final_output().find("GGML_ASSERT failed"), std::string::npos);
}

TEST(TestEngine, EndsOnSigtermUnlessToldToIgnoreIt) {
    test_support::TempDir dir;
    {
        // In its own scope, so this engine is gone before the stubborn one starts.
        RunningEngine engine(dir / "a", Json::object());
        engine.wait_ready();
        engine.process().terminate();
        EXPECT_TRUE(engine.process().wait_for(image_server::Seconds(30)));
    }
    RunningEngine stubborn(dir / "b", Json{{"ignore_sigterm", true}});
    stubborn.wait_ready();
    stubborn.process().terminate();
    // 0.3 s pass without an exit, and the program still answers 200 afterwards; the destructor's
    // kill then ends it.
    EXPECT_FALSE(stubborn.process().wait_for(image_server::Seconds(0.3)));
    EXPECT_EQ(stubborn.probe(), 200);
}

TEST(TestEngine, SparedJobsRunNormallyBeforeTheMisbehaviourStarts) {
    test_support::TempDir dir;
    {
        RunningEngine engine(dir / "lose", Json{{"spare_jobs", 1}, {"lose_jobs", true}});
        engine.wait_ready();
        std::string first = engine.submit(request(64, 64));
        EXPECT_EQ(engine.wait_job(first)["status"], "completed");
        std::string second = engine.submit(request(64, 64));
        // With lose_jobs, the second job is accepted by submit yet unknown afterwards.
        EXPECT_EQ(http_call(engine.port(), "GET", "/sdcpp/v1/jobs/" + second).status, 404);
    }
    {
        RunningEngine engine(dir / "reject", Json{{"spare_jobs", 1}, {"reject_jobs", {{"status", 400}, {"body", "no"}}}});
        engine.wait_ready();
        engine.submit(request(64, 64));
        // Sent directly rather than through submit, which expects 202; the scenario's status and
        // body come back unchanged.
        auto answer = http_call(engine.port(), "POST", "/sdcpp/v1/img_gen", request(64, 64).dump());
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "no");
    }
    RunningEngine engine(dir / "crash", Json{{"spare_jobs", 1}, {"crash_on_submit", {{"code", 3}}}});
    engine.wait_ready();
    engine.submit(request(64, 64));
    // The second submission gets no answer, so http_call throws, and the program exits with the
    // scenario's code 3.
    EXPECT_THROW(http_call(engine.port(), "POST", "/sdcpp/v1/img_gen", request(64, 64).dump()), std::exception);
    EXPECT_EQ(engine.process().wait(), 3);
}
