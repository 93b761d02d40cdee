// Blocking work off the loop: a small pool of worker threads and the way back.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>

#include "image_server/async/task.hpp"

namespace image_server::async {

namespace detail {
Task<void> run_blocking_call(std::function<void()> call);
}  // namespace detail

// Runs `blocking` on a worker thread (a process-wide pool of 4 threads named "worker") and
// resumes the calling coroutine on its own loop with the result, or with the exception the
// callable threw. The loop keeps running meanwhile.
//
// The callable is never abandoned: it always runs to its end before this returns or throws, so
// it may use references to the caller's locals. A cancellation requested meanwhile comes out as
// Cancelled once the callable has ended (its result is dropped). A time limit around
// run_blocking therefore takes effect only when the blocking call returns: bound the blocking
// call itself (a wait with a time-out, a read with a deadline).
//
// A loop that is destroyed while blocking calls are under way waits for them to end.
template <class F>
auto run_blocking(F blocking) -> Task<std::remove_cvref_t<std::invoke_result_t<F&>>> {
    using Result = std::remove_cvref_t<std::invoke_result_t<F&>>;
    if constexpr (std::is_void_v<Result>) {
        co_await detail::run_blocking_call([&blocking] { blocking(); });
    } else {
        std::optional<Result> result;
        co_await detail::run_blocking_call([&blocking, &result] { result.emplace(blocking()); });
        co_return std::move(*result);
    }
}

}  // namespace image_server::async
