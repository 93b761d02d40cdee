/*
 * Tests the platform layer that starts and watches child processes. Most tests start the
 * proc-helper test program through ChildProcess, choosing a behaviour with its first argument and
 * setting the working folder, the output mode or an injected failed setup step in SpawnOptions.
 * The child's pipes are read through the local helpers, which poll under a time limit, so a fault
 * fails the test instead of hanging it. Many tests end by checking with waitpid that no child,
 * running or unreaped, is left. Later groups cover process groups, the tie to this process's
 * lifetime, run_command, and small services: program lookup, free ports, free disk space and
 * thread names.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "image_server/core/errors.hpp"
#include "image_server/platform/process.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::platform;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

// Path of the proc-helper test program; its first argument selects what it does, such as
// print-args, exit N, sleep or list-fds.
std::string helper() { return test_support::test_program("proc-helper").string(); }

// argv[0] is the helper and args follow. Output defaults to merged, and an empty cwd keeps the
// child in our own working folder.
SpawnOptions helper_options(std::vector<std::string> args, Output output = Output::merged,
                            fs::path cwd = {}) {
    SpawnOptions options;
    options.argv = {helper()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output = output;
    options.cwd = std::move(cwd);
    return options;
}

// Reads until `stop` says the text is complete or the stream ends. A generous limit turns a
// fault into a failed test instead of a hung one.
template <typename Stop>
std::string read_until(int fd, Stop stop) {
    std::string text;
    auto give_up = std::chrono::steady_clock::now() + 30s;
    char buffer[4096];
    while (!stop(text)) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "no end of output; read so far: " << text;
            break;
        }
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string read_to_end(int fd) {
    return read_until(fd, [](const std::string&) { return false; });
}

// Text after the first newline is dropped; if the stream ends without one, substr with npos
// returns all of it.
std::string read_line(int fd) {
    std::string text =
        read_until(fd, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    return text.substr(0, text.find('\n'));
}

// getline drops each newline, so "a\n\nb\n" gives "a", "", "b": inner empty lines are kept, and no
// empty line follows the final newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// True when this process has no child at all, running or unreaped.
bool no_children_left() {
    // waitpid on any child without blocking fails with ECHILD only when none exist. A running
    // child makes it return 0, and an unreaped one is reaped by this call, in both cases giving
    // false.
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A process that has exited and waits for a parent to reap it counts as dead, as does one that
// is gone from /proc.
bool process_dead(pid_t pid) {
    // The state letter comes two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. In "42 (a) b) S 1", rfind finds the ')' before " S", so
    // the state read is 'S'. A missing or malformed file means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    char state = text[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the child gets.

TEST(ChildProcessStart, ArgumentsReachTheProgramUnchangedAndWorkingFolderHonoured) {
    TempDir tmp;
    // Each of these would be split, expanded, globbed or dropped by a shell; the helper prints one
    // line per argument and then its working folder.
    std::vector<std::string> args = {"two words", "$HOME", "a;b|c", "'quoted'", "", "*", "ü"};
    std::vector<std::string> call = {"print-args"};
    call.insert(call.end(), args.begin(), args.end());
    ChildProcess child(helper_options(call, Output::merged, tmp.path()));
    auto lines = lines_of(read_to_end(child.output_fd()));
    EXPECT_EQ(child.wait(), 0);

    ASSERT_EQ(lines.size(), args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i], args[i]);
    // The child reports its folder with links resolved, so the expected path is canonicalised too.
    EXPECT_EQ(lines.back(), "cwd=" + fs::canonical(tmp.path()).string());
}

TEST(ChildProcessStart, WithoutWorkingFolderTheChildStaysInOurs) {
    ChildProcess child(helper_options({"print-args"}));
    auto lines = lines_of(read_to_end(child.output_fd()));
    child.wait();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cwd=" + fs::current_path().string());
}

TEST(ChildProcessStart, RelativeProgramPathMeansTheSameProgramInAnyWorkingFolder) {
    TempDir tmp;
    fs::path program = fs::relative(helper(), fs::current_path());
    // The relative path must contain a slash, or it would be looked up on PATH instead of taken as
    // a path.
    ASSERT_NE(program.string().find('/'), std::string::npos);
    SpawnOptions options = helper_options({"exit", "6"}, Output::discard, tmp.path());
    options.argv[0] = program.string();
    ChildProcess child(options);
    // The child runs in tmp, so exit code 6 shows that the relative path was taken from our
    // folder, not the child's.
    EXPECT_EQ(child.wait(), 6);
}

TEST(ChildProcessStart, OnlyStandardDescriptorsReachTheChild) {
    // A listening socket and an open file, both inheritable, as a server would hold them.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    TempDir tmp;
    test_support::write_file(tmp / "held", "x");
    int file = ::open((tmp / "held").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    // Neither descriptor is close-on-exec, so only the spawner itself can keep them out of the
    // child.
    ASSERT_EQ(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
    // Our own standard input becomes a pipe for the start, so that a child that inherited it
    // would show it (the test runner's may be the null device already).
    int saved_stdin = ::dup(0);
    int stdin_pipe[2];
    ASSERT_EQ(::pipe(stdin_pipe), 0);
    // Standard input is swapped for a pipe's read end only while the child starts, then restored
    // and closed below.
    ASSERT_EQ(::dup2(stdin_pipe[0], 0), 0);

    std::optional<ChildProcess> child;
    child.emplace(helper_options({"list-fds"}));
    ::dup2(saved_stdin, 0);
    for (int fd : {saved_stdin, stdin_pipe[0], stdin_pipe[1], listener, file}) ::close(fd);
    std::string listing = read_to_end(child->output_fd());
    EXPECT_EQ(child->wait(), 0);

    std::map<int, std::string> fds;
    for (const std::string& line : lines_of(listing)) {
        auto space = line.find(' ');
        fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << listing;
    // The child's standard input is the null device, not our pipe.
    EXPECT_EQ(fds[0], "/dev/null");
    // Merged output: standard output and error are one pipe.
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    EXPECT_EQ(fds[1], fds[2]);
}

TEST(ChildProcessStart, ChildHasNoBlockedSignalsAndDefaultSigpipe) {
    // The server ignores SIGPIPE; its children must not inherit that, nor the spawner thread's
    // blocked signal mask.
    ignore_sigpipe();
    ChildProcess child(helper_options({"signals"}));
    auto lines = lines_of(read_to_end(child.output_fd()));
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(lines.size(), 2u);
    std::map<std::string, unsigned long long> masks;
    for (const std::string& line : lines) {
        auto colon = line.find(':');
        // The helper prints the SigBlk and SigIgn masks in hexadecimal; signal n is bit n-1.
        masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
    }
    EXPECT_EQ(masks["SigBlk"], 0u);
    EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ChildProcessStart, OutputModes) {
    struct Case {
        Output output;
        std::string out;  // read from output_fd (none when -1 expected)
        std::string err;  // read from error_fd
        bool has_out;
        bool has_err;
    } cases[] = {
        {Output::merged, "out\nerr\n", "", true, false},
        {Output::separate, "out\n", "err\n", true, true},
        {Output::discard, "", "", false, false},
    };
    for (const Case& c : cases) {
        // The case is traced by the number of its Output value.
        SCOPED_TRACE(static_cast<int>(c.output));
        // With exit 5 the helper writes "out\n" to standard output and "err\n" to standard error,
        // so merged output has both in that order. Separate output splits them, and discard gives
        // no descriptors at all.
        ChildProcess child(helper_options({"exit", "5"}, c.output));
        EXPECT_EQ(child.output_fd() >= 0, c.has_out);
        EXPECT_EQ(child.error_fd() >= 0, c.has_err);
        if (c.has_out) {
            EXPECT_EQ(read_to_end(child.output_fd()), c.out);
        }
        if (c.has_err) {
            EXPECT_EQ(read_to_end(child.error_fd()), c.err);
        }
        EXPECT_EQ(child.wait(), 5);
    }
}

TEST(ChildProcessStart, TakenDescriptorBelongsToTheCaller) {
    ChildProcess child(helper_options({"exit", "0"}));
    // The taken descriptor is owned by the UniqueFd, and the child reports -1 from then on.
    UniqueFd out = child.take_output_fd();
    EXPECT_EQ(child.output_fd(), -1);
    EXPECT_EQ(read_to_end(out.get()), "out\nerr\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcessStart, StartFailuresRaiseTheSystemErrorAndLeaveNoChild) {
    TempDir tmp;
    test_support::write_file(tmp / "not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod((tmp / "not-executable").c_str(), 0644);
    fs::create_directory(tmp / "folder");
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        fs::path cwd;
        int errno_value;
    } cases[] = {
        {"missing path", {(tmp / "missing").string()}, {}, ENOENT},
        {"missing on PATH", {"image-server-no-such-program-7f3a"}, {}, ENOENT},
        {"not executable", {(tmp / "not-executable").string()}, {}, EACCES},
        {"a folder", {(tmp / "folder").string()}, {}, EACCES},
        {"missing working folder", {helper(), "exit", "0"}, tmp / "gone", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.argv = c.argv;
        options.cwd = c.cwd;
        try {
            ChildProcess child(options);
            ADD_FAILURE() << "started, pid " << child.pid();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.errno_value) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.argv[0]), std::string::npos) << e.what();
        }
        // Whatever stage the failure is found at, no child may remain, running or unreaped.
        EXPECT_TRUE(no_children_left());
    }
}

TEST(ChildProcessStart, ASetUpStepTheChildCannotTakeEndsItAndIsReported) {
    // A child left out of its own group, unbound from our lifetime or with our signal handling
    // would run loose: it must not run at all.
    struct Case {
        ChildStep step;
        int error;
        std::string text;
    } cases[] = {
        {ChildStep::process_group, EPERM, "cannot give it a process group of its own"},
        {ChildStep::lifetime, EINVAL, "cannot bind it to the server's lifetime"},
        {ChildStep::descriptors, EBADF, "cannot connect its standard input and output"},
        {ChildStep::signals, EINVAL, "cannot give it the default signal handling"},
        {ChildStep::exec, ENOEXEC, "Cannot start " + helper()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SpawnOptions options = helper_options({"exit", "0"});
        // fail_step makes the named setup step fail with the given errno. Each must surface as a
        // system_error with that code and its own text, and must leave no child behind.
        options.fail_step = SpawnOptions::StepFailure{c.step, c.error};
        try {
            ChildProcess child(options);
            ADD_FAILURE() << "started, pid " << child.pid();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_TRUE(no_children_left());
    }
}

TEST(ChildProcessStart, ArgumentWithNulByteIsRefused) {
    // A NUL byte would cut the argument short at exec, so the start is refused with EINVAL before
    // any child exists.
    SpawnOptions options = helper_options({"print-args", std::string("a\0b", 3)});
    try {
        ChildProcess child(options);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }
    EXPECT_TRUE(no_children_left());
}

// ---------------------------------------------------------------------------------------------
// Exit status, signals and reaping.

TEST(ChildProcessStatus, ExitCodeOrMinusSignal) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(ChildProcess&)> act;
        int expected;
    } cases[] = {
        {{"exit", "0"}, [](ChildProcess&) {}, 0},
        {{"exit", "3"}, [](ChildProcess&) {}, 3},
        {{"sleep"}, [](ChildProcess& c) { c.terminate(); }, -SIGTERM},
        {{"sleep"}, [](ChildProcess& c) { c.kill(); }, -SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ChildProcess child(helper_options(c.args, Output::discard));
        c.act(child);
        // wait gives the exit code, or minus the signal number when a signal ended the child.
        EXPECT_EQ(child.wait(), c.expected);
        EXPECT_FALSE(child.alive());
        EXPECT_EQ(child.returncode(), c.expected);
        // Signals to an ended child are no error and change nothing.
        child.terminate();
        child.kill();
        EXPECT_EQ(child.returncode(), c.expected);
    }
}

TEST(ChildProcessStatus, RunningChildHasNoReturnCode) {
    ChildProcess child(helper_options({"sleep"}));
    // The helper prints "ready" once it is running, so the checks below meet a live child.
    // wait_for(0s) polls without blocking.
    EXPECT_EQ(read_line(child.output_fd()), "ready");
    EXPECT_TRUE(child.alive());
    EXPECT_EQ(child.returncode(), std::nullopt);
    EXPECT_FALSE(child.wait_for(0s));
    child.kill();
    EXPECT_TRUE(child.wait_for(30s));
    EXPECT_FALSE(child.alive());
}

TEST(ChildProcessStatus, ChildIgnoringTerminateIsKilledAfterTheWait) {
    ChildProcess child(helper_options({"ignore-term"}));
    // Sending SIGTERM before "ready" could kill the child before its handler is in place.
    ASSERT_EQ(read_line(child.output_fd()), "ready");  // the SIGTERM handler is in place
    child.terminate();
    // The 0.3 s wait shows the ignored SIGTERM did not end it.
    EXPECT_FALSE(child.wait_for(Seconds(0.3)));
    EXPECT_TRUE(child.alive());
    child.kill();
    EXPECT_TRUE(child.wait_for(30s));
    EXPECT_EQ(child.returncode(), -SIGKILL);
}

TEST(ChildProcessStatus, ReapedExactlyOnceWhateverThreadAsks) {
    // Waiters and pollers race for the reap; a second reap would fail with ECHILD and show as a
    // wrong status in one of them.
    for (int round = 0; round < 5; ++round) {
        ChildProcess child(helper_options({"sleep"}));
        ASSERT_EQ(read_line(child.output_fd()), "ready");
        // Killing only after one alive() poller has started makes sure the pollers and the
        // blocking waiter all race for the one reap.
        std::atomic<bool> started_polling{false};
        std::vector<int> seen(4, 0);
        std::vector<std::thread> threads;
        threads.emplace_back([&] { seen[0] = child.wait(); });
        threads.emplace_back([&] {
            while (!child.wait_for(Seconds(0.001))) {
            }
            // wait_for returning true means the code is set, so dereferencing the optional is safe
            // to do here.
            seen[1] = *child.returncode();
        });
        for (int i = 2; i < 4; ++i)
            threads.emplace_back([&, i] {
                started_polling = true;
                while (child.alive()) {
                }
                seen[i] = *child.returncode();
            });
        while (!started_polling) std::this_thread::yield();
        child.kill();
        for (auto& t : threads) t.join();
        EXPECT_EQ(seen, std::vector<int>(4, -SIGKILL));
        // Five rounds give the race more chances to show.
        EXPECT_TRUE(no_children_left());
    }
}

TEST(ChildProcessStatus, DestructorKillsAndReapsARunningChild) {
    {
        // Destroying a running child kills it and reaps it.
        ChildProcess child(helper_options({"sleep"}));
        ASSERT_EQ(read_line(child.output_fd()), "ready");
    }
    EXPECT_TRUE(no_children_left());
    {
        ChildProcess child(helper_options({"exit", "0"}, Output::discard));
        // wait_for has already reaped the child; destruction must then leave nothing either.
        ASSERT_TRUE(child.wait_for(30s));
    }
    EXPECT_TRUE(no_children_left());
}

// ---------------------------------------------------------------------------------------------
// The process group goes with the child.

namespace {

// A shell that starts a background sleep, prints its pid, then does `then`.
SpawnOptions shell_with_background_sleep(const std::string& then) {
    SpawnOptions options;
    // "$!" is the background job's pid, echoed as the first line before the shell goes on with
    // `then`.
    options.argv = {"sh", "-c", "sleep 60 & echo $!; " + then};
    return options;
}

// Waits (up to a generous limit) for `pid` to die; kills it when it does not, so that a failed
// test leaves nothing behind.
bool dies(pid_t pid) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!process_dead(pid) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    bool dead = process_dead(pid);
    // A survivor is killed so that a failed case leaves no process behind.
    if (!dead) ::kill(pid, SIGKILL);
    return dead;
}

}  // namespace

TEST(ChildProcessGroup, WhatTheChildStartedEndsWithIt) {
    struct Case {
        std::string name;
        std::string then;  // what the shell does after starting the sleep
        std::function<void(std::unique_ptr<ChildProcess>&)> end;
    } cases[] = {
        {"terminated", "wait", [](auto& c) { c->terminate(); c->wait(); }},
        {"killed", "wait", [](auto& c) { c->kill(); c->wait(); }},
        {"destroyed while running", "wait", [](auto& c) { c.reset(); }},
        // Even a child that ends by itself takes its group along when it is reaped.
        {"ended by itself", "exit 0", [](auto& c) { EXPECT_EQ(c->wait(), 0); }},
        {"ended by itself, then destroyed", "exit 0",
         [](auto& c) {
             EXPECT_TRUE(c->wait_for(30s));
             c.reset();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each end function takes the pointer itself so that reset() can destroy the ChildProcess.
        auto child = std::make_unique<ChildProcess>(shell_with_background_sleep(c.then));
        std::string line = read_line(child->output_fd());
        ASSERT_FALSE(line.empty());
        pid_t sleeper = std::stoi(line);
        c.end(child);
        // The sleep shares the shell's group, so it dies only if the whole group is ended with the
        // shell.
        EXPECT_TRUE(dies(sleeper)) << "the background sleep " << sleeper << " outlived its shell";
    }
}

// ---------------------------------------------------------------------------------------------
// Bound to this process's lifetime.

TEST(ChildProcessLifetime, ChildDiesWhenItsParentIsKilled) {
    // The helper starts its own child, prints that child's pid and waits.
    ChildProcess parent(helper_options({"spawn-child-and-wait"}));
    std::string line = read_line(parent.output_fd());
    ASSERT_FALSE(line.empty());
    pid_t grandchild = std::stoi(line);
    ASSERT_FALSE(process_dead(grandchild));

    // SIGKILL leaves the parent no time to clean up, so the grandchild's end must come from the
    // lifetime binding set in it at start.
    parent.kill();
    EXPECT_EQ(parent.wait(), -SIGKILL);
    auto limit = std::chrono::steady_clock::now() + 2s;
    while (!process_dead(grandchild) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    bool dead = process_dead(grandchild);
    EXPECT_TRUE(dead) << "pid " << grandchild << " outlived its killed parent";
    // A survivor is killed so the test leaves no process behind.
    if (!dead) ::kill(grandchild, SIGKILL);
}

TEST(ChildProcessLifetime, ChildOutlivesTheThreadThatStartedIt) {
    // The kernel's parent-death signal follows the forking thread; a short-lived caller thread
    // must not take its children with it.
    std::vector<std::unique_ptr<ChildProcess>> children(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < children.size(); ++i)
        threads.emplace_back([&, i] {
            // Each child is started on a thread that ends at the join below.
            children[i] = std::make_unique<ChildProcess>(helper_options({"sleep"}));
        });
    for (auto& t : threads) t.join();
    for (auto& child : children) {
        ASSERT_TRUE(child);
        ASSERT_EQ(read_line(child->output_fd()), "ready");
    }
    // The children are still running after their starting threads are gone.
    for (auto& child : children) EXPECT_FALSE(child->wait_for(Seconds(0.2))) << child->pid();
    for (auto& child : children) {
        child->kill();
        EXPECT_EQ(child->wait(), -SIGKILL);
    }
}

// ---------------------------------------------------------------------------------------------
// Commands run to their end.

TEST(RunCommand, CapturesBothStreamsApartAndTheExitCode) {
    // Standard output and error are captured apart, with the exit code alongside.
    CommandResult r = run_command({helper(), "exit", "4"}, 30s);
    EXPECT_EQ(r.returncode, 4);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(RunCommand, HonoursTheWorkingFolder) {
    TempDir tmp;
    CommandResult r = run_command({helper(), "print-args"}, 30s, tmp.path());
    EXPECT_EQ(r.out, "cwd=" + fs::canonical(tmp.path()).string() + "\n");
}

TEST(RunCommand, ChattyProgramDoesNotBlock) {
    const size_t bytes = 1 << 20;
    // One MiB on each stream is more than a pipe holds, so reading one stream only after the other
    // would leave the child blocked on a full pipe.
    CommandResult r = run_command({helper(), "chatty", std::to_string(bytes)}, 60s);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out.size(), bytes);
    EXPECT_EQ(r.err.size(), bytes);
}

TEST(RunCommand, HangingProgramIsKilledAtTheTimeOut) {
    try {
        run_command({helper(), "sleep"}, Seconds(0.3));
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        // The message gives the time-out in seconds as written, 0.3, and the killed child is
        // reaped.
        EXPECT_NE(std::string(e.what()).find("timed out after 0.3 seconds"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(no_children_left());
}

TEST(RunCommand, EndsWithTheProgramWhateverStillHoldsItsOutput) {
    // Before the program's end: a background job of the shell, which goes with the shell's group.
    CommandResult r = run_command({"sh", "-c", "sleep 60 & echo hi"}, 30s);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out, "hi\n");

    // A job that moved to a session of its own holds the pipes for good: the capture still ends
    // shortly after the shell, with what the shell wrote.
    r = run_command({"sh", "-c", "setsid sleep 60 & echo $!"}, 30s);
    EXPECT_EQ(r.returncode, 0);
    ASSERT_FALSE(r.out.empty());
    pid_t stray = std::stoi(r.out);
    ::kill(stray, SIGKILL);
}

TEST(RunCommand, ProgramThatCannotStartRaisesSystemError) {
    TempDir tmp;
    try {
        run_command({(tmp / "missing").string()}, 30s);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

// ---------------------------------------------------------------------------------------------
// Small services of the platform.

TEST(FindProgram, LooksUpPathAndChecksExplicitPaths) {
    // A bare name is looked up on PATH and comes back absolute and executable.
    auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_EQ(::access(sh->c_str(), X_OK), 0);

    EXPECT_EQ(find_program("image-server-no-such-program-7f3a"), std::nullopt);
    // An empty name, a file without execute bits and a folder all give nullopt; an executable path
    // comes back as given.
    EXPECT_EQ(find_program(""), std::nullopt);
    EXPECT_EQ(find_program(helper()), fs::path(helper()));

    TempDir tmp;
    test_support::write_file(tmp / "plain", "data");
    ::chmod((tmp / "plain").c_str(), 0644);
    EXPECT_EQ(find_program((tmp / "plain").string()), std::nullopt);
    EXPECT_EQ(find_program(tmp.path().string()), std::nullopt);  // a folder
}

TEST(FreeLoopbackPort, GivesAPortThatCanBeBound) {
    // The port must fit in 1 to 65535 and be bindable on loopback right away.
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65536);
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
    ::close(sock);
}

TEST(FreeDiskBytes, PositiveForATempFolderAndAnErrorForAMissingOne) {
    TempDir tmp;
    // A missing folder throws filesystem_error instead of giving zero.
    EXPECT_GT(free_disk_bytes(tmp.path()), 0u);
    EXPECT_THROW(free_disk_bytes(tmp / "missing"), std::filesystem::filesystem_error);
}

TEST(SetThreadName, LongNamesAreCutTo15Characters) {
    // The name is set on a new thread so the test thread keeps its own. Linux keeps 15 characters
    // plus the terminating NUL.
    std::thread([] {
        set_thread_name("a-rather-long-thread-name");
        char name[32] = {};
        ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
        EXPECT_STREQ(name, "a-rather-long-t");
    }).join();
}
