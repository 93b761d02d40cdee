// Child processes: started from an argument vector (never through a shell), with input from the
// null device, output into pipes, in a process group of their own, and bound to the lifetime of
// this process so that they die when it dies, even by SIGKILL.
//
// The process group is the unit: signals go to the whole group, and whatever the child leaves
// running in its group when it ends is killed before the child is reaped, so nothing it started
// outlives it.
//
// Blocking calls: the ChildProcess constructor (it waits for the fork and the exec, tens of
// milliseconds on a loaded machine), `wait_for`, `wait`, the destructor of a child that still
// runs (it kills and reaps), and `run_command`. They must not run on the event loop: the loop
// starts and awaits children through platform/process_async.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image_server/core/timings.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

enum class Output {
    merged,    // standard output and error into one pipe (output_fd)
    separate,  // standard output (output_fd) and standard error (error_fd) into two pipes
    discard,   // both to the null device
};

// The steps of a child's set-up between the fork and its program (named for the test seam below).
enum class ChildStep { process_group, lifetime, working_folder, descriptors, signals, exec };

struct SpawnOptions {
    // Program first. A program without "/" is looked up on PATH before the process starts.
    std::vector<std::string> argv;
    // Working folder of the child; the current folder when empty.
    std::filesystem::path cwd;
    Output output = Output::merged;
    // The child is killed (SIGKILL) when this process ends, whatever the cause.
    bool bind_to_parent = true;
    // What the child reads as its standard input (the descriptor is duplicated; the caller keeps
    // it); the null device when -1.
    int input_fd = -1;
    // What the child leaves running in its group when it ends stays alive. For launchers that
    // hand over to a program of their own (a browser, a clipboard owner) and end at once.
    bool leave_descendants = false;

    // Test seam: the child fails `step` with the error number `error`, as if the system had
    // refused it.
    struct StepFailure {
        ChildStep step;
        int error;
    };
    std::optional<StepFailure> fail_step;
};

class ChildProcess {
public:
    // Starts the program; blocking. A program that cannot be started (missing, not executable, a
    // working folder that does not exist, or a child that could not be put into a group of its
    // own, bound to this process's lifetime or given default signal handling) raises
    // std::system_error with the operating system's error code, before any process is left
    // behind. In the child, every descriptor but the standard three is closed, standard input is
    // the null device, and the child leads a process group of its own.
    explicit ChildProcess(const SpawnOptions& options);
    // Kills (the whole group) and reaps a child that still runs; a child that has exited is
    // reaped. Blocks only while a running child dies.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // A descriptor that becomes readable once the child has exited (-1 on a kernel without
    // pidfds). Owned by this object.
    int pidfd() const { return pidfd_.get(); }

    // Read ends of the output pipes (-1 when there is none). `take_*` hands the descriptor to
    // the caller (a reader thread), which then owns it.
    int output_fd() const { return output_.get(); }
    int error_fd() const { return error_.get(); }
    UniqueFd take_output_fd() { return std::move(output_); }
    UniqueFd take_error_fd() { return std::move(error_); }

    // True while the child has not exited. Never waits, never fails.
    bool alive();
    // The exit status once the child has exited: the exit code, or minus the signal number
    // that ended it; none while it runs. Never waits.
    std::optional<int> returncode();

    // Ask the child's process group to end (SIGTERM) / end it (SIGKILL). No error when the child
    // has exited already.
    void terminate();
    void kill();

    // Wait for the child's exit, at most `timeout`; true when it has exited. Blocking.
    bool wait_for(Seconds timeout);
    // Wait for the child's exit without a limit; gives `returncode()`. Blocking.
    int wait();

private:
    // Reaps the child if it has exited, after killing what is left of its group; the caller
    // holds mutex_. The child is reaped exactly once, whichever thread asks first.
    void poll_locked();
    // Signals the child and its group unless it has been reaped; the caller holds mutex_ (so
    // the process id, which is also the group's, cannot have been reused meanwhile).
    void send_signal(int sig);

    int pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd output_;
    UniqueFd error_;
    std::mutex mutex_;
    std::optional<int> status_;
    bool leave_descendants_ = false;
};

struct CommandResult {
    int returncode = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end with standard output and error captured apart (both read while
// the program runs, so a chatty program cannot block). The capture ends shortly after the
// program does, even when something it started elsewhere still holds the pipes. A program still
// running after `timeout` is killed with its group, reaped and reported with TimeoutError
// ("... timed out after N seconds"). Ctrl+C in a command (platform/interrupt.hpp) kills and reaps
// it as well, at once, and raises `Interrupted`. A program that cannot start raises
// std::system_error. Blocking.
CommandResult run_command(const std::vector<std::string>& argv, Seconds timeout,
                          const std::filesystem::path& cwd = {});

// The full path of `program` on `search_path` (folders separated by ":"; PATH when none is
// given; empty entries are skipped, so nothing is picked up from the current folder), or
// `program` itself when it holds a "/" and is an executable file; none when not found.
std::optional<std::filesystem::path> find_program(
    const std::string& program, const std::optional<std::string>& search_path = std::nullopt);

// A TCP port that is free on 127.0.0.1 at the moment of the call (bind to port 0, read the
// port, close).
int free_loopback_port();

// Free bytes for an unprivileged user on the file system that holds `path`.
std::uintmax_t free_disk_bytes(const std::filesystem::path& path);

// Names the calling thread (at most 15 characters are kept).
void set_thread_name(const std::string& name);

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process. The
// server calls it once at start; children get the default action back before their program runs.
void ignore_sigpipe();

// Keeps the allocator's starting thresholds for good: blocks of 128 KiB and more are mapped on
// their own and unmapped when freed, and a worker thread's heap gives back what it no longer
// uses beyond 128 KiB. Left to adjust itself, the allocator raises both after a large block is
// freed (up to 32 and 64 MiB), and each worker's heap then keeps tens of MiB that a large request
// used, beyond the reach of malloc_trim: a series of large bodies or decoded images raises the
// idle server step by step. The server calls it once at start.
void give_freed_memory_back();

}  // namespace image_server::platform
