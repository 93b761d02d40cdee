/*
 * Builds Event on a WaitQueue: set() flips a one-way flag and wakes every waiter, wait() suspends
 * only while it is unset, and wait_for() bounds wait() with with_timeout.
 */
#include "image_server/async/event.hpp"

#include "image_server/async/detail/checkpoint.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"

namespace image_server::async {

void Event::set() {
    if (set_) return;
    set_ = true;
    waiters_.wake_all();
}

Task<void> Event::wait() {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (set_) co_return;
    co_await waiters_.wait();
    // A cancellation that arrived after set() woke this waiter, but before it resumed, is
    // delivered here.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
}

Task<bool> Event::wait_for(Seconds limit) {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (set_) co_return true;
    try {
        co_await with_timeout(wait(), limit);
    } catch (const TimeoutError&) {
        // The event may have been set just as the time ran out.
        co_return set_;
    }
    co_return true;
}

}  // namespace image_server::async
