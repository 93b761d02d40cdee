/*
 * Builds the run's Scenario by starting from the struct defaults and applying JSON files in turn:
 * the working folder's "test-engine.json" if it exists, then the override file. apply_file reads
 * and parses each file and hands it to apply_json, which overwrites only the keys present and
 * non-null. That way a later file replaces just the keys it names. Checks on cancel_policy and oom
 * run after each file, and a relative record_file is resolved once at the end.
 */
#include "scenario.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "image_server/util/json.hpp"

namespace test_engine {

namespace {

using image_server::Json;

// A missing or null key leaves `out` as it was, which is what lets the second file keep the first
// file's values. A value of the wrong JSON type throws from get<T>.
template <typename T>
void read(const Json& obj, const char* key, T& out) {
    if (obj.contains(key) && !obj[key].is_null()) out = obj[key].get<T>();
}

// Chosen over the plain overload for optional fields because it is more specialized; it leaves the
// optional empty or unchanged unless the key holds a value.
template <typename T>
void read(const Json& obj, const char* key, std::optional<T>& out) {
    if (obj.contains(key) && !obj[key].is_null()) out = obj[key].get<T>();
}

Exit read_exit(const Json& j) {
    Exit e;
    read(j, "after_s", e.after_s);
    read(j, "lines", e.lines);
    read(j, "code", e.code);
    return e;
}

JobFailure read_job_failure(const Json& j) {
    JobFailure f;
    read(j, "message", f.message);
    read(j, "lines", f.lines);
    read(j, "after_steps", f.after_steps);
    return f;
}

Crash read_crash(const Json& j) {
    Crash c;
    read(j, "after_steps", c.after_steps);
    read(j, "lines", c.lines);
    read(j, "code", c.code);
    return c;
}

void apply_json(Scenario& s, const Json& j) {
    if (!j.is_object()) throw std::runtime_error("a scenario must be a JSON object");
    read(j, "listen_after_s", s.listen_after_s);
    read(j, "ready_after_s", s.ready_after_s);
    read(j, "ready_after_probes", s.ready_after_probes);
    read(j, "never_ready", s.never_ready);
    read(j, "load_lines", s.load_lines);
    // Each nested object is read into a fresh struct, so a later file's object replaces the whole
    // earlier one. Keys it omits fall back to struct defaults. A non-object value is silently
    // ignored.
    if (j.contains("exit_during_load") && j["exit_during_load"].is_object())
        s.exit_during_load = read_exit(j["exit_during_load"]);
    read(j, "oom", s.oom);
    read(j, "warmup_fails_unless_cpu", s.warmup_fails_unless_cpu);
    if (j.contains("job_fails") && j["job_fails"].is_object())
        s.job_fails = read_job_failure(j["job_fails"]);
    if (j.contains("crash_during_job") && j["crash_during_job"].is_object())
        s.crash_during_job = read_crash(j["crash_during_job"]);
    if (j.contains("reject_jobs") && j["reject_jobs"].is_object()) {
        Rejection r;
        read(j["reject_jobs"], "status", r.status);
        read(j["reject_jobs"], "body", r.body);
        s.reject_jobs = r;
    }
    read(j, "lose_jobs", s.lose_jobs);
    if (j.contains("crash_on_submit") && j["crash_on_submit"].is_object())
        s.crash_on_submit = read_exit(j["crash_on_submit"]);
    read(j, "spare_jobs", s.spare_jobs);
    read(j, "cancel_policy", s.cancel_policy);
    read(j, "refuse_status", s.refuse_status);
    read(j, "ignore_sigterm", s.ignore_sigterm);
    read(j, "job_steps", s.job_steps);
    read(j, "step_delay_ms", s.step_delay_ms);
    read(j, "images_out_of_order", s.images_out_of_order);
    read(j, "job_ttl_s", s.job_ttl_s);
    read(j, "record_file", s.record_file);
    // Unlike the other nested objects, this one is read into the existing s.list_devices, so its
    // fields merge across both files.
    if (j.contains("list_devices") && j["list_devices"].is_object()) {
        const Json& d = j["list_devices"];
        read(d, "lines", s.list_devices.lines);
        read(d, "stderr", s.list_devices.stderr_lines);
        read(d, "exit_code", s.list_devices.exit_code);
        read(d, "hang", s.list_devices.hang);
    }
    // Checked per file, so a bad value in the first file throws even if the override file would
    // replace it. An empty oom means no out-of-memory behaviour.
    if (s.cancel_policy != "default" && s.cancel_policy != "accept" && s.cancel_policy != "refuse")
        throw std::runtime_error("unknown cancel_policy: " + s.cancel_policy);
    if (!s.oom.empty() && s.oom != "load" && s.oom != "job" && s.oom != "crash")
        throw std::runtime_error("unknown oom mode: " + s.oom);
}

void apply_file(Scenario& s, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read scenario file " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    // Only JSON errors get the file name added; the runtime_error from apply_json's checks passes
    // through as is.
    try {
        apply_json(s, Json::parse(text.str()));
    } catch (const Json::exception& e) {
        throw std::runtime_error("bad scenario file " + file.string() + ": " + e.what());
    }
}

}  // namespace

Scenario load_scenario(const std::filesystem::path& cwd,
                       const std::optional<std::filesystem::path>& override_file) {
    Scenario s;
    std::filesystem::path local = cwd / "test-engine.json";
    if (std::filesystem::exists(local)) apply_file(s, local);
    if (override_file) apply_file(s, *override_file);
    // A relative name from either file is taken against `cwd`, not the scenario file's folder:
    // "rec.jsonl" with cwd "/tmp/b" becomes "/tmp/b/rec.jsonl".
    if (!s.record_file.empty() && std::filesystem::path(s.record_file).is_relative())
        s.record_file = (cwd / s.record_file).string();
    return s;
}

}  // namespace test_engine
