// The event loop: one io_context run by one thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "image_server/async/task.hpp"

namespace image_server::async {

namespace detail {

// A result promised to a thread outside the loop. Settled once: by the coroutine, or by the
// loop's closing when that comes first.
class PendingResult {
public:
    virtual ~PendingResult() = default;
    virtual void fail(std::exception_ptr error) = 0;

protected:
    bool claim() { return !settled_.exchange(true); }

private:
    std::atomic<bool> settled_{false};
};

template <class T>
class SubmittedResult final : public PendingResult {
public:
    std::future<T> future() { return promise_.get_future(); }
    template <class... V>
    void succeed(V&&... value) {
        if (claim()) promise_.set_value(std::forward<V>(value)...);
    }
    void fail(std::exception_ptr error) override {
        if (claim()) promise_.set_exception(error);
    }

private:
    std::promise<T> promise_;
};

template <class T>
Task<void> settle(Task<T> work, std::shared_ptr<SubmittedResult<T>> result) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        result->succeed();
    } else {
        T value = co_await std::move(work);
        result->succeed(std::move(value));
    }
}

}  // namespace detail

class EventLoop {
public:
    EventLoop();
    // Stops the loop, then destroys what is left on it (suspended coroutines are destroyed, not
    // resumed), waiting for blocking calls under way (run_blocking).
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Executor executor();

    // Runs the loop on the calling thread until stop(). The loop is closed once this returns
    // (also when a handler's failure comes out of it). Returns at once when the loop is closed
    // already; RuntimeError when it runs on another thread.
    void run();
    // Stops and closes the loop; thread-safe, and callable from the loop itself. Work not yet
    // run is not run.
    void stop();
    bool is_closed() const;
    // True on the thread that runs the loop, while it runs it.
    bool in_loop_thread() const;

    // From any thread: runs `callback` on the loop. RuntimeError "Event loop is closed" once the
    // loop has stopped. A failure of the callback is logged; it never stops the loop.
    void call_soon_threadsafe(std::function<void()> callback);

    // From another thread: runs `work` as a coroutine on the loop; the future gives its result
    // or failure. RuntimeError "Event loop is closed" when the loop has stopped; when the loop
    // stops before the coroutine has ended, the future fails with that same error. Never block
    // on the future on the loop's own thread.
    template <class T>
    std::future<T> submit(Task<T> work) {
        auto result = std::make_shared<detail::SubmittedResult<T>>();
        auto future = result->future();
        start_submitted(result, detail::settle(std::move(work), result));
        return future;
    }

private:
    void start_submitted(std::shared_ptr<detail::PendingResult> result, Task<void> runner);
    void close();

    mutable std::mutex mutex_;
    bool closed_ = false;
    bool running_ = false;
    std::unordered_set<std::shared_ptr<detail::PendingResult>> pending_;
    // After the fields above: destroying the context destroys handlers that refer to them.
    mutable boost::asio::io_context context_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace image_server::async
