// An unbounded queue of the loop.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "image_server/async/detail/wait_queue.hpp"
#include "image_server/async/task.hpp"

namespace image_server::async {

// Used on the loop's thread only. Must outlive its waiters: destroying it while tasks wait on
// it is a fault (an assertion in debug builds), since those tasks would never finish.
template <class T>
class AsyncQueue {
public:
    AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Adds an item at the back; never suspends. Wakes the oldest waiting pop (through the loop).
    void push(T item) {
        items_.push_back(std::move(item));
        waiters_.wake_one();
    }

    // Takes the item at the front, waiting while the queue is empty. A cancelled pop throws
    // Cancelled and takes no item: an item is never consumed by a cancelled pop (a wake-up it
    // got goes on to the next waiting pop).
    Task<T> pop() {
        co_await detail::wait_until(waiters_, [this] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

    // The item at the front, or nothing when the queue is empty; never suspends.
    std::optional<T> try_pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::deque<T> items_;
    detail::WaitQueue waiters_;
};

}  // namespace image_server::async
