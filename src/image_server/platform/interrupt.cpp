#include "image_server/platform/interrupt.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace image_server::platform {

namespace {

// Signal handlers can reach only globals. The wake-up descriptor is made once and kept for the
// life of the process, so the handler never sees it closed.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_scope_active{false};
std::atomic<int> g_wake_fd{-1};
struct sigaction g_previous {};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

int wake_fd() {
    int fd = g_wake_fd.load();
    if (fd >= 0) return fd;
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    int expected = -1;
    if (!g_wake_fd.compare_exchange_strong(expected, fd)) {
        ::close(fd);
        return expected;
    }
    return fd;
}

void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

extern "C" void on_interrupt(int) {
    const int saved_errno = errno;
    if (g_interrupted.exchange(true)) {
        // The first Ctrl+C has not ended the command yet: the user insists.
        ::signal(SIGINT, SIG_DFL);
        ::raise(SIGINT);
    } else {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(g_wake_fd.load(), &one, sizeof one);
    }
    errno = saved_errno;
}

}  // namespace

InterruptScope::InterruptScope() {
    if (g_scope_active.exchange(true)) throw std::logic_error("an interrupt scope is active");
    drain(wake_fd());
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Restarted system calls: a Ctrl+C must not turn into a failed read or write half-way.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previous);
}

InterruptScope::~InterruptScope() {
    ::sigaction(SIGINT, &g_previous, nullptr);
    g_interrupted = false;
    drain(wake_fd());
    g_scope_active = false;
}

bool interrupted() { return g_interrupted.load(); }

void check_interrupt() {
    if (interrupted()) throw Interrupted{};
}

bool wait_for_interrupt(Seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    const int fd = wake_fd();
    while (!interrupted()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        // The descriptor is never drained while a scope lives, so every waiter sees it readable.
        if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
    }
    return true;
}

void pause_unless_interrupted(Seconds pause) {
    if (wait_for_interrupt(pause)) throw Interrupted{};
}

int interrupt_descriptor() { return wake_fd(); }

}  // namespace image_server::platform
