#include "image_server/async/semaphore.hpp"

#include <algorithm>

#include "image_server/async/detail/checkpoint.hpp"

namespace image_server::async {

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
}

void AsyncSemaphore::Permit::release() {
    if (auto* semaphore = std::exchange(semaphore_, nullptr)) semaphore->release();
}

AsyncSemaphore::AsyncSemaphore(int limit) : available_(std::max(limit, 1)) {}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    // A free place means nobody waits: release() hands places to waiters first.
    if (available_ > 0) {
        --available_;
        co_return Permit(*this);
    }
    // Cancelled while waiting: out of the queue, no place taken.
    co_await waiters_.wait();
    // Woken: release() handed its place to us. A cancellation that came since is delivered now,
    // after the place has gone on to the next waiter.
    Permit permit(*this);
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    co_return permit;
}

void AsyncSemaphore::release() {
    // Hand-off: the place stays taken and passes to the oldest waiter.
    if (!waiters_.wake_one()) ++available_;
}

}  // namespace image_server::async
