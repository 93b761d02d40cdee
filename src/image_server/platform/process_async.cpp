#include "image_server/platform/process_async.hpp"

#include <fcntl.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "image_server/async/blocking.hpp"
#include "image_server/async/timeout.hpp"

namespace asio = boost::asio;

namespace image_server::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A limit as a timer takes it: nothing below zero, and beyond a few decades no limit.
Clock::duration timer_limit(Seconds limit) {
    double seconds = limit.count();
    if (!(seconds > 0.0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(Seconds(std::min(seconds, 1e9)));
}

// The fall-back without pidfds: short naps on the loop's timer.
async::Task<bool> poll_exit(ChildProcess& child, Seconds limit) {
    Clock::time_point end = Clock::now() + timer_limit(limit);
    Seconds nap(0.001);
    while (child.alive()) {
        if (Clock::now() >= end) co_return false;
        co_await async::sleep_for(std::min(nap, std::chrono::duration_cast<Seconds>(end - Clock::now())));
        nap = std::min(nap * 2, Seconds(0.05));
    }
    co_return true;
}

}  // namespace

async::Task<std::unique_ptr<ChildProcess>> start_child(SpawnOptions options) {
    co_return co_await async::run_blocking(
        [&options] { return std::make_unique<ChildProcess>(options); });
}

async::Task<bool> wait_exit(ChildProcess& child, Seconds limit) {
    co_await async::cancellation_point();
    if (!child.alive()) co_return true;
    if (child.pidfd() < 0) co_return co_await poll_exit(child, limit);

    // A copy of the pidfd, since the watch closes what it holds. Nothing suspends between here
    // and the wait's start, so the readiness that registering reports cannot be missed: an
    // exit before the registration shows at once, a later one as it happens.
    int copy = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw std::system_error(errno, std::system_category(), "Cannot watch a child process");
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor watch(executor, copy);
    asio::steady_timer timer(executor, timer_limit(limit));
    // Whichever ends first cancels the other; the group ends once both have.
    co_await asio::experimental::make_parallel_group(
        watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
        timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A cancellation of this wait ended both sides: it comes out as such.
    co_await async::cancellation_point();
    co_return !child.alive();
}

}  // namespace image_server::platform
