// Coroutines of the event loop and the named tasks that run them.
//
// A `Task<T>` is an Asio coroutine (`boost::asio::awaitable<T>`). Coroutines are started by
// `spawn` (a named task of its own), `with_timeout` (the work side of the race) or
// `EventLoop::submit` (from another thread). These starts switch off Asio's own check that
// throws system_error(operation_aborted) at every co_await once a cancellation was signalled:
// cancellation reaches the coroutine as `Cancelled` instead, once, at the next await of this
// toolkit (see cancel.hpp). A coroutine started by a bare `asio::co_spawn` keeps Asio's check
// and sees system_error at its next co_await; start coroutines through this toolkit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "image_server/async/cancel.hpp"

namespace image_server::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// A point where a pending cancellation of the calling coroutine is delivered: throws Cancelled
// (consuming the request) when one was made, returns at once otherwise. For long stretches of
// a coroutine that await nothing of this toolkit.
Task<void> cancellation_point();

namespace detail {
// Throws Cancelled, consuming the request, when `failure` is an Asio operation_aborted caused by
// a cancellation of the calling coroutine; rethrows `failure` otherwise.
Task<void> rethrow_foreign(std::exception_ptr failure);
}  // namespace detail

// Awaits an operation that is not of this toolkit (an Asio or Beast operation with
// use_awaitable) so that its cancellation comes out as `Cancelled`:
//     auto n = co_await async::cancellable(socket.async_read_some(buffer, asio::use_awaitable));
// A cancellation requested before the operation starts is delivered without starting it. An
// operation_aborted that is not the caller's cancellation (a socket closed under the read) is
// passed on as it is.
template <class T>
Task<T> cancellable(Task<T> operation) {
    co_await cancellation_point();
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return;
        } else {
            co_return co_await std::move(operation);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await detail::rethrow_foreign(failure);
    throw Cancelled{};  // not reached: rethrow_foreign always throws
}

// A coroutine that runs as a task of its own on the loop, under a name.
//
// Every member is used on the loop's thread, except `cancel()`, which may be called from any
// thread. Copies refer to the same task. Dropping the handle does not cancel the task. A
// default-made handle refers to no task and behaves like one that ended normally.
class TaskHandle {
public:
    TaskHandle() = default;

    const std::string& name() const;
    // Requests the task's cancellation (terminal). A no-op once the task has ended. A task
    // cancelled before its coroutine began never runs its body.
    void cancel() const;
    bool done() const;
    // Waits for the task's end, whatever it was; never rethrows the task's failure. Cancelling
    // the waiter (not the task) throws Cancelled.
    Task<void> wait() const;
    // The failure the task ended with; null when it ended normally or by cancellation.
    std::exception_ptr error() const;
    // True when the task ended by cancellation (it let `Cancelled` out).
    bool cancelled() const;

    struct State;

private:
    friend TaskHandle spawn(Executor executor, std::string name, Task<void> work);
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Runs `work` as a task on `executor`'s loop, starting on a later turn of the loop (never inside
// this call). A failure (anything but cancellation) is logged on "image_server.async" at ERROR
// with the task's name and kept in `error()`. Call it on the loop's thread, or before the loop
// runs.
TaskHandle spawn(Executor executor, std::string name, Task<void> work);

}  // namespace image_server::async
