// What the test engine program is told to do.
//
// The scenario is read once at start from "test-engine.json" in the working folder (an engine
// build's folder, where tests copy this program as "sd-server"), then from the file named by
// the trailing arguments "--test-scenario <file>", whose keys replace those of the first.
// Missing files and missing keys keep the defaults, which behave like the real engine program.
//
//   listen_after_s       seconds before the port is opened (connections are refused until then)
//   ready_after_s        capabilities answers 503 until this many seconds after start
//   ready_after_probes   capabilities answers 503 to this many first probes
//   never_ready          capabilities always answers 503
//   load_lines           extra output lines printed while "loading" (before listening)
//   exit_during_load     {"after_s": 0, "lines": [...], "code": 1}: prints the lines and exits
//                        with the code after that many seconds, without ever listening
//   oom                  "load": prints an out-of-memory line while loading and exits 1;
//                        "job": every job prints one and fails; "crash": the first job prints
//                        one and the program exits 1
//   warmup_fails_unless_cpu  every job fails while the last "--backend" of the command line is
//                        not "CPU" (any letter case), with a device error line in the output
//   job_fails            {"message": "...", "lines": [...], "after_steps": 0}: every job prints
//                        the lines and fails with the message (default: the real program's
//                        generic "generate_image returned no results")
//   crash_during_job     {"after_steps": 1, "lines": [...], "code": 134}: the first job prints
//                        the lines and the program exits with the code
//   reject_jobs          {"status": 400, "body": "..."}: img_gen answers this instead of 202
//   lose_jobs            the status of a job answers 404, as if the engine had forgotten it
//   crash_on_submit      {"lines": [...], "code": 1}: img_gen prints the lines and ends the
//                        program before it answers
//   spare_jobs           the first this many jobs (the engine's warm-up is the first) are
//                        spared by oom "job"/"crash", job_fails, crash_during_job, reject_jobs,
//                        lose_jobs and crash_on_submit, which act on the jobs after them (0)
//   cancel_policy        "default": a queued job's cancel answers 200, a generating one's 409;
//                        "accept": 200 always and a generating job ends "cancelled" at its next
//                        step; "refuse": every cancel answers `refuse_status`
//   refuse_status        status of a refused cancel (409)
//   ignore_sigterm       SIGTERM is ignored (only SIGKILL ends the program)
//   job_steps            sampling steps per image (default: the job's "sample_steps")
//   step_delay_ms        pause per sampling step (10)
//   images_out_of_order  images of a job are answered last index first
//   job_ttl_s            seconds a finished job is kept; afterwards its id answers 410 (600)
//   record_file          file (relative to the working folder) to which one JSON line is
//                        appended for the start ({"event":"start","argv":[...],"cwd":...,
//                        "pid":...}), for every request ({"event":"request","method":...,
//                        "path":...,"body":"<raw body>"}) and for every job's end
//                        ({"event":"job","id","prompt","status","created","started",
//                        "finished"}); each line also has "t", its wall-clock time
//   list_devices         {"lines": [...], "stderr": [...], "exit_code": 0, "hang": false}: what
//                        "--list-devices" prints on standard output and error, its exit code,
//                        and whether it hangs instead of exiting (default: one "CPU<TAB>..."
//                        line and exit code 0)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_engine {

struct Exit {
    double after_s = 0;
    std::vector<std::string> lines;
    int code = 1;
};

struct JobFailure {
    std::string message = "generate_image returned no results";
    std::vector<std::string> lines;
    int after_steps = 0;
};

struct Crash {
    int after_steps = 1;
    std::vector<std::string> lines;
    int code = 134;
};

struct Rejection {
    int status = 400;
    std::string body;
};

struct DeviceListing {
    std::vector<std::string> lines{"CPU\tTest processor (test-sd-server)"};
    std::vector<std::string> stderr_lines;
    int exit_code = 0;
    bool hang = false;
};

struct Scenario {
    double listen_after_s = 0;
    double ready_after_s = 0;
    int ready_after_probes = 0;
    bool never_ready = false;
    std::vector<std::string> load_lines;
    std::optional<Exit> exit_during_load;
    std::string oom;  // "", "load", "job", "crash"
    bool warmup_fails_unless_cpu = false;
    std::optional<JobFailure> job_fails;
    std::optional<Crash> crash_during_job;
    std::optional<Rejection> reject_jobs;
    bool lose_jobs = false;
    std::optional<Exit> crash_on_submit;
    int spare_jobs = 0;
    std::string cancel_policy = "default";
    int refuse_status = 409;
    bool ignore_sigterm = false;
    std::optional<int> job_steps;
    int step_delay_ms = 10;
    bool images_out_of_order = false;
    double job_ttl_s = 600;
    std::string record_file;
    DeviceListing list_devices;
};

// The scenario of this run: the defaults, then "test-engine.json" in `cwd`, then `override_file`
// when given. A file that exists but cannot be read or parsed raises std::runtime_error.
Scenario load_scenario(const std::filesystem::path& cwd,
                       const std::optional<std::filesystem::path>& override_file);

}  // namespace test_engine
