#include "image_server/platform/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace image_server::platform {

namespace {

// Signal handlers can reach only globals.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_scope_active{false};
struct sigaction g_previous {};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free atomics");

extern "C" void on_interrupt(int) {
    const int saved_errno = errno;
    if (g_interrupted.exchange(true)) {
        // The first Ctrl+C has not ended the command yet: the user insists.
        ::signal(SIGINT, SIG_DFL);
        ::raise(SIGINT);
    }
    errno = saved_errno;
}

}  // namespace

InterruptScope::InterruptScope() {
    if (g_scope_active.exchange(true)) throw std::logic_error("an interrupt scope is active");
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
    g_scope_active = false;
}

bool interrupted() { return g_interrupted.load(); }

void check_interrupt() {
    if (interrupted()) throw Interrupted{};
}

}  // namespace image_server::platform
