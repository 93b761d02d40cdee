// An asynchronous limit of the loop: at most a fixed number of holders at a time.
#pragma once

#include <cstddef>
#include <utility>

#include "image_server/async/detail/wait_queue.hpp"
#include "image_server/async/task.hpp"

namespace image_server::async {

// Holders past the limit wait, and are served first come, first served: a released permit goes
// straight to the oldest waiter, and nobody can take it in between (no barging).
//
// Used on the loop's thread only. Must outlive its waiters and permits: destroying it while
// tasks wait on it is a fault (an assertion in debug builds), since those tasks would never
// finish.
class AsyncSemaphore {
public:
    // One place under the limit, given back when it goes (on return, on a failure and on a
    // cancellation alike). Movable.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
        Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        bool owns_permit() const { return semaphore_ != nullptr; }
        // Gives the place back early; does nothing when the permit no longer holds one.
        void release();

    private:
        AsyncSemaphore* semaphore_ = nullptr;
    };

    // `limit` holders at a time (at least one).
    explicit AsyncSemaphore(int limit);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits for a place. A waiter cancelled while it waits leaves the queue and never gets one;
    // one that was handed a place and is cancelled before it resumes hands it on to the next
    // waiter. Both throw Cancelled.
    Task<Permit> acquire();

    // Places free now, and tasks waiting for one.
    int available() const { return available_; }
    std::size_t waiting() const { return waiters_.size(); }

private:
    void release();

    int available_;
    detail::WaitQueue waiters_;
};

}  // namespace image_server::async
