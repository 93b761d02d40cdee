#include "image_server/async/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

#include "image_server/async/detail/checkpoint.hpp"
#include "image_server/async/detail/launch.hpp"
#include "image_server/async/detail/timer.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/util/text.hpp"

namespace asio = boost::asio;

namespace image_server::async {

namespace detail {

std::chrono::steady_clock::duration timer_duration(Seconds delay) {
    // Far enough for any wait of the server, and far from the clock's overflow.
    constexpr double LONGEST = 1e9;
    double seconds = delay.count();
    if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();  // also NaN
    if (seconds > LONGEST) seconds = LONGEST;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
}

namespace {
[[noreturn]] void throw_timeout(Seconds limit) {
    throw TimeoutError("Timed out after " + util::float_text(limit.count()) + " s");
}
}  // namespace

Task<void> race_timeout(Task<void> work, Seconds limit) {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    // No time at all: the work is cancelled before it begins, so it is not begun.
    if (!(limit.count() > 0.0)) throw_timeout(limit);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timer_duration(limit));
    auto run_work = asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr)>(
        [executor](auto handler, Task<void> w) {
            launch(executor, std::move(w), std::move(handler));
        },
        asio::deferred, std::move(work));
    // wait_for_one: the first to end cancels the other, and the group completes only once both
    // have ended. (Asio's awaitable `||` waits for a success, so a failing work would sit out
    // the whole limit.)
    auto [order, failure, timer_error] =
        co_await asio::experimental::make_parallel_group(std::move(run_work),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    // The caller was cancelled: both sides were cancelled and have ended.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (order[0] == 0 || !failure) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    if (is_cancellation(failure)) throw_timeout(limit);
    std::rethrow_exception(failure);
}

}  // namespace detail

Task<void> sleep_for(Seconds delay) {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, detail::timer_duration(delay));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled while pausing, or after the timer fired but before this coroutine resumed.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (ec == asio::error::operation_aborted) throw Cancelled{};
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace image_server::async
