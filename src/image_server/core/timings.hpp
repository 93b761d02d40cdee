// Every wait the server keeps to a fixed value, in one record. Production code uses the
// defaults; tests pass a shortened copy so that no test sleeps for long.
#pragma once

#include <chrono>

namespace image_server {

using Seconds = std::chrono::duration<double>;

struct Timings {
    // Engine program: readiness wait, probe pause, job-status poll, stop.
    Seconds engine_startup_timeout{300.0};
    Seconds engine_probe_interval{0.5};
    Seconds engine_poll_interval{0.25};
    Seconds engine_terminate_wait{10.0};
    Seconds engine_kill_wait{5.0};
    Seconds engine_connect_timeout{2.0};
    Seconds engine_request_timeout{30.0};
    // Device listing of an engine build.
    Seconds list_devices_timeout{60.0};
    // nvidia-smi and other probes of the machine.
    Seconds probe_command_timeout{10.0};
    // Job manager housekeeping.
    Seconds housekeeping_interval{30.0};
    // Model downloads: pause after failed attempt n is retry_pause_base * 2^n (2, 4, 8, 16 s).
    Seconds download_retry_pause_base{1.0};
    Seconds download_connect_timeout{30.0};
    Seconds download_read_timeout{120.0};
    // Safe replace of a model file: pause after attempt n is replace_pause_unit * (n + 1).
    Seconds replace_pause_unit{0.5};
    // Tray program: status poll, the wait for the server loop's answer to one poll, the studio's
    // opening after the icon is ready, and how long Quit waits for the server to stop.
    Seconds tray_status_interval{2.0};
    Seconds tray_status_answer_wait{2.0};
    Seconds tray_studio_delay{1.5};
    Seconds tray_quit_wait{20.0};

    // The defaults, each divided by `factor` (tests use large factors).
    static Timings shortened(double factor) {
        Timings t;
        for (Seconds Timings::*field : FIELDS) t.*field = t.*field / factor;
        return t;
    }

    static constexpr Seconds Timings::*FIELDS[] = {
        &Timings::engine_startup_timeout, &Timings::engine_probe_interval,
        &Timings::engine_poll_interval,   &Timings::engine_terminate_wait,
        &Timings::engine_kill_wait,       &Timings::engine_connect_timeout,
        &Timings::engine_request_timeout, &Timings::list_devices_timeout,
        &Timings::probe_command_timeout,  &Timings::housekeeping_interval,
        &Timings::download_retry_pause_base, &Timings::download_connect_timeout,
        &Timings::download_read_timeout,  &Timings::replace_pause_unit,
        &Timings::tray_status_interval,   &Timings::tray_status_answer_wait,
        &Timings::tray_studio_delay,      &Timings::tray_quit_wait};
};

}  // namespace image_server
