// Pauses and time limits on the event loop.
#pragma once

#include <optional>
#include <type_traits>

#include "image_server/async/task.hpp"
#include "image_server/core/timings.hpp"

namespace image_server::async {

// Pauses the calling coroutine without blocking the loop. A cancellation ends the pause at once
// with Cancelled. Zero or negative pauses still let the loop run other work once.
Task<void> sleep_for(Seconds delay);

namespace detail {
// The race of with_timeout on a coroutine without a result (see there).
Task<void> race_timeout(Task<void> work, Seconds limit);

template <class T>
Task<void> store_result(Task<T> work, std::optional<T>& out) {
    T value = co_await std::move(work);
    out.emplace(std::move(value));
}
}  // namespace detail

// Runs `work` (as a coroutine of its own) against a time limit.
//  - The work ends first: its result comes out, or its failure, at once.
//  - The time runs out first: the work is cancelled and awaited to its end, so its clean-up
//    (destructors, catch blocks, RAII guards) has run before this returns, and TimeoutError is
//    thrown. A work that does not end by the cancellation (it swallowed it, or finished anyway)
//    gives its own outcome instead: its result, or a failure other than cancellation.
//  - The caller itself is cancelled: the work is cancelled too and awaited to its end, and
//    Cancelled comes out.
// A limit of zero or less (or NaN) times out without beginning the work.
template <class T>
Task<T> with_timeout(Task<T> work, Seconds limit) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::race_timeout(std::move(work), limit);
    } else {
        std::optional<T> out;
        co_await detail::race_timeout(detail::store_result(std::move(work), out), limit);
        co_return std::move(*out);
    }
}

}  // namespace image_server::async
