#include "image_server/async/mutex.hpp"

#include "image_server/async/detail/checkpoint.hpp"
#include "image_server/core/errors.hpp"

namespace image_server::async {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (!locked_) {
        locked_ = true;
        co_return Guard(*this, std::adopt_lock);
    }
    // Cancelled while waiting: out of the queue, the lock never ours.
    co_await waiters_.wait();
    // Woken: unlock() handed the lock to us. A cancellation that came since is delivered now,
    // after the lock has gone on to the next waiter.
    Guard guard(*this, std::adopt_lock);
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    co_return guard;
}

bool AsyncMutex::try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    if (!locked_) throw RuntimeError("Lock is not acquired");
    // Hand-off: the lock stays taken and passes to the oldest waiter.
    if (!waiters_.wake_one()) locked_ = false;
}

}  // namespace image_server::async
