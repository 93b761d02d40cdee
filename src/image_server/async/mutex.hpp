// An asynchronous lock of the loop.
#pragma once

#include <mutex>
#include <utility>

#include "image_server/async/detail/wait_queue.hpp"
#include "image_server/async/task.hpp"

namespace image_server::async {

// Waiters are served first come, first served: unlocking hands the lock straight to the oldest
// waiter, and nobody can take it in between (no barging, try_lock included).
//
// Not re-entrant: a task that holds the lock and locks it again simply waits, for ever unless
// it is cancelled. Nothing that runs under the lock may lock it again.
//
// Used on the loop's thread only. Must outlive its waiters and guards: destroying it while tasks
// wait on it is a fault (an assertion in debug builds), since those tasks would never finish.
class AsyncMutex {
public:
    // Owns the lock while it lives; unlocks when it goes (on return, on a failure and on a
    // cancellation alike). Movable.
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncMutex& mutex, std::adopt_lock_t) : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        // Unlocks early; does nothing when the guard no longer owns the lock.
        void unlock();

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. A waiter cancelled while it waits leaves the queue and never gets the
    // lock; one that was handed the lock and is cancelled before it resumes hands it on to the
    // next waiter. Both throw Cancelled.
    Task<Guard> lock();
    // Takes the lock when it is free and nobody waits; the caller then owns it and must
    // unlock() (or adopt it into a Guard).
    bool try_lock();
    // Releases the lock: to the oldest waiter when there is one. RuntimeError when not locked.
    void unlock();
    bool locked() const { return locked_; }

private:
    bool locked_ = false;
    detail::WaitQueue waiters_;
};

}  // namespace image_server::async
