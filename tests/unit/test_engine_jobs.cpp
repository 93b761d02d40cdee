// The engine's job protocol against the test engine: request bodies, images, progress, cancel
// and the failures of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "image_server/async/event.hpp"
#include "test_png.hpp"
#include "engine_harness.hpp"
#include "image_server/util/text.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using namespace test_support;

// The qwen profile is added so both bodies carry its lora entry; the warm-up job and the caller's
// job are compared as exact JSON text, key order included.
TEST(EngineJobs, BodyWithSamplerLoraAndReferenceImagesByteForByte) {
    EngineHarness h;
    h.add_model(qwen());
    auto engine = h.engine("cpu");
    GenerationRequest request;
    // Quotes in the prompt must reach the body escaped and the non-ASCII bytes unescaped, as the
    // expected text shows.
    request.prompt = "a cat \xE2\x98\x95 \"quoted\"";
    request.negative_prompt = "blurry";
    request.width = 512;
    request.height = 384;
    request.steps = 3;
    request.cfg_scale = 2.5;
    // The largest unsigned 32-bit value, 4294967295, must reach the body as written.
    request.seed = 4294967295;
    request.n = 2;
    request.sampler = "euler_a";
    // The first image holds a NUL, so its length is given; the body carries each reference image
    // base64-encoded, in request order, under ref_images.
    request.reference_images = {std::string("\x89PNG\r\n\x1a\n\0\1", 10), "second"};
    request.output_format = OutputFormat::webp;
    request.output_compression = 80;
    std::vector<std::string> images = h.generate_once(*engine, qwen(), request);
    EXPECT_EQ(images.size(), 2u);
    // The lora is named by file with multiplier 1.0 and appears in both bodies, right after
    // output_compression.
    const std::string lora =
        R"("lora":[{"path":"Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors","multiplier":1.0}])";
    // The warm-up body is fixed: 256 by 256, seed 0, one step, txt_cfg 1.0, png at compression
    // 100, with neither sample_method nor ref_images; both keys appear only when the request sets
    // them.
    EXPECT_EQ(h.bodies_of("/sdcpp/v1/img_gen"),
              (std::vector<std::string>{
                  R"({"prompt":"warm-up","negative_prompt":"","width":256,"height":256,"seed":0,)"
                  R"("batch_count":1,"embed_image_metadata":false,"sample_params":{"sample_steps":1,)"
                  R"("guidance":{"txt_cfg":1.0}},"output_format":"png","output_compression":100,)" +
                      lora + "}",
                  "{\"prompt\":\"a cat \xE2\x98\x95 \\\"quoted\\\"\",\"negative_prompt\":\"blurry\","
                  R"("width":512,"height":384,"seed":4294967295,"batch_count":2,)"
                  R"("embed_image_metadata":false,"sample_params":{"sample_steps":3,)"
                  R"("guidance":{"txt_cfg":2.5},"sample_method":"euler_a"},"output_format":"webp",)"
                  R"("output_compression":80,)" +
                      lora + R"(,"ref_images":["iVBORw0KGgoAAQ==","c2Vjb25k"]})"}));
}

// The test engine answers the three images shuffled; the result must come back in index order.
TEST(EngineJobs, ImagesAnsweredOutOfOrderComeBackInIndexOrder) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"images_out_of_order", true}});
    GenerationRequest request = small_request();
    request.n = 3;
    std::vector<std::string> images = h.generate_once(*engine, klein(), request);
    ASSERT_EQ(images.size(), 3u);
    // Image i must equal make_png(64, 32, 7 + i), so any mix-up of indexes fails here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(images[i], test_support::make_png(64, 32, 7 + i)) << i;
}

TEST(EngineJobs, ProgressIsReportedOncePerChange) {
    EngineHarness h;
    h.add_model(klein());
    // Steps far longer than the poll, so every pair is seen by several polls.
    auto engine = h.engine("cpu", {{"step_delay_ms", 250}});
    // Filled by the callback, once for each change of the (step, total) pair that the polls see.
    std::vector<Progress> reported;
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        async::Event cancel;
        ProgressCallback record = [&](int step, int total) { reported.push_back({step, total}); };
        GenerationRequest request = small_request();
        request.steps = 6;
        auto images = co_await engine->generate(request, cancel, std::move(record));
        EXPECT_EQ(images.size(), 1u);
        co_await engine->stop();
    }());
    std::string seen;
    // A readable trace of every report, printed with each failure.
    for (const auto& p : reported) seen += " " + std::to_string(p.step) + "/" + std::to_string(p.total);
    // The warm-up's last bar (1/1) is a whole line only once the next redraw begins, so on a
    // slow machine it can reach the reader after this job has begun: it is the previous job's.
    if (!reported.empty() && reported.front() == Progress{1, 1}) reported.erase(reported.begin());
    // Each pair stays for several polls but is reported once. (A redrawn bar is a whole line
    // only once the next redraw begins, so the last two bars arrive together at the job's end
    // and the poll may see only the second.)
    ASSERT_GE(reported.size(), 3u) << seen;
    // After a stray warm-up bar is dropped the first report is step 1 of 6; later ones rise
    // strictly, which also rules out a pair reported twice.
    EXPECT_EQ(reported.front(), (Progress{1, 6})) << seen;
    for (size_t i = 1; i < reported.size(); ++i) {
        EXPECT_GT(reported[i].step, reported[i - 1].step) << seen;
        EXPECT_EQ(reported[i].total, 6) << seen;
    }
}

// With cancel_policy "accept" and 100 ms steps the engine ends the job on request and stays up.
TEST(EngineJobs, CancelTakenByTheEngineKeepsItRunning) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"cancel_policy", "accept"}, {"step_delay_ms", 100}});
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        co_await engine->start(klein());
        Outcome o = co_await generation_cancelled_at_first_step(*engine);
        // After a cancel the engine took, the state is back to ready and the process alive, so
        // stop() still has a running engine to shut down.
        EXPECT_EQ(engine->state(), EngineState::ready);
        EXPECT_TRUE(engine->alive());
        co_await engine->stop();
        co_return o;
    }());
    EXPECT_EQ(out.code, "cancelled");
    EXPECT_EQ(out.message, "Generation was cancelled");
    auto requests = h.requests();
    // Exactly one cancel request, not one per poll.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.find("/cancel") != std::string::npos; }),
              1);
}

// Neither scenario takes the cancel: one sets no cancel policy, the other answers it with 404.
// Either way the engine must stop its process to end the job.
TEST(EngineJobs, CancelRefusedStopsTheEngine) {
    for (const Json& scenario : {Json{{"step_delay_ms", 100}},
                                 Json{{"cancel_policy", "refuse"}, {"refuse_status", 404}, {"step_delay_ms", 100}}}) {
        SCOPED_TRACE(scenario.dump());
        EngineHarness h;
        h.add_model(klein());
        LogCapture logs;
        auto engine = h.engine("cpu", scenario);
        Outcome out = h.run([&]() -> async::Task<Outcome> {
            co_await engine->start(klein());
            co_return co_await generation_cancelled_at_first_step(*engine);
        }());
        EXPECT_EQ(out.code, "cancelled");
        // The state is stopped rather than error, the profile is cleared, and the first spawned
        // process no longer exists.
        EXPECT_EQ(engine->state(), EngineState::stopped);
        EXPECT_FALSE(engine->profile().has_value());
        EXPECT_FALSE(engine->alive());
        EXPECT_TRUE(process_gone(h.spawn_pids().at(0)));
        EXPECT_TRUE(logs.contains("Engine can't interrupt a running generation; restarting it to cancel"));
        EXPECT_TRUE(logs.contains("Stopping engine"));
    }
}

// The cancel event is set before generate() is called, so the cancel must follow the submission
// with no status poll in between.
TEST(EngineJobs, CancelSetBeforeTheJobIsSentAtOnce) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"step_delay_ms", 100}});
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        co_await engine->start(klein());
        async::Event cancel;
        cancel.set();
        GenerationRequest request = small_request();
        Outcome o = co_await outcome_of(ignore_images(engine->generate(request, cancel)));
        co_await engine->stop();
        co_return o;
    }());
    EXPECT_EQ(out.code, "cancelled");
    auto requests = h.requests();
    ASSERT_GE(requests.size(), 2u);
    // The submission is followed by the cancel, with no status request in between.
    auto submit = std::find(requests.rbegin(), requests.rend(), "POST /sdcpp/v1/img_gen");
    // On reverse iterators, submit - 1 is the request made just after the last submission; it must
    // exist and be the last request.
    ASSERT_NE(submit, requests.rbegin());
    EXPECT_EQ(requests.back(), *(submit - 1));
    EXPECT_TRUE(util::starts_with(requests.back(), "POST /sdcpp/v1/jobs/")) << requests.back();
    EXPECT_NE(requests.back().find("/cancel"), std::string::npos);
}

// Each case fails the first job after the warm-up in one way; spare_jobs = 1 lets the warm-up
// through. A failure of the job alone leaves the engine ready, while an engine that died leaves it
// in error.
TEST(EngineJobs, FailuresOfAJobAndTheStateTheyLeave) {
    struct Case {
        std::string name;
        Json scenario;  // acts on the jobs after the warm-up
        std::string code;
        std::string message;  // exact, or the prefix when `prefix_only`
        bool prefix_only;
        EngineState state;
    };
    // The 2000-byte body of the 400 rejection is cut to 500 bytes in the message; 400 maps to
    // invalid_request, while 500, and even 200 with a body holding no id, map to engine_error.
    std::vector<Case> cases = {
        {"rejected (400)", {{"reject_jobs", {{"status", 400}, {"body", std::string(2000, 'b')}}}},
         "invalid_request", "Engine rejected the request (400): " + std::string(500, 'b'), false,
         EngineState::ready},
        {"rejected (500)", {{"reject_jobs", {{"status", 500}, {"body", "{\"error\":\"busy\"}"}}}},
         "engine_error", "Engine rejected the request (500): {\"error\":\"busy\"}", false, EngineState::ready},
        {"accepted with 200", {{"reject_jobs", {{"status", 200}, {"body", "{}"}}}}, "engine_error",
         "Engine rejected the request (200): {}", false, EngineState::ready},
        {"lost", {{"lose_jobs", true}}, "engine_error", "Lost track of engine job job_", true,
         EngineState::ready},
        {"failed", {{"job_fails", {{"message", "sampling diverged"}, {"lines", Json::array({"[ERROR] NaN in latent"})}}}},
         "generation_failed", "sampling diverged", true, EngineState::ready},
        {"crashed",
         {{"crash_during_job", {{"after_steps", 1}, {"lines", Json::array({"[ERROR] GGML_ASSERT(ctx) failed"})}}}},
         "engine_crashed", "The engine stopped unexpectedly: [ERROR] GGML_ASSERT(ctx) failed", false,
         EngineState::error},
        {"crashed out of memory", {{"oom", "crash"}}, "out_of_memory",
         "The engine stopped unexpectedly" + OOM_ADVICE_TEXT, false, EngineState::error},
        // Not the transport failure of the submission: the engine is gone.
        {"crashed under the submission",
         Json::parse(R"({"crash_on_submit":{"lines":["[ERROR] ggml: device lost"]}})"),
         "engine_crashed", "The engine stopped unexpectedly: [ERROR] ggml: device lost", false,
         EngineState::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.add_model(klein());
        Json scenario = c.scenario;
        scenario["spare_jobs"] = 1;
        auto engine = h.engine("cpu", scenario);
        Outcome out = h.run([&]() -> async::Task<Outcome> {
            co_await engine->start(klein());
            Outcome o = co_await generation_outcome(*engine);
            EXPECT_EQ(engine->state(), c.state);
            // In the error state last_error() must hold the same text as the outcome's message.
            if (c.state == EngineState::error) {
                EXPECT_EQ(engine->last_error(), o.message);
            }
            co_await engine->stop();
            co_return o;
        }());
        // engine_error is set on every outcome in this table, whatever its code.
        EXPECT_TRUE(out.engine_error);
        EXPECT_EQ(out.code, c.code);
        if (c.prefix_only)
            EXPECT_TRUE(util::starts_with(out.message, c.message)) << out.message;
        else
            EXPECT_EQ(out.message, c.message);
        // The lost job's message names the id from the last status poll, the one answered with
        // 404.
        if (c.name == "lost") {
            auto requests = h.requests();
            // The id is whatever follows "GET /sdcpp/v1/jobs/" in the last request.
            std::string id = requests.back().substr(std::string("GET /sdcpp/v1/jobs/").size());
            EXPECT_EQ(out.message, "Lost track of engine job " + id + " (404)");
        }
    }
}

// A live engine prints why a job failed and then answers "failed" at once; its output reader may
// not have passed that line on yet. Here the reader is held back from before the job until the
// driver waits for it, so the out-of-memory line is unread whenever the answer comes: the
// failure is worded from it only because the driver waits.
TEST(EngineJobs, AFailureIsWordedFromWhatTheEnginePrintedBeforeItAnswered) {
    EngineHarness h;
    h.add_model(klein());
    // A plain mutex, condition and flag, since the holder runs on its own thread outside the event
    // loop.
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    auto open_gate = [&] {
        {
            std::lock_guard lock(gate_mutex);
            gate_open = true;
        }
        gate_changed.notify_all();
    };
    EngineConfig config;
    // on_catch_up fires when the driver waits for the reader, so opening the gate there frees the
    // reader at that moment.
    config.options.on_catch_up = open_gate;
    auto engine = h.engine("cpu", {{"oom", "job"}, {"spare_jobs", 1}}, config);
    Outcome out = h.run([&]() -> async::Task<Outcome> {
        co_await engine->start(klein());
        // The promise makes the job wait until the holder has taken the reading guard, so the
        // out-of-memory line cannot be read before the answer arrives.
        std::promise<void> holding;
        // The holder keeps output->reading() held until the gate opens; it captures its own copy
        // of the output pointer.
        std::thread holder([&, output = engine->output()] {
            auto reading = output->reading();
            holding.set_value();
            std::unique_lock lock(gate_mutex);
            gate_changed.wait(lock, [&] { return gate_open; });
        });
        holding.get_future().wait();
        Outcome o = co_await generation_outcome(*engine);
        // Opened again in case the hook never fired, so join cannot wait forever; setting the flag
        // twice changes nothing.
        open_gate();
        holder.join();
        co_await engine->stop();
        co_return o;
    }());
    EXPECT_EQ(out.code, "out_of_memory");
    // The job's own error text plus the advice, which is chosen because the out-of-memory line was
    // read during the wait.
    EXPECT_EQ(out.message, "generate_image returned no results" + OOM_ADVICE_TEXT);
}

// generate() on an engine that was never started fails at once with engine_not_ready, and
// h.records() stays empty.
TEST(EngineJobs, GenerateRefusesAnEngineThatIsNotReady) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu");
    Outcome out = h.run(generation_outcome(*engine));
    EXPECT_EQ(out.code, "engine_not_ready");
    EXPECT_EQ(out.message, "The engine is not running");
    EXPECT_TRUE(h.records().empty());
}

// A lost job fails only that job: the state stays ready and the process alive.
TEST(EngineJobs, AFailedJobLeavesTheEngineReadyForTheNext) {
    EngineHarness h;
    h.add_model(klein());
    // Only the second job (the first after the warm-up) fails.
    auto engine = h.engine("cpu", {{"spare_jobs", 1}, {"lose_jobs", true}});
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        Outcome o = co_await generation_outcome(*engine);
        EXPECT_EQ(o.code, "engine_error");
        EXPECT_EQ(engine->state(), EngineState::ready);
        EXPECT_TRUE(engine->alive());
        co_await engine->stop();
    }());
}

// Counts the process's open descriptors before and after 200 one-step jobs; a descriptor kept per
// job would show as a rise.
TEST(EngineJobs, TwoHundredJobsLeaveTheDescriptorCountAsItWas) {
    EngineHarness h;
    h.add_model(klein());
    auto engine = h.engine("cpu", {{"step_delay_ms", 0}});
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        GenerationRequest request = small_request();
        request.steps = 1;
        async::Event cancel;
        // The first job after the warm-up sets up whatever a job keeps for the next one.
        std::vector<std::string> images = co_await engine->generate(request, cancel);
        // CO_ASSERT stands in for ASSERT_ here, since gtest's ASSERT_ macros use a plain return,
        // which a coroutine body cannot contain.
        CO_ASSERT(images.size() == 1);
        const int before = open_descriptors();
        for (int i = 0; i < 200; ++i) {
            images = co_await engine->generate(request, cancel);
            CO_ASSERT(images.size() == 1);
        }
        EXPECT_EQ(open_descriptors(), before);
        co_await engine->stop();
    }());
}
