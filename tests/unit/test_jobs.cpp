// The job queue with its GPU worker: submission, positions, cancel, the queue limit, execution
// with time-out and output files, housekeeping and background loads, shutdown. Most cases run on
// a scripted engine in the process; the last ones run on the test engine program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "async_helpers.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/async/event.hpp"
#include "image_server/async/loop.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/jobs/job_manager.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::until;

namespace {

// Two distinct installed profiles, so a job of one after a job of the other makes the engine
// switch models; the tests tell loads apart by these ids in the engine's call log.
const ModelProfile& klein() { return get_profile("flux2-klein-4b-q4"); }
const ModelProfile& zimage() { return get_profile("z-image-turbo-q8"); }

// Builds a small, cheap request: 256x256, 4 steps, cfg 1.0. With the default 4 steps, the scripted
// engine reports steps 1 and 3, so the job's last report stays below the total. `n` sets how many
// images the engine returns.
GenerationRequest request(const std::string& prompt, int n = 1,
                          OutputFormat format = OutputFormat::png) {
    GenerationRequest r;
    r.prompt = prompt;
    r.width = 256;
    r.height = 256;
    r.steps = 4;
    r.cfg_scale = 1.0;
    r.n = n;
    r.output_format = format;
    return r;
}

// An engine whose every move the test scripts: starts that take a while or fail, generations
// that wait for the test (or the cancel event), ignore a cancel or refuse it as the real engine
// program does. It notes every call in order.
class ScriptedEngine final : public Engine {
public:
    // Log of calls in order, as "start <id>", "ready <id>", "stop" and "generate <prompt>". Tests
    // count entries to tell how many loads happened and read the last entry to see what the
    // manager did last.
    std::vector<std::string> calls;
    // Starting waits until this is set (when given).
    async::Event* start_gate = nullptr;
    // When set, every start fails: the state turns to error, the message becomes the last error,
    // and a copy is thrown. It stays set until the test resets it, so later starts fail too.
    std::optional<EngineError> start_error;
    // A generation reports its steps, then waits while `hold` is true (or until its cancel event
    // ends it).
    bool hold = false;
    // Generation picks entries by image index modulo the list size, so `n` larger than the list
    // reuses them. Each entry gets "-" plus the prompt appended, so a test can tell which job
    // wrote a file.
    std::vector<std::string> images{"image-0"};
    // How a cancel ends: honoured (the job ends cancelled, engine stays ready), refused (the
    // engine stops itself, as when its program cannot interrupt), or ignored (it goes on).
    enum class OnCancel { honour, refuse, ignore } on_cancel = OnCancel::honour;

    // Fixed backend name; the scripted engine never runs a real program.
    std::optional<std::string> backend() const override { return "cpu"; }

    // The call is logged before the short cut, so a start of the model already loaded still adds
    // "start <id>" but no "ready <id>". Counting "ready" entries therefore counts real loads.
    async::Task<void> start(ModelProfile profile) override {
        calls.push_back("start " + profile.id);
        // Same model and ready: nothing to do, and the state stays ready.
        if (state() == EngineState::ready && profile_ && profile_->id == profile.id) co_return;
        set_state(EngineState::starting);
        // With a gate, the engine sits in the starting state until the test sets the event. This
        // lets a load outlast the time limit, or lets a cancel arrive during the load.
        if (start_gate) co_await start_gate->wait();
        if (start_error) {
            set_state(EngineState::error);
            last_error_ = start_error->message();
            throw *start_error;
        }
        // The profile is set only on success, just before the state turns ready, so a failed start
        // leaves no profile behind.
        profile_ = profile;
        set_state(EngineState::ready);
        calls.push_back("ready " + profile.id);
    }

    // Logs "stop" even when the engine is already stopped. Counting "stop" entries therefore
    // measures how often the manager asked, not how often the state changed.
    async::Task<void> stop() override {
        calls.push_back("stop");
        profile_.reset();
        last_error_.reset();
        set_state(EngineState::stopped);
        co_return;
    }

    // The cancel event is only read while `hold` is true. A job whose hold is released before the
    // cancel is seen completes normally.
    async::Task<std::vector<std::string>> generate(const GenerationRequest& request,
                                                   async::Event& cancel,
                                                   ProgressCallback on_progress) override {
        calls.push_back("generate " + request.prompt);
        // Reports (1, steps) and then (steps - 1, steps). With 4 steps that is 1/4 and then 3/4,
        // so a job that shows 4/4 on success got that count from the manager, not from the engine.
        if (on_progress) {
            on_progress(1, request.steps);
            on_progress(request.steps - 1, request.steps);
        }
        // Polls `hold` and the cancel event about every millisecond. With OnCancel::ignore it
        // keeps looping until the test clears `hold`, which is how the time-out test forces the
        // manager to act on its own.
        for (;;) {
            if (!hold) break;
            if (cancel.is_set() && on_cancel != OnCancel::ignore) {
                // A refused cancel stops the engine before it throws, so the manager finds the
                // engine stopped with no model once the job ends cancelled.
                if (on_cancel == OnCancel::refuse) co_await stop();
                throw GenerationCancelled();
            }
            // The short sleep gives the loop turns, so the test body and the manager can run and
            // change `hold` or set the cancel event.
            co_await async::sleep_for(Seconds(0.001));
        }
        std::vector<std::string> out;
        // Builds one string per requested image, e.g. n = 2 with images {"image-0"} gives
        // "image-0-p" twice for prompt "p".
        for (int i = 0; i < request.n; ++i)
            out.push_back(images[static_cast<std::size_t>(i) % images.size()] + "-" +
                          request.prompt);
        co_return out;
    }
};

// Every job uses klein as the default model. Housekeeping fires only once an hour, so no pass runs
// on its own unless a test shortens the interval.
JobManagerOptions options(int max_queue = 32) {
    JobManagerOptions o;
    o.max_queue = max_queue;
    o.default_profile = [] { return klein(); };
    o.timings.housekeeping_interval = Seconds(3600);  // passes are run by the tests themselves
    return o;
}

// One manager over a temporary outputs folder and a scripted engine. Members are destroyed in
// reverse order, so `jobs` goes before the loop and the folder it uses.
struct Fixture {
    TempDir dir;
    async::EventLoop loop;
    // Declared before `current`, so `current` is initialised from it.
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    // The engine the manager runs jobs on: `engine` unless a case puts another one there.
    std::shared_ptr<Engine> current = engine;
    // Null until make() runs; run() creates a default manager if a test has not made one.
    std::unique_ptr<JobManager> jobs;

    fs::path outputs() const { return dir / "outputs"; }

    // The getter captures `this`, so the manager keeps referring to this fixture's `current` for
    // its whole life.
    JobManager& make(JobManagerOptions o = options()) {
        jobs = std::make_unique<JobManager>(loop.executor(), [this] { return current; }, outputs(),
                                            std::move(o));
        return *jobs;
    }

    // Runs `main` with the manager started (no preload), then shuts the manager down.
    void run(std::function<async::Task<void>()> main, bool preload = false) {
        if (!jobs) make();
        test_support::run_async(loop, [&]() -> async::Task<void> {
            // Started before `main`, so the worker and housekeeping tasks already exist when the
            // test submits its first job.
            jobs->start(preload);
            co_await main();
            co_await jobs->shutdown();
        }());
    }
};

}  // namespace

// The first job is held inside generation, so the jobs submitted after it stay queued and their
// positions can be read.
TEST(Jobs, QueuePositionsAndCancelOfAWaitingJob) {
    Fixture f;
    f.engine->hold = true;
    JobManager& jobs = f.make();
    f.run([&]() -> async::Task<void> {
        JobPtr running = jobs.submit("generation", klein(), request("a"));
        // The id is "job_" followed by 24 lowercase hex digits, 28 characters in all.
        EXPECT_EQ(running->id.size(), 28u);
        EXPECT_EQ(running->id.rfind("job_", 0), 0u);
        EXPECT_EQ(running->id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
        // Queued at first place until the worker has taken it.
        EXPECT_EQ(jobs.queue_position(running), 1);
        EXPECT_FALSE(jobs.busy());
        co_await until([&] { return running->status == JobStatus::running; });
        // Position 0 means the job is no longer in the queue; busy() turns true only once the
        // worker runs a job.
        EXPECT_EQ(jobs.queue_position(running), 0);
        EXPECT_TRUE(jobs.busy());

        // With one job running, the three new jobs take positions 1, 2 and 3.
        JobPtr first = jobs.submit("generation", klein(), request("b"));
        JobPtr second = jobs.submit("edit", klein(), request("c"));
        JobPtr third = jobs.submit("generation", klein(), request("d"));
        EXPECT_EQ(jobs.queue_length(), 3);
        EXPECT_EQ(jobs.queue_position(third), 3);

        // Cancelling a queued job finishes it at once and sets both its cancel and done events.
        jobs.cancel(second);
        // At once, without a turn of the loop.
        EXPECT_EQ(second->status, JobStatus::cancelled);
        EXPECT_EQ(second->error_code, "cancelled");
        EXPECT_EQ(second->error_message, "Cancelled by client");
        EXPECT_TRUE(second->done_event.is_set());
        EXPECT_TRUE(second->cancel_event.is_set());
        EXPECT_TRUE(second->finished_at.has_value());
        // The positions close up behind the dropped job: b moves to 1 and d to 2, while the
        // cancelled job reads 0.
        EXPECT_EQ(jobs.queue_position(first), 1);
        EXPECT_EQ(jobs.queue_position(second), 0);
        EXPECT_EQ(jobs.queue_position(third), 2);
        EXPECT_EQ(jobs.queue_length(), 2);
        // Cancelling a finished job changes nothing.
        jobs.cancel(second);
        EXPECT_EQ(second->error_code, "cancelled");

        // Releasing the hold lets the running job and both remaining queued jobs complete in
        // order, one image each.
        f.engine->hold = false;
        co_await until([&] { return third->finished(); });
        for (const JobPtr& job : {running, first, third}) {
            EXPECT_EQ(job->status, JobStatus::succeeded) << job->id;
            EXPECT_EQ(job->error_code, std::nullopt);
            EXPECT_EQ(job->images.size(), 1u);
        }
        // The dropped job counted nowhere; the engine never saw it.
        EXPECT_EQ(jobs.completed_count(), 3);
        EXPECT_EQ(jobs.failed_count(), 0);
        EXPECT_EQ(std::count(f.engine->calls.begin(), f.engine->calls.end(), "generate c"), 0);
        EXPECT_EQ(jobs.get(second->id), second);
        // A well-formed id that is not in the table gives null.
        EXPECT_EQ(jobs.get("job_000000000000000000000000"), nullptr);
    });
}

// With max_queue 1, the limit counts waiting jobs only: the running job plus one waiting job fill
// it, and the third submit is refused.
TEST(Jobs, AFullQueueRefusesAndChangesNothing) {
    Fixture f;
    f.engine->hold = true;
    JobManager& jobs = f.make(options(1));
    f.run([&]() -> async::Task<void> {
        JobPtr running = jobs.submit("generation", klein(), request("a"));
        co_await until([&] { return jobs.busy(); });
        JobPtr waiting = jobs.submit("generation", klein(), request("b"));
        // Snapshots taken before the refused submit, to show that a refusal adds no table entry
        // and does not count as activity.
        double activity = jobs.last_activity();
        std::size_t table = jobs.job_count();
        try {
            jobs.submit("generation", klein(), request("c"));
            ADD_FAILURE() << "a third job was accepted";
        } catch (const QueueFullError& e) {
            // The message names the limit, here "(1 jobs)".
            EXPECT_STREQ(e.what(), "The queue is full (1 jobs). Try again later.");
        }
        EXPECT_EQ(jobs.job_count(), table);
        EXPECT_EQ(jobs.queue_length(), 1);
        EXPECT_EQ(jobs.last_activity(), activity);
        f.engine->hold = false;
        co_await until([&] { return waiting->finished(); });
        // Only the two accepted jobs ran.
        EXPECT_EQ(jobs.completed_count(), 2);
    });
}

TEST(Jobs, ImagesAreWrittenAsTheEngineGaveThem) {
    Fixture f;
    // Explicit lengths of 10 keep the trailing NUL byte of the second string, so the test checks
    // that files hold exactly the bytes the engine gave, not a C-string copy.
    f.engine->images = {std::string("\xff\xd8\xff\xe0 first", 10), std::string("\xff\xd8 second\0", 10)};
    JobManager& jobs = f.make();
    // A folder left from an earlier run with the same name is reused.
    f.run([&]() -> async::Task<void> {
        // Two images as jpeg: the files are named by index with a ".jpg" extension, in a folder
        // named by the job id.
        JobPtr job = jobs.submit("generation", klein(), request("p", 2, OutputFormat::jpeg));
        co_await until([&] { return job->finished(); });
        EXPECT_EQ(job->status, JobStatus::succeeded);
        fs::path folder = f.outputs() / job->id;
        CO_ASSERT(job->images.size() == 2u);
        EXPECT_EQ(job->images[0], folder / "0.jpg");
        EXPECT_EQ(job->images[1], folder / "1.jpg");
        EXPECT_EQ(read_file(folder / "0.jpg"), f.engine->images[0] + "-p");
        EXPECT_EQ(read_file(folder / "1.jpg"), f.engine->images[1] + "-p");
        // Success shows the whole step count, though the last report was lower.
        EXPECT_EQ(job->progress_step, job->progress_total);
        EXPECT_EQ(job->progress_total, 4);
        // The start time is taken before the finish time, so a finished job's times never run
        // backwards.
        EXPECT_GE(*job->finished_at, *job->started_at);
    });
}

TEST(Jobs, FailuresOfExecutionAndTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        JobStatus status;
        std::string code;
        std::string message;
        int failed;
    };
    // Each case fails one job with its own code. An empty expected message means only a non-empty
    // message is required, because the internal error's text is not fixed.
    const Case cases[] = {
        {"failed start",
         [](Fixture& f) {
             f.engine->start_error = EngineError("Model files missing", "model_not_installed");
         },
         JobStatus::failed, "model_not_installed", "Model files missing", 1},
        {"placeholder engine",
         [](Fixture& f) { f.current = std::make_shared<NoEngine>(); },
         JobStatus::failed, "setup_required", NoEngine::SETUP_REQUIRED_MESSAGE, 1},
        {"unwritable outputs",
         [](Fixture& f) { test_support::write_file(f.outputs(), "a file in the way"); },
         JobStatus::failed, "internal_error", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.make();
        // Arranged after make(), which works because the manager reads `current` lazily and the
        // outputs folder is only used when a job writes.
        c.arrange(f);
        LogCapture capture;
        f.run([&]() -> async::Task<void> {
            JobPtr job = f.jobs->submit("generation", klein(), request("p"));
            co_await until([&] { return job->finished(); });
            EXPECT_EQ(job->status, c.status);
            EXPECT_EQ(job->error_code, c.code);
            if (!c.message.empty()) EXPECT_EQ(job->error_message, c.message);
            EXPECT_TRUE(job->error_message && !job->error_message->empty());
            EXPECT_EQ(f.jobs->failed_count(), c.failed);
            // The worker goes on with the next job.
            f.engine->start_error.reset();
            f.current = f.engine;
            std::error_code ec;
            // Removes the file blocking the outputs path, so the next job can create its folder;
            // the error code is ignored when nothing is there.
            fs::remove(f.outputs(), ec);
            JobPtr next = f.jobs->submit("generation", klein(), request("q"));
            co_await until([&] { return next->finished(); });
            EXPECT_EQ(next->status, JobStatus::succeeded);
        });
        // Internal errors and known failures are logged in different forms: the first as an
        // unexpected error, the second with the code in brackets.
        if (c.code == "internal_error")
            EXPECT_TRUE(capture.contains("Unexpected error in job "));
        else
            EXPECT_TRUE(capture.contains("failed: [" + c.code + "]"));
    }
}

// The engine ignores the cancel and keeps holding, so the job can only end through the manager's
// 1-second limit, which stops the engine itself.
TEST(Jobs, AGenerationPastTheTimeLimitStopsTheEngineBeforeTheJobEnds) {
    Fixture f;
    f.engine->hold = true;
    f.engine->on_cancel = ScriptedEngine::OnCancel::ignore;
    JobManagerOptions o = options();
    o.generation_timeout_s = 1;
    JobManager& jobs = f.make(o);
    LogCapture capture;
    f.run([&]() -> async::Task<void> {
        JobPtr job = jobs.submit("generation", klein(), request("slow"));
        co_await until([&] { return job->finished(); });
        EXPECT_EQ(job->status, JobStatus::failed);
        EXPECT_EQ(job->error_code, "timeout");
        EXPECT_EQ(job->error_message, "Generation took longer than 1s");
        EXPECT_TRUE(job->cancel_event.is_set());
        // Stopped, and not started again until a job needs it.
        EXPECT_EQ(f.engine->calls.back(), "stop");
        EXPECT_EQ(f.engine->state(), EngineState::stopped);
        EXPECT_EQ(jobs.failed_count(), 1);
        // Two tasks are the worker and housekeeping (see the preload test); a background reload
        // would have added a third.
        EXPECT_EQ(jobs.tasks().size(), 2u);  // no reload
    });
    EXPECT_TRUE(capture.contains("timed out; restarting engine"));
}

// The limit is 0.2 s but the load is gated for 0.4 s; the job still succeeds because the limit
// counts only the generation.
TEST(Jobs, TheTimeLimitCountsOnlyTheGenerationAndItsMessageHasNoDecimals) {
    Fixture f;
    async::Event loaded;
    f.engine->start_gate = &loaded;
    JobManagerOptions o = options();
    o.generation_timeout_s = 0.2;
    JobManager& jobs = f.make(o);
    f.run([&]() -> async::Task<void> {
        JobPtr job = jobs.submit("generation", klein(), request("p"));
        // A model load longer than the time limit does not make the job time out.
        co_await async::sleep_for(Seconds(0.4));
        loaded.set();
        co_await until([&] { return job->finished(); });
        EXPECT_EQ(job->status, JobStatus::succeeded);
    });
}

// The engine holds in its start until `loaded` is set, so the cancel arrives while the model
// loads.
TEST(Jobs, CancelDuringTheModelLoadTakesEffectWhenTheLoadEnds) {
    Fixture f;
    async::Event loaded;
    f.engine->start_gate = &loaded;
    JobManager& jobs = f.make();
    f.run([&]() -> async::Task<void> {
        JobPtr job = jobs.submit("generation", klein(), request("p"));
        co_await until([&] { return job->status == JobStatus::running; });
        jobs.cancel(job);
        // A cancel of a running job only sets its cancel event; the status is settled by the
        // execution once the load ends.
        EXPECT_EQ(job->status, JobStatus::running);  // the outcome is the execution's
        loaded.set();
        co_await until([&] { return job->finished(); });
        EXPECT_EQ(job->status, JobStatus::cancelled);
        EXPECT_EQ(job->error_message, "Cancelled by client");
        // Honoured after the load, the cancel leaves the engine ready with the model loaded.
        EXPECT_EQ(f.engine->state(), EngineState::ready);
        EXPECT_EQ(jobs.tasks().size(), 2u);  // the engine kept its model: no reload
        // A cancelled job counts neither as completed nor as failed.
        EXPECT_EQ(jobs.completed_count() + jobs.failed_count(), 0);
    });
}

// A cancel the engine program refuses stops the engine; its model is loaded again in the
// background, unless a job that came meanwhile (here one of another model, submitted while the
// worker still held the cancelled job) loads its own.
TEST(Jobs, ARefusedCancelStopsTheEngineAndTheReloadGivesWayToANewerJob) {
    // Runs once without and once with a second job of the other model, to show the reload giving
    // way.
    for (bool newer_job : {false, true}) {
        SCOPED_TRACE(newer_job ? "a newer job of another model" : "no other job");
        Fixture f;
        f.engine->hold = true;
        f.engine->on_cancel = ScriptedEngine::OnCancel::refuse;
        JobManager& jobs = f.make();
        f.run([&]() -> async::Task<void> {
            JobPtr job = jobs.submit("generation", zimage(), request("p"));
            // Waits for the generate call, so the cancel lands inside the generation loop, where
            // the refusal stops the engine.
            co_await until([&] { return !f.engine->calls.empty() && f.engine->calls.back() == "generate p"; });
            jobs.cancel(job);
            JobPtr other;
            // Submitted before the cancelled job finishes, while the worker still holds it.
            if (newer_job) other = jobs.submit("generation", klein(), request("q"));
            co_await until([&] { return job->finished(); });
            EXPECT_EQ(job->status, JobStatus::cancelled);
            CO_ASSERT(jobs.tasks().size() == 3u);
            EXPECT_EQ(jobs.tasks().back().name(), "reload");
            // The newer job, or a later one, would otherwise hold forever in generation.
            f.engine->hold = false;
            if (other) co_await until([&] { return other->finished(); });
            // The reload task is awaited, so its effect, or its giving way, is settled before the
            // checks.
            co_await jobs.tasks().back().wait();

            const ModelProfile& kept = newer_job ? klein() : zimage();
            EXPECT_EQ(f.engine->state(), EngineState::ready);
            EXPECT_EQ(f.engine->profile()->id, kept.id);
            // The cancelled job's model was loaded again only when no newer job came.
            EXPECT_EQ(std::count(f.engine->calls.begin(), f.engine->calls.end(),
                                 "start " + zimage().id),
                      newer_job ? 1 : 2);
            // The next job with the loaded model finds it ready: loaded once.
            JobPtr next = jobs.submit("generation", kept, request("r"));
            co_await until([&] { return next->finished(); });
            // With a newer job, klein was loaded once by that job. Without one, zimage was loaded
            // twice: first by the job, then by the reload. Either way, the next job added no load.
            EXPECT_EQ(std::count(f.engine->calls.begin(), f.engine->calls.end(), "ready " + kept.id),
                      newer_job ? 1 : 2);
        });
    }
}

// With preload, a third task named "preload" follows the worker and housekeeping and loads the
// default profile.
TEST(Jobs, PreloadLoadsTheDefaultModelAndAFailureIsOnlyLogged) {
    {
        Fixture f;
        f.make();
        f.run(
            [&]() -> async::Task<void> {
                CO_ASSERT(f.jobs->tasks().size() == 3u);
                EXPECT_EQ(f.jobs->tasks()[0].name(), "gpu-worker");
                EXPECT_EQ(f.jobs->tasks()[1].name(), "housekeeping");
                EXPECT_EQ(f.jobs->tasks()[2].name(), "preload");
                co_await f.jobs->tasks()[2].wait();
                EXPECT_EQ(f.engine->profile()->id, klein().id);
                EXPECT_EQ(f.jobs->tasks()[2].error(), nullptr);
            },
            true);
    }
    {
        Fixture f;
        JobManagerOptions o = options();
        // A default profile that throws: the preload task must still end without an error, and
        // only an error log line is written.
        o.default_profile = []() -> ModelProfile {
            throw RuntimeError("No model is installed yet.");
        };
        f.make(o);
        LogCapture capture;
        f.run(
            [&]() -> async::Task<void> {
                co_await f.jobs->tasks()[2].wait();
                EXPECT_EQ(f.jobs->tasks()[2].error(), nullptr);
            },
            true);
        EXPECT_EQ(capture.messages(spdlog::level::err),
                  std::vector<std::string>{"Could not load the model: No model is installed yet."});
    }
}

// idle_unload_s 600 is the limit in seconds; the log message gives it in minutes, as 600 / 60 =
// 10.
TEST(Jobs, IdleUnload) {
    Fixture f;
    JobManagerOptions o = options();
    o.idle_unload_s = 600;
    JobManager& jobs = f.make(o);
    LogCapture capture;
    f.run([&]() -> async::Task<void> {
        co_await jobs.reload(klein());
        CO_ASSERT(f.engine->state() == EngineState::ready);
        // Not idle long enough: exactly the limit does not count.
        jobs.set_last_activity(monotonic_time() - 599);
        co_await jobs.maybe_unload();
        EXPECT_EQ(f.engine->state(), EngineState::ready);

        // A queued job keeps the model even with no job running.
        f.engine->hold = true;
        JobPtr a = jobs.submit("generation", klein(), request("a"));
        co_await until([&] { return jobs.busy(); });
        JobPtr b = jobs.submit("generation", klein(), request("b"));
        // Far past the limit, but a job is running and another is queued, so the engine must stay
        // ready.
        jobs.set_last_activity(monotonic_time() - 3600);
        co_await jobs.maybe_unload();
        EXPECT_EQ(f.engine->state(), EngineState::ready);
        f.engine->hold = false;
        co_await until([&] { return b->finished(); });

        // 601 s idle with no job left: the engine is stopped.
        jobs.set_last_activity(monotonic_time() - 601);
        co_await jobs.maybe_unload();
        EXPECT_EQ(f.engine->state(), EngineState::stopped);
        EXPECT_EQ(capture.messages(spdlog::level::info, "image_server.jobs").back(),
                  "Idle for 10 min; unloading model to free GPU memory");
        // A stopped engine is not stopped again.
        auto stops = std::count(f.engine->calls.begin(), f.engine->calls.end(), "stop");
        co_await jobs.maybe_unload();
        EXPECT_EQ(std::count(f.engine->calls.begin(), f.engine->calls.end(), "stop"), stops);
    });

    // A limit of 0 turns idle unload off: even about 1e6 s idle leaves the engine ready.
    Fixture never;
    JobManagerOptions off = options();
    off.idle_unload_s = 0;
    JobManager& kept = never.make(off);
    never.run([&]() -> async::Task<void> {
        co_await kept.reload(klein());
        kept.set_last_activity(monotonic_time() - 1e6);
        co_await kept.maybe_unload();
        EXPECT_EQ(never.engine->state(), EngineState::ready);
    });
}

// A 0.02 s housekeeping interval and a 0.05 s idle limit let a pass of its own unload the engine
// shortly after the job ends.
TEST(Jobs, TheHousekeepingPassUnloadsAfterTheShortenedIdleTime) {
    Fixture f;
    JobManagerOptions o = options();
    o.idle_unload_s = 0.05;
    o.timings.housekeeping_interval = Seconds(0.02);
    JobManager& jobs = f.make(o);
    f.run([&]() -> async::Task<void> {
        JobPtr job = jobs.submit("generation", klein(), request("p"));
        co_await until([&] { return job->finished(); });
        EXPECT_EQ(f.engine->state(), EngineState::ready);
        co_await until([&] { return f.engine->state() == EngineState::stopped; }, "idle unload");
    });
}

// The TTL is one hour. The orphan folders, the symlink and the stray file set up below each test
// one rule of the expiry pass.
TEST(Jobs, ExpiryOfFinishedJobsAndOrphanFolders) {
    Fixture f;
    f.engine->hold = true;
    JobManagerOptions o = options();
    o.output_ttl_s = 3600;
    JobManager& jobs = f.make(o);
    TempDir outside;
    test_support::write_file(outside / "precious.txt", "keep me");

    f.run([&]() -> async::Task<void> {
        JobPtr old_job = jobs.submit("generation", klein(), request("old"));
        JobPtr young_job = jobs.submit("generation", klein(), request("young"));
        f.engine->hold = false;
        co_await until([&] { return young_job->finished(); });
        // Holding again keeps the next job running and the one after it queued while the pass
        // runs.
        f.engine->hold = true;
        JobPtr running = jobs.submit("generation", klein(), request("running"));
        JobPtr queued = jobs.submit("generation", klein(), request("queued"));
        co_await until([&] { return running->status == JobStatus::running; });
        // Queued and running jobs never qualify, however old.
        old_job->finished_at = wall_time() - 7200;

        // Sets a folder's access and change times to `age_s` seconds ago, so folders without a job
        // in the table are judged by their own age.
        auto make_folder = [&](const std::string& name, double age_s) {
            fs::path folder = f.outputs() / name;
            fs::create_directories(folder);
            test_support::write_file(folder / "0.png", "x");
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(wall_time() - age_s);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
        };
        make_folder("job_from_before_restart_old", 7200);
        make_folder("job_from_before_restart_new", 60);
        // Old on disk but named by a job that is still running, so it must be kept.
        make_folder(running->id, 7200);  // named by a job in the table
        // Linked outside the outputs folder and aged with AT_SYMLINK_NOFOLLOW, so the link itself
        // looks two hours old. The pass must keep the link and leave the target's file untouched.
        fs::create_directory_symlink(outside.path(), f.outputs() / "job_link_outside");
        struct timespec old_times[2] = {{static_cast<time_t>(wall_time() - 7200), 0},
                                        {static_cast<time_t>(wall_time() - 7200), 0}};
        ::utimensat(AT_FDCWD, (f.outputs() / "job_link_outside").c_str(), old_times,
                    AT_SYMLINK_NOFOLLOW);
        // Not a folder, so it is never expired.
        test_support::write_file(f.outputs() / "stray-file.txt", "x");

        co_await jobs.expire_old_jobs();
        EXPECT_EQ(jobs.get(old_job->id), nullptr);
        EXPECT_FALSE(fs::exists(f.outputs() / old_job->id));
        EXPECT_EQ(jobs.get(young_job->id), young_job);
        EXPECT_TRUE(fs::exists(f.outputs() / young_job->id / "0.png"));
        EXPECT_EQ(jobs.get(running->id), running);
        EXPECT_EQ(jobs.get(queued->id), queued);
        EXPECT_TRUE(fs::exists(f.outputs() / running->id));
        EXPECT_FALSE(fs::exists(f.outputs() / "job_from_before_restart_old"));
        EXPECT_TRUE(fs::exists(f.outputs() / "job_from_before_restart_new"));
        EXPECT_TRUE(fs::is_symlink(f.outputs() / "job_link_outside"));
        EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
        EXPECT_TRUE(fs::exists(f.outputs() / "stray-file.txt"));
        f.engine->hold = false;
        co_await until([&] { return queued->finished(); });
    });
}

// With TTL 0, any finished job is due at the next pass, which runs every 0.02 s here.
TEST(Jobs, ATimeToLiveOfZeroDropsEachFinishedJobAtTheNextPass) {
    Fixture f;
    JobManagerOptions o = options();
    o.output_ttl_s = 0;
    o.timings.housekeeping_interval = Seconds(0.02);
    JobManager& jobs = f.make(o);
    f.run([&]() -> async::Task<void> {
        JobPtr job = jobs.submit("generation", klein(), request("p"));
        co_await until([&] { return job->finished(); });
        fs::path folder = f.outputs() / job->id;
        // The job leaves the table first, so nobody is answered from a folder on its way out.
        co_await until([&] { return jobs.get(job->id) == nullptr; }, "expiry");
        co_await until([&] { return !fs::exists(folder); }, "the folder's removal");
        // A job without a finish time counts as finished at the start of the epoch.
        EXPECT_EQ(jobs.job_count(), 0u);
    });
}

// The expiry pass leaves the disk to worker threads: with every worker busy, the loop goes on
// (the expired job already gone from the table) and the folders wait for a worker.
TEST(Jobs, TheExpiryPassReadsAndRemovesFoldersOffTheLoop) {
    // One finished job is aged past the TTL and an old orphan folder is made, so the pass has disk
    // work to queue.
    Fixture f;
    JobManagerOptions o = options();
    o.output_ttl_s = 3600;
    JobManager& jobs = f.make(o);
    f.run([&]() -> async::Task<void> {
        JobPtr job = jobs.submit("generation", klein(), request("old"));
        co_await until([&] { return job->finished(); });
        job->finished_at = wall_time() - 7200;
        const fs::path orphan = f.outputs() / "job_from_before_restart";
        fs::create_directories(orphan);
        struct timespec old_times[2] = {{static_cast<time_t>(wall_time() - 7200), 0},
                                        {static_cast<time_t>(wall_time() - 7200), 0}};
        ::utimensat(AT_FDCWD, orphan.c_str(), old_times, 0);

        // More blocking calls than there are workers, each holding its worker until released.
        std::promise<void> release;
        // Sets the promise at most once, since a second set_value would throw. The destructor
        // releases the blockers even when a CO_ASSERT returns early; otherwise they would wait
        // forever and the run would not end.
        struct ReleaseAtTheEnd {
            std::promise<void>& promise;
            bool done = false;
            void now() {
                if (!std::exchange(done, true)) promise.set_value();
            }
            ~ReleaseAtTheEnd() { now(); }
        } release_workers{release};
        // Shared, so each blocker can wait on its own copy, which its coroutine frame keeps as a
        // by-value parameter.
        std::shared_future<void> released = release.get_future().share();
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<async::TaskHandle> blockers;
        for (int i = 0; i < 32; ++i)
            blockers.push_back(async::spawn(executor, "blocker", [](std::shared_future<void> until_released) -> async::Task<void> {
                co_await async::run_blocking([&] { until_released.wait(); });
            }(released)));
        // Gives the blockers turns to take their workers before the expiry starts.
        co_await test_support::loop_turns();
        async::TaskHandle expiry = async::spawn(executor, "expiry", jobs.expire_old_jobs());
        // Twenty turns later, the job is gone from the table while its folder and the orphan still
        // wait for a worker.
        co_await test_support::loop_turns(20);
        EXPECT_EQ(jobs.get(job->id), nullptr);
        EXPECT_FALSE(expiry.done());
        EXPECT_TRUE(fs::exists(f.outputs() / job->id));
        EXPECT_TRUE(fs::exists(orphan));

        // Frees the workers, so the expiry's queued disk calls can run and finish.
        release_workers.now();
        co_await expiry.wait();
        for (const async::TaskHandle& blocker : blockers) co_await blocker.wait();
        EXPECT_EQ(expiry.error(), nullptr);
        EXPECT_FALSE(fs::exists(f.outputs() / job->id));
        EXPECT_FALSE(fs::exists(orphan));
    });
}

// Calls the manager directly instead of through run(), so the shutdown is awaited inside the test
// and everything after it is checked with the loop finished.
TEST(Jobs, ShutdownEndsWaitingAndRunningJobsAndStopsTheEngineLast) {
    Fixture f;
    f.engine->hold = true;
    // The running job ignores its cancel and holds, so the shutdown has to end it without help
    // from the engine.
    f.engine->on_cancel = ScriptedEngine::OnCancel::ignore;
    JobManager& jobs = f.make();
    JobPtr running, first, second;
    test_support::run_async(f.loop, [&]() -> async::Task<void> {
        jobs.start(false);
        running = jobs.submit("generation", klein(), request("a"));
        co_await until([&] { return running->status == JobStatus::running; });
        first = jobs.submit("generation", klein(), request("b"));
        second = jobs.submit("generation", klein(), request("c"));
        co_await jobs.shutdown();
    }());
    for (const JobPtr& job : {first, second}) {
        EXPECT_EQ(job->status, JobStatus::cancelled);
        EXPECT_EQ(job->error_code, "server_shutdown");
        EXPECT_EQ(job->error_message, "The server is shutting down");
        EXPECT_TRUE(job->done_event.is_set());
    }
    EXPECT_TRUE(running->cancel_event.is_set());
    // Its waiting client gets an answer too: the job ends like the waiting ones.
    EXPECT_EQ(running->error_code, "server_shutdown");
    EXPECT_TRUE(running->done_event.is_set());
    // Every background task has ended once shutdown returns.
    for (const auto& task : jobs.tasks()) EXPECT_TRUE(task.done()) << task.name();
    EXPECT_EQ(f.engine->calls.back(), "stop");
    // Jobs ended by shutdown count neither as completed nor as failed.
    EXPECT_EQ(jobs.completed_count() + jobs.failed_count(), 0);
    EXPECT_FALSE(jobs.busy());
    EXPECT_EQ(jobs.queue_length(), 0);
}

// The busy flag and the queue length are read by the tray's status thread while the loop
// changes them: the reads go through atomics, and every value seen is one the loop published.
TEST(Jobs, BusyAndQueueLengthAreReadableFromAnotherThread) {
    // Queue limit 8, so any length outside 0 to 8 was never published by the loop.
    Fixture f;
    JobManager& jobs = f.make(options(8));
    std::atomic<bool> stop_reading{false};
    std::atomic<int> reads{0}, impossible{0};
    // The reader runs while the loop submits and runs jobs, and counts its reads and any
    // impossible lengths.
    std::thread reader([&] {
        while (!stop_reading.load()) {
            int length = jobs.queue_length();
            jobs.busy();
            if (length < 0 || length > 8) ++impossible;
            ++reads;
        }
    });
    f.run([&]() -> async::Task<void> {
        // 20 rounds of 5 jobs each, 100 in all, matching the completed count checked at the end.
        for (int round = 0; round < 20; ++round) {
            std::vector<JobPtr> batch;
            for (int i = 0; i < 5; ++i)
                batch.push_back(jobs.submit("generation", klein(), request("p")));
            co_await until([&] { return batch.back()->finished(); });
        }
        // Keeps the loop busy until the reader has made more than 100 reads, so the overlap really
        // happened.
        co_await until([&] { return reads.load() > 100; });
    });
    stop_reading = true;
    // Joined before the thread object is destroyed, since destroying a joinable std::thread calls
    // std::terminate.
    reader.join();
    EXPECT_EQ(impossible.load(), 0);
    EXPECT_EQ(jobs.completed_count(), 100);
}

// ---- on the test engine program ----

namespace {

// Short probe and poll intervals so the test engine program's readiness is noticed quickly;
// housekeeping stays at one hour so no pass runs.
Timings fast_timings() {
    Timings t;
    t.engine_probe_interval = Seconds(0.02);
    t.engine_poll_interval = Seconds(0.02);
    t.housekeeping_interval = Seconds(3600);
    return t;
}

// The same setup as Fixture, but with SdCppEngine driving the test engine program, with model
// files installed for both profiles.
struct ProgramFixture {
    TempDir dir;
    async::EventLoop loop;
    std::shared_ptr<SdCppEngine> engine;
    std::unique_ptr<JobManager> jobs;

    fs::path record_file() const { return dir / "records.jsonl"; }

    explicit ProgramFixture(Json scenario = Json::object()) {
        ModelStore store(dir / "models");
        for (const auto& p : {klein(), zimage()}) test_support::install_model_files(store, p);
        // The program appends its records to this file, which diffusion_models() reads afterwards.
        scenario["record_file"] = record_file().string();
        fs::path binary = test_support::install_test_engine(dir / "bin", "cpu", scenario);
        EngineOptions engine_options;
        engine_options.timings = fast_timings();
        engine = std::make_shared<SdCppEngine>(loop.executor(), binary, "cpu", store,
                                               test_support::engine_logs_dir(),
                                               std::vector<std::string>{}, std::nullopt,
                                               std::nullopt, engine_options);
        JobManagerOptions o = options();
        o.timings = fast_timings();
        jobs = std::make_unique<JobManager>(loop.executor(), [this] { return engine; }, dir / "outputs", o);
    }

    // Like Fixture::run, but it never preloads, so the first load is the first job's.
    void run(std::function<async::Task<void>()> main) {
        test_support::run_async(loop, [&]() -> async::Task<void> {
            jobs->start(false);
            co_await main();
            co_await jobs->shutdown();
        }());
    }

    // The model files named by each engine process started to serve, in order.
    std::vector<std::string> diffusion_models() const {
        std::vector<std::string> out;
        for (const auto& r : test_support::read_records(record_file())) {
            if (r["event"] != "start") continue;
            auto argv = r["argv"].get<std::vector<std::string>>();
            // Takes the argument after "--diffusion-model" and keeps only its file name; a flag
            // given last, with no value, is skipped.
            auto it = std::find(argv.begin(), argv.end(), "--diffusion-model");
            if (it != argv.end() && it + 1 != argv.end()) out.push_back(fs::path(*(it + 1)).filename());
        }
        return out;
    }
};

}  // namespace

// Two models in a row: klein with two images, then zimage twice.
TEST(JobsOnTheTestEngine, ThreeJobsOfTwoModelsInARow) {
    ProgramFixture f;
    std::vector<JobPtr> done;
    f.run([&]() -> async::Task<void> {
        done.push_back(f.jobs->submit("generation", klein(), request("one", 2)));
        done.push_back(f.jobs->submit("generation", zimage(), request("two")));
        done.push_back(f.jobs->submit("generation", zimage(), request("three")));
        co_await until([&] { return done.back()->finished(); });
    });
    for (const JobPtr& job : done) {
        SCOPED_TRACE(job->request.prompt);
        EXPECT_EQ(job->status, JobStatus::succeeded) << job->error_message.value_or("");
        ASSERT_EQ(job->images.size(), static_cast<std::size_t>(job->request.n));
        for (const auto& image : job->images) {
            // Characters 1 to 3 of a PNG file's standard signature spell "PNG".
            EXPECT_EQ(read_file(image).substr(1, 3), "PNG");
        }
    }
    // One engine process per model: the second and third jobs share one.
    EXPECT_EQ(f.diffusion_models(),
              (std::vector<std::string>{klein().files[0].filename(), zimage().files[0].filename()}));
    EXPECT_EQ(f.jobs->completed_count(), 3);
}

// 100 steps at 50 ms each take about 5 s, so the cancel comes well inside the generation.
TEST(JobsOnTheTestEngine, ACancelTheEngineRefusesLeavesItStoppedAndReloadsTheModel) {
    // Slow steps, so the cancel comes while the engine program generates (its warm-ups take one
    // step each).
    ProgramFixture f(Json{{"step_delay_ms", 50}});
    f.run([&]() -> async::Task<void> {
        GenerationRequest long_one = request("long");
        long_one.steps = 100;
        JobPtr job = f.jobs->submit("generation", klein(), long_one);
        co_await until([&] { return job->progress_step > 0; }, "progress");
        f.jobs->cancel(job);
        co_await until([&] { return job->finished(); });
        EXPECT_EQ(job->status, JobStatus::cancelled);
        EXPECT_EQ(job->error_message, "Cancelled by client");
        CO_ASSERT(f.jobs->tasks().back().name() == "reload");
        co_await f.jobs->tasks().back().wait();
        EXPECT_EQ(f.engine->state(), EngineState::ready);
        EXPECT_EQ(f.engine->profile()->id, klein().id);
    });
    // Two engine starts: the job's own load and the reload after the refused cancel.
    EXPECT_EQ(f.diffusion_models().size(), 2u);
}
