// The job manager's own cost: jobs run one after another through the job manager on the test
// engine program (instant steps). For each job, the time from submit to done minus the time the
// engine's generate call took; and the event loop's longest stall (the largest gap between two
// ticks of a 1 ms timer) while jobs run and their files are written.
//   jobs-bench TEST_ENGINE_PROGRAM [JOBS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "image_server/async/loop.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/jobs/job_manager.hpp"

using namespace image_server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The engine with the duration of each generate call noted.
class TimedEngine final : public engine::Engine {
public:
    // Forwards every call to the wrapped engine and only adds timing to generate.
    explicit TimedEngine(std::shared_ptr<engine::Engine> inner) : inner_(std::move(inner)) {}
    // One entry per generate call, in call order; main reads back() after each job, which is that
    // job's only while jobs run one at a time.
    std::vector<double> generate_seconds;

    std::optional<std::string> backend() const override { return inner_->backend(); }
    async::Task<void> start(ModelProfile profile) override {
        co_await inner_->start(std::move(profile));
        // Copies the inner engine's state into this wrapper, which is what the job manager is
        // given.
        set_state(inner_->state());
    }
    async::Task<void> stop() override { co_await inner_->stop(); }
    async::Task<std::vector<std::string>> generate(const engine::GenerationRequest& request,
                                                   async::Event& cancel,
                                                   engine::ProgressCallback progress) override {
        auto begun = Clock::now();
        auto images = co_await inner_->generate(request, cancel, progress);
        generate_seconds.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
        co_return images;
    }

private:
    std::shared_ptr<engine::Engine> inner_;
};

// Nearest rank with rounding: for 200 values, p = 0.99 gives 0.99 * 199 + 0.5 = 197.51, so index
// 197; p = 0.5 gives index 100.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: jobs-bench TEST_ENGINE_PROGRAM [JOBS]\n");
        return 2;
    }
    // A non-numeric count gives 0: no jobs run and main returns 1.
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    // A directory per process id, so runs side by side do not share files; removed at the end.
    fs::path dir = fs::temp_directory_path() / ("jobs-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin" / "cpu");
    fs::copy_file(argv[1], dir / "bin" / "cpu" / "sd-server");
    std::ofstream(dir / "bin" / "cpu" / "test-engine.json") << R"({"step_delay_ms": 0})";
    const ModelProfile& profile = get_profile("flux2-klein-4b-q4");
    ModelStore store(dir / "models");
    fs::create_directories(dir / "models");
    // Each file of the profile is created empty and then extended to its declared size, with no
    // real content.
    for (const ModelFile& f : profile.files) {
        std::ofstream(store.path_for(f)).close();
        fs::resize_file(store.path_for(f), f.size);
    }

    async::EventLoop loop;
    engine::EngineOptions options;
    // 10 ms intervals, so the engine's probing and polling add little to each job's measured time.
    options.timings.engine_probe_interval = Seconds(0.01);
    options.timings.engine_poll_interval = Seconds(0.01);
    auto inner = std::make_shared<engine::SdCppEngine>(loop.executor(), dir / "bin" / "cpu" / "sd-server",
                                                       "cpu", store, dir / "logs", std::vector<std::string>{},
                                                       std::nullopt, std::nullopt, options);
    auto engine = std::make_shared<TimedEngine>(inner);
    JobManagerOptions job_options;
    job_options.max_queue = count;
    job_options.default_profile = [&] { return profile; };
    // The factory hands out the same wrapper every time, so every generate call is recorded in one
    // vector.
    JobManager jobs(loop.executor(), [engine] { return engine; }, dir / "outputs", job_options);

    std::vector<double> overhead;
    double longest_stall = 0;
    bool running = true;
    // Each wake-up counts only its lateness past the 1 ms sleep: a wake after 4.2 ms records 3.2
    // ms.
    auto ticker = [&]() -> async::Task<void> {
        auto last = Clock::now();
        while (running) {
            co_await async::sleep_for(Seconds(0.001));
            auto now = Clock::now();
            longest_stall = std::max(longest_stall, std::chrono::duration<double>(now - last).count() - 0.001);
            last = now;
        }
    };
    auto bench = [&]() -> async::Task<void> {
        jobs.start(false);
        co_await engine->start(profile);  // the model load is not the manager's cost
        // Started after the model load, so the load's blocking is not counted as a stall.
        auto tick = async::spawn(loop.executor(), "ticker", ticker());
        engine::GenerationRequest request;
        request.prompt = "bench";
        request.width = 512;
        request.height = 512;
        request.steps = 4;
        request.cfg_scale = 1.0;
        for (int i = 0; i < count; ++i) {
            auto submitted = Clock::now();
            JobPtr job = jobs.submit("generation", profile, request);
            co_await job->done_event.wait();
            double total = std::chrono::duration<double>(Clock::now() - submitted).count();
            if (job->status != JobStatus::succeeded) {
                std::fprintf(stderr, "job failed: %s\n", job->error_message.value_or("").c_str());
                // Stops at the first failure; only the jobs that succeeded before it are reported.
                break;
            }
            overhead.push_back(total - engine->generate_seconds.back());
        }
        // Order matters: the ticker sees the flag after its last sleep, is waited for, the manager
        // shuts down, and only then does stopping the loop let run() return.
        running = false;
        co_await tick.wait();
        co_await jobs.shutdown();
        loop.stop();
    };
    auto done = loop.submit(bench());
    loop.run();
    done.get();
    fs::remove_all(dir);
    // Also taken when the first job fails or the count is 0.
    if (overhead.empty()) return 1;
    std::printf("jobs: %zu\n", overhead.size());
    std::printf("submit-to-done minus the engine's generate time: median %.2f ms, p99 %.2f ms\n",
                percentile(overhead, 0.5) * 1e3, percentile(overhead, 0.99) * 1e3);
    std::printf("median engine generate time: %.2f ms\n", percentile(engine->generate_seconds, 0.5) * 1e3);
    std::printf("longest event-loop stall: %.2f ms\n", longest_stall * 1e3);
    return 0;
}
