// A queue of coroutines suspended on the loop: the building block of Event, AsyncMutex,
// AsyncQueue and TaskHandle::wait. Used on the loop's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "image_server/async/task.hpp"

namespace image_server::async::detail {

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    // Must not have waiters left: their coroutines would be destroyed, never resumed, and the
    // tasks that await them would never finish. Debug builds stop on it (an assertion); release
    // builds drop the waiters.
    ~WaitQueue();

    // Suspends the calling coroutine at the back (or the front) of the queue until it is woken.
    // A cancellation requested while it waits removes it from the queue and throws Cancelled
    // (the request consumed): a removed waiter is never woken. A cancellation that comes after
    // the wake-up but before the coroutine resumed is left pending: the caller decides what to
    // hand on before it delivers it.
    Task<void> wait(bool at_front = false);

    // Resume the oldest waiter (false when there is none) or every waiter. Resumption goes
    // through the loop: no waiter runs inside these calls.
    bool wake_one();
    void wake_all();

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }

    struct Node;

private:
    friend struct CancelWaiter;
    void cancel(const std::shared_ptr<Node>& node);
    std::list<std::shared_ptr<Node>> nodes_;
};

// Waits in `queue` until `ready()` holds. Checks for a pending cancellation first; returns at
// once when `ready()` already holds. A waiter that is woken but finds `ready()` false again
// (another consumer came first) waits again at the front. A waiter that was woken and then
// cancelled before it resumed hands its wake-up on to the next waiter when `ready()` still holds,
// and throws Cancelled.
Task<void> wait_until(WaitQueue& queue, std::function<bool()> ready);

}  // namespace image_server::async::detail
