// The loopback HTTP API of the test engine and its job runner.
//
//   GET  /sdcpp/v1/capabilities      200 once ready (503 before)
//   POST /sdcpp/v1/img_gen           202 {"id": "job_<8 hex>_<8 hex>", "status": "queued"}
//   GET  /sdcpp/v1/jobs/{id}         200 with the job record; 404 unknown; 410 expired
//   POST /sdcpp/v1/jobs/{id}/cancel  as the scenario's cancel policy says; 404 unknown
//
// Jobs run one at a time on a worker thread, in submission order. A job record holds "id",
// "status" ("queued", "generating", "completed", "failed", "cancelled"), "created", "started",
// "completed", "result" ({"output_format": "png", "images": [{"index", "b64_json"}]} once
// completed, else null) and "error" ({"message"} once failed, else null). Images are in the
// "output_format" asked for ("png", "jpeg" or "webp"; "output_compression" is the quality of the
// last two), at the requested size scaled down to at most 64 pixels on the longer side.
//
// Each job's end is recorded ({"event": "job", "id", "prompt", "status", "created", "started",
// "finished"}, times in wall-clock seconds with fraction, "started" 0 for a job that never ran),
// so that a benchmark can tell the engine's own time from the time spent around it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "scenario.hpp"
#include "test_http_server.hpp"

namespace test_engine {

struct EngineSetup {
    Scenario scenario;
    bool on_cpu = false;      // the last "--backend" of the command line is "CPU"
    int default_steps = 20;   // "--steps" of the command line
    std::string model_name;   // file name of the diffusion model, for the capabilities answer
    std::chrono::steady_clock::time_point started;
};

class FakeEngine {
public:
    FakeEngine(EngineSetup setup, const Recorder& recorder);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // Answers one request; called on the HTTP server's connection threads.
    void handle(const test_support::HttpRequest& request, test_support::HttpConnection& conn);

private:
    struct Image {
        int index;
        std::string b64;
    };
    struct Job {
        std::string id;
        std::string prompt;
        long long number = 0;  // submissions before this one
        std::string status = "queued";
        bool answered = false;  // its 202 has been sent: it may start
        int width = 512;
        int height = 512;
        int batch_count = 1;
        int steps = 20;
        long long seed = 0;
        std::string format = "png";
        int compression = 100;
        double created = 0;
        double started = 0;
        double finished = 0;
        std::chrono::steady_clock::time_point finished_at;
        bool cancel_requested = false;
        std::vector<Image> images;
        std::string error;
    };

    void capabilities(test_support::HttpConnection& conn);
    void submit(const test_support::HttpRequest& request, test_support::HttpConnection& conn);
    void status(const std::string& id, test_support::HttpConnection& conn);
    void cancel(const std::string& id, test_support::HttpConnection& conn);
    bool ready(bool count_probe);
    // The job of `id` under mutex_, or null; answers 404/410 itself when there is none.
    std::shared_ptr<Job> find_locked(const std::string& id, test_support::HttpConnection& conn);
    void worker();
    void run(const std::shared_ptr<Job>& job);
    // Ends `job` as failed, cancelled or completed (under mutex_), and records the end.
    void finish(const std::shared_ptr<Job>& job, const std::string& status, const std::string& error);

    EngineSetup setup_;
    const Recorder& recorder_;
    std::string id_prefix_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::set<std::string> expired_;
    std::deque<std::shared_ptr<Job>> queue_;
    long long next_job_ = 0;
    long long submissions_ = 0;
    int probes_ = 0;
    bool first_job_ = true;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace test_engine
