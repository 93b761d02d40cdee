// Child processes on Linux.
//
// What a Windows job object gives for free takes three steps here: the child leads a process
// group of its own (no terminal signal reaches it through ours), it asks the kernel to SIGKILL it
// when its parent goes (PR_SET_PDEATHSIG), and it checks that its parent is still there after
// asking, since the parent may have died in between. The kernel sends that signal when the
// *thread* that forked ends, not the process, so every fork happens on one long-lived thread
// ("spawner") that never ends; callers hand it a fully prepared plan and wait for the result.
//
// Between fork and exec the child may only make async-signal-safe calls: another thread of
// ours may have held a lock (the allocator's, the logger's) at the moment of the fork. So every
// string, array and descriptor the child needs is made before the fork.
#include "image_server/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "image_server/core/errors.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/util/text.hpp"

extern char** environ;

namespace image_server::platform {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

// ---------------------------------------------------------------------------------------------
// Deadlines in whole milliseconds, as poll() takes them.

class Deadline {
public:
    explicit Deadline(Seconds timeout) {
        // Beyond a few decades a limit is no limit (and would overflow the clock).
        if (!(timeout.count() < 1e9)) return;
        infinite_ = false;
        end_ = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::max(timeout, Seconds(0)));
    }
    bool expired() const { return !infinite_ && std::chrono::steady_clock::now() >= end_; }
    // Milliseconds left, rounded up so that a wait never ends just before the deadline; -1 for
    // no limit.
    int remaining_ms() const {
        if (infinite_) return -1;
        auto left = end_ - std::chrono::steady_clock::now();
        if (left <= left.zero()) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<long long>(ms, INT_MAX));
    }

private:
    bool infinite_ = true;
    std::chrono::steady_clock::time_point end_{};
};

// The pidfd calls by system call number: the C library's header for them lacks C++ linkage in
// some versions, and an older C library lacks them altogether. ENOSYS means "no pidfds here".
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// ---------------------------------------------------------------------------------------------
// Program lookup.

bool is_executable_file(const std::string& path, bool* denied = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::access(path.c_str(), X_OK) == 0) return true;
    if (denied) *denied = true;
    return false;
}

// Looks `program` (no "/" in it) up on `search_path` (PATH when none is given). Sets *denied
// when a file of that name exists on the way but may not be run, so that the failure can say so,
// as execvp would.
std::optional<std::filesystem::path> lookup_on_path(const std::string& program, bool* denied,
                                                    const std::optional<std::string>& search_path = {}) {
    const char* env = std::getenv("PATH");
    // Without PATH the C library's default search path applies.
    std::string path = search_path ? *search_path : env ? env : "/bin:/usr/bin";
    for (const std::string& dir : util::split(path, ':')) {
        // An empty entry would mean the current folder; a server never runs programs from
        // wherever it happens to stand.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate, denied)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Everything the child needs, made before the fork.

struct ChildPlan {
    const char* path = nullptr;       // the program to run, absolute
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;        // none: stay in the parent's folder
    int stdin_fd = -1;                // all of these are >= 3, so dup2 onto 0..2 never
    int stdout_fd = -1;               // overwrites a source
    int stderr_fd = -1;
    int report_fd = -1;               // close-on-exec pipe that carries a set-up failure
    bool bind_to_parent = true;
    pid_t parent_pid = -1;
    int max_fd = 0;                   // bound of the descriptor loop when close_range fails
    std::optional<SpawnOptions::StepFailure> fail_step;
};

// What a child that could not start reports through the pipe.
struct Report {
    int step;
    int err;
};

// Closes every descriptor from `first` up, except `keep` (the start-failure pipe, which must
// stay open until exec closes it).
void close_all_from(int first, int keep, int max_fd) {
    auto lo = static_cast<unsigned>(first);
    auto hi = static_cast<unsigned>(std::max(first, keep + 1));
    bool ok = keep <= first || ::close_range(lo, static_cast<unsigned>(keep - 1), 0) == 0;
    if (ok && ::close_range(hi, ~0U, 0) == 0) return;
    // No close_range (an older kernel): one call per possible descriptor.
    for (int fd = first; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

[[noreturn]] void child_fail(const ChildPlan& plan, ChildStep step, int err) {
    Report report{static_cast<int>(step), err};
    ssize_t n;
    do n = ::write(plan.report_fd, &report, sizeof report);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Ends the child with a report when `step` failed (`ok` false, errno set) or the test seam
// says it fails.
void check_step(const ChildPlan& plan, ChildStep step, bool ok) {
    if (plan.fail_step && plan.fail_step->step == step) child_fail(plan, step, plan.fail_step->error);
    if (!ok) child_fail(plan, step, errno);
}

// Gives every signal its default action back: the spawner thread blocks every signal and the
// server ignores SIGPIPE, and both would carry over into the program. Handlers go back to the
// default before the mask is lifted, so a pending signal cannot run one of the parent's
// handlers in the child.
bool reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old {};
        // The C library keeps a few real-time signals for itself and refuses them: nothing of
        // ours can be set on those.
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (old.sa_handler == SIG_DFL) continue;
        if (old.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigemptyset(&dfl.sa_mask);
        if (::sigaction(sig, &dfl, nullptr) != 0) return false;
    }
    sigset_t none;
    ::sigemptyset(&none);
    return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// The child side of the fork: async-signal-safe calls only, no allocation, no exceptions.
// A child that could not be put into its own group, bound to our lifetime or given default
// signal handling would run unbound or misbehave: it reports the failed step and ends instead.
[[noreturn]] void child_main(const ChildPlan& plan) noexcept {
    check_step(plan, ChildStep::process_group, ::setpgid(0, 0) == 0);
    if (plan.bind_to_parent) {
        check_step(plan, ChildStep::lifetime, ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0);
        // The parent may have died before the request took effect: then nobody would kill us,
        // and nobody reads a report either.
        if (::getppid() != plan.parent_pid) ::_exit(127);
    }
    if (plan.cwd) check_step(plan, ChildStep::working_folder, ::chdir(plan.cwd) == 0);
    check_step(plan, ChildStep::descriptors,
               ::dup2(plan.stdin_fd, 0) >= 0 && ::dup2(plan.stdout_fd, 1) >= 0 &&
                   ::dup2(plan.stderr_fd, 2) >= 0);
    close_all_from(3, plan.report_fd, plan.max_fd);
    check_step(plan, ChildStep::signals, reset_signals());
    check_step(plan, ChildStep::exec, true);
    ::execve(plan.path, plan.argv, plan.envp);
    child_fail(plan, ChildStep::exec, errno);
}

// The failure text of a child that reported `step`.
std::string start_failure(const std::string& program, ChildStep step, const std::string& cwd) {
    switch (step) {
    case ChildStep::process_group:
        return "Cannot start " + program + ": cannot give it a process group of its own";
    case ChildStep::lifetime:
        return "Cannot start " + program + ": cannot bind it to the server's lifetime";
    case ChildStep::working_folder:
        return "Cannot start " + program + " in working folder " + cwd;
    case ChildStep::descriptors:
        return "Cannot start " + program + ": cannot connect its standard input and output";
    case ChildStep::signals:
        return "Cannot start " + program + ": cannot give it the default signal handling";
    case ChildStep::exec:
        break;
    }
    return "Cannot start " + program;
}

struct ForkResult {
    pid_t pid = -1;
    int err = 0;  // why fork failed
};

// Runs on the spawner thread.
ForkResult fork_child(const ChildPlan& plan) {
    ForkResult result;
    pid_t pid = ::fork();
    if (pid < 0) {
        result.err = errno;
        return result;
    }
    if (pid == 0) child_main(plan);
    result.pid = pid;
    return result;
}

// ---------------------------------------------------------------------------------------------
// The spawner thread: started on first use, never ends, so that the children it forks stay
// bound to the life of the process rather than of some passing thread.

class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread waits on these members until the process ends.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    ForkResult run(const ChildPlan& plan) {
        std::packaged_task<ForkResult()> task([&plan] { return fork_child(plan); });
        std::future<ForkResult> result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
        return result.get();
    }

private:
    Spawner() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        set_thread_name("spawner");
        // No handler of the server runs here, and so none in a child before it execs.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        for (;;) {
            std::packaged_task<ForkResult()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<ForkResult()>> queue_;
};

// A descriptor numbered 3 or above, close-on-exec; the original is closed. Keeps the child's
// dup2 onto 0..2 from overwriting a source when this process runs with a standard descriptor
// closed.
UniqueFd above_standard(UniqueFd fd) {
    if (fd.get() >= 3) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_errno(errno, "Cannot duplicate a descriptor");
    return UniqueFd(moved);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "Cannot create a pipe");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    return {above_standard(std::move(read_end)), above_standard(std::move(write_end))};
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// How long run_command goes on reading after the program has ended, for output still on its way
// through the pipes.
const Seconds OUTPUT_GRACE{0.2};
// Without a pidfd, run_command looks this often whether the program has ended.
constexpr int EXIT_CHECK_MS = 50;

// Status of a child that someone else reaped behind our back (SIGCHLD ignored, a stray
// waitpid(-1)): it has exited, but its code is lost.
constexpr int LOST_STATUS = 255;

// ---------------------------------------------------------------------------------------------
// The stages of a start, in the order the ChildProcess constructor takes them: check the
// options, make the child's strings and descriptors, fork it with a plan of both, then read
// whether its set-up failed before the exec.

void check_spawn_options(const SpawnOptions& options) {
    if (options.argv.empty()) throw_errno(EINVAL, "Cannot start a program: no program given");
    const std::string& program = options.argv.front();
    // A NUL would silently cut an argument short in the program's view.
    for (const std::string& arg : options.argv)
        if (arg.find('\0') != std::string::npos)
            throw_errno(EINVAL, "Cannot start " + program + ": an argument holds a NUL byte");
    if (options.cwd.native().find('\0') != std::string::npos)
        throw_errno(EINVAL, "Cannot start " + program + ": the working folder holds a NUL byte");
}

// The program path, fixed before the child changes folder, so a relative path means the
// same program whatever working folder the child gets.
std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return std::filesystem::absolute(program).string();
    bool denied = false;
    auto found = program.empty() ? std::nullopt : lookup_on_path(program, &denied);
    if (!found) throw_errno(denied ? EACCES : ENOENT, "Cannot start " + program);
    return std::filesystem::absolute(*found).string();
}

// The strings of the exec (program path, arguments, environment, working folder) and the
// arrays of pointers into them that execve takes. Made in place and never moved, since the
// arrays point into the strings.
struct ExecStrings {
    explicit ExecStrings(const SpawnOptions& options)
        : path(program_path(options.argv.front())),
          args(options.argv),
          argv(c_strings(args)),
          env(environment()),
          envp(c_strings(env)),
          cwd(options.cwd.string()) {}
    ExecStrings(const ExecStrings&) = delete;
    ExecStrings& operator=(const ExecStrings&) = delete;

    static std::vector<std::string> environment() {
        std::vector<std::string> out;
        for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    }

    std::string path;
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::vector<std::string> env;
    std::vector<char*> envp;
    std::string cwd;
};

// The descriptors of a start, all numbered 3 or above and close-on-exec here: what becomes the
// child's standard input, output and error, and the read ends of its output pipes, which stay
// with this process.
struct StartDescriptors {
    UniqueFd null_device;
    UniqueFd input;      // a copy of the caller's input; none: the null device
    UniqueFd child_out;  // write ends of the output pipes; none: the null device
    UniqueFd child_err;
    UniqueFd output;     // read ends, for this process
    UniqueFd error;
};

StartDescriptors open_start_descriptors(const SpawnOptions& options, const std::string& program) {
    StartDescriptors fds;
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw_errno(errno, "Cannot open /dev/null");
    fds.null_device = above_standard(UniqueFd(null_fd));
    if (options.input_fd >= 0) {
        int copy = ::fcntl(options.input_fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) throw_errno(errno, "Cannot start " + program + ": cannot pass its input");
        fds.input.reset(copy);
    }
    switch (options.output) {
        case Output::merged:
            std::tie(fds.output, fds.child_out) = make_pipe();
            break;
        case Output::separate:
            std::tie(fds.output, fds.child_out) = make_pipe();
            std::tie(fds.error, fds.child_err) = make_pipe();
            break;
        case Output::discard:
            break;
    }
    return fds;
}

// The bound of the child's descriptor loop when close_range fails: the open-file limit.
int descriptor_bound() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    return 65536;
}

ChildPlan make_plan(const SpawnOptions& options, const ExecStrings& exec, const StartDescriptors& fds,
                    int report_fd) {
    ChildPlan plan;
    plan.path = exec.path.c_str();
    plan.argv = exec.argv.data();
    plan.envp = exec.envp.data();
    plan.cwd = exec.cwd.empty() ? nullptr : exec.cwd.c_str();
    plan.stdin_fd = fds.input ? fds.input.get() : fds.null_device.get();
    plan.stdout_fd = fds.child_out ? fds.child_out.get() : fds.null_device.get();
    plan.stderr_fd = options.output == Output::separate ? fds.child_err.get() : plan.stdout_fd;
    plan.report_fd = report_fd;
    plan.bind_to_parent = options.bind_to_parent;
    plan.parent_pid = ::getpid();
    plan.max_fd = descriptor_bound();
    plan.fail_step = options.fail_step;
    return plan;
}

// What the child reported of a failed set-up; none when it reached its program (nothing
// arrives when exec succeeds: the pipe closes with the exec).
std::optional<Report> read_start_report(const UniqueFd& report_read) {
    Report report{};
    size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != sizeof report) return std::nullopt;
    return report;
}

// Reaps a child that reported a failed set-up (it has ended, or is ending, with _exit).
void reap_failed_start(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(const SpawnOptions& options) {
    check_spawn_options(options);
    const std::string& program = options.argv.front();
    const ExecStrings exec(options);
    StartDescriptors fds = open_start_descriptors(options, program);
    auto [report_read, report_write] = make_pipe();
    const ChildPlan plan = make_plan(options, exec, fds, report_write.get());

    ForkResult forked = Spawner::instance().run(plan);
    if (forked.pid < 0) throw_errno(forked.err, "Cannot start " + program);
    output_ = std::move(fds.output);
    error_ = std::move(fds.error);
    // Our copies of the child's ends go, so that the pipes end when the child's do.
    report_write.reset();
    fds = {};

    if (std::optional<Report> report = read_start_report(report_read)) {
        reap_failed_start(forked.pid);
        throw_errno(report->err, start_failure(program, static_cast<ChildStep>(report->step), exec.cwd));
    }
    pid_ = forked.pid;
    leave_descendants_ = options.leave_descendants;
    // The child is ours and not yet reaped, so this pid cannot name anything else here.
    int pidfd = pidfd_open(pid_);
    if (pidfd >= 0) pidfd_.reset(pidfd);
}

ChildProcess::~ChildProcess() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return;
    poll_locked();
    if (status_) return;
    send_signal(SIGKILL);
    int status;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode_status(status) : LOST_STATUS;
}

void ChildProcess::poll_locked() {
    if (status_ || pid_ <= 0) return;
    // Looked at without reaping first: until the reap the group's id stays ours, so what the
    // child left running in its group can still be killed without hitting a stranger.
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0) return;  // still running
    if (r == 0 && !leave_descendants_) ::kill(-pid_, SIGKILL);
    int status;
    pid_t reaped;
    do reaped = ::waitpid(pid_, &status, WNOHANG);
    while (reaped < 0 && errno == EINTR);
    if (reaped == pid_)
        status_ = decode_status(status);
    else if (reaped < 0)
        status_ = LOST_STATUS;
}

void ChildProcess::send_signal(int sig) {
    if (status_ || pid_ <= 0) return;
    // The group first, then the child itself, in case it has left the group. Safe without a
    // pidfd as well: an unreaped child keeps its pid (and so its group's id), and reaping
    // needs mutex_.
    ::kill(-pid_, sig);
    if (pidfd_) {
        if (pidfd_send_signal(pidfd_.get(), sig) == 0 || errno != ENOSYS) return;
    }
    ::kill(pid_, sig);
}

bool ChildProcess::alive() { return !returncode().has_value(); }

std::optional<int> ChildProcess::returncode() {
    std::lock_guard lock(mutex_);
    poll_locked();
    return status_;
}

void ChildProcess::terminate() {
    std::lock_guard lock(mutex_);
    send_signal(SIGTERM);
}

void ChildProcess::kill() {
    std::lock_guard lock(mutex_);
    send_signal(SIGKILL);
}

bool ChildProcess::wait_for(Seconds timeout) {
    Deadline deadline(timeout);
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            poll_locked();
            if (status_) return true;
        }
        int ms = deadline.remaining_ms();
        if (ms == 0) return false;
        if (pidfd_) {
            // Readable once the child has exited; the reap itself happens under the mutex.
            pollfd p{pidfd_.get(), POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            if (r > 0) {
                std::lock_guard lock(mutex_);
                poll_locked();
                if (status_) return true;
            }
            // Readable but not yet reapable, or poll failed: the timed naps below take over.
        }
        auto step = ms < 0 ? nap : std::min(nap, std::chrono::milliseconds(ms));
        std::this_thread::sleep_for(step);
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
}

int ChildProcess::wait() {
    wait_for(Seconds(HUGE_VAL));
    std::lock_guard lock(mutex_);
    return status_.value_or(LOST_STATUS);
}

// ---------------------------------------------------------------------------------------------

namespace {

// The two output pipes of a command, drained together: a program that fills one pipe while we
// wait on the other would otherwise block for good.
class CommandOutput {
public:
    explicit CommandOutput(ChildProcess& child)
        : out_(child.take_output_fd()), err_(child.take_error_fd()), interrupt_fd_(interrupt_descriptor()) {}

    // True once both pipes have ended.
    bool ended() const { return !out_ && !err_; }

    // Waits at most `ms` (-1: no limit) until a pipe has something, Ctrl+C is pressed in a
    // command or, when `exit_of` is given, that program ends; then appends what the pipes hold
    // to `result`. A pipe at its end is closed.
    void wait_and_read(int ms, const ChildProcess* exit_of, CommandResult& result, const std::string& program) {
        pollfd fds[4];
        std::string* sinks[2];
        UniqueFd* owners[2];
        nfds_t streams = 0;
        if (out_) {
            fds[streams] = {out_.get(), POLLIN, 0};
            sinks[streams] = &result.out;
            owners[streams++] = &out_;
        }
        if (err_) {
            fds[streams] = {err_.get(), POLLIN, 0};
            sinks[streams] = &result.err;
            owners[streams++] = &err_;
        }
        nfds_t n = streams;
        fds[n++] = {interrupt_fd_, POLLIN, 0};
        if (exit_of) {
            // The program's end wakes the poll through its pidfd, or is looked for now and then.
            if (exit_of->pidfd() >= 0)
                fds[n++] = {exit_of->pidfd(), POLLIN, 0};
            else
                ms = ms < 0 ? EXIT_CHECK_MS : std::min(ms, EXIT_CHECK_MS);
        }
        int ready = ::poll(fds, n, ms);
        if (ready < 0) {
            if (errno == EINTR) return;
            throw_errno(errno, "Cannot read the output of " + program);
        }
        for (nfds_t i = 0; i < streams; ++i) {
            if (!fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buffer_, sizeof buffer_);
            if (got > 0)
                sinks[i]->append(buffer_, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                owners[i]->reset();
        }
    }

private:
    UniqueFd out_;
    UniqueFd err_;
    const int interrupt_fd_;
    char buffer_[65536];
};

void kill_and_reap(ChildProcess& child) {
    child.kill();
    child.wait();
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, Seconds timeout,
                          const std::filesystem::path& cwd) {
    SpawnOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.output = Output::separate;
    ChildProcess child(options);
    Deadline deadline(timeout);

    CommandOutput output(child);
    CommandResult result;
    // Set once the program has ended: the time left for output still in flight. The pipes end
    // with the program's group; a process it moved elsewhere may hold them open for good.
    std::optional<Deadline> grace;

    // Ctrl+C in a command ends the wait at once, whatever the program is doing.
    for (;;) {
        if (!grace && !child.alive()) grace.emplace(OUTPUT_GRACE);
        // The outputs can end before the program does.
        if (grace && output.ended()) break;
        if (interrupted()) {
            kill_and_reap(child);
            throw Interrupted{};
        }
        const int ms = grace ? grace->remaining_ms() : deadline.remaining_ms();
        if (ms == 0 && grace) break;  // output still held open elsewhere is not waited for
        if (ms == 0) {
            kill_and_reap(child);
            throw TimeoutError("Command '" + util::join(argv, " ") + "' timed out after " +
                               util::number_text(timeout.count()) + " seconds");
        }
        output.wait_and_read(ms, grace ? nullptr : &child, result, argv.front());
    }
    result.returncode = *child.returncode();
    return result;
}

std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  const std::optional<std::string>& search_path) {
    if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    return lookup_on_path(program, nullptr, search_path);
}

int free_loopback_port() {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) throw_errno(errno, "Cannot create a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw_errno(errno, "Cannot bind to 127.0.0.1");
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw_errno(errno, "Cannot read the bound port");
    return ntohs(addr.sin_port);
}

std::uintmax_t free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        throw std::filesystem::filesystem_error("Cannot read the free disk space", path,
                                                std::error_code(errno, std::system_category()));
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
}

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes and a NUL; a longer name would be refused as a whole.
    std::string cut = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void give_freed_memory_back() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace image_server::platform
