// Running coroutines of the event loop in tests.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "image_server/async/loop.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"

// ASSERT_* returns from the function, which a coroutine cannot do: this fails the test and ends
// the coroutine with co_return.
#define CO_ASSERT(condition)                                  \
    if (!(condition)) {                                       \
        ADD_FAILURE() << "Assertion failed: " #condition;     \
        co_return;                                            \
    }

namespace test_support {

namespace detail {
template <class T>
image_server::async::Task<T> stop_after(image_server::async::EventLoop& loop,
                                        image_server::async::Task<T> main) {
    struct StopOnExit {
        image_server::async::EventLoop& loop;
        ~StopOnExit() { loop.stop(); }
    } stop_on_exit{loop};
    if constexpr (std::is_void_v<T>) {
        co_await std::move(main);
    } else {
        co_return co_await std::move(main);
    }
}
}  // namespace detail

// Runs `main` on `loop`, on the calling thread, until it ends; then the loop is closed. Its
// result or failure comes out.
template <class T>
T run_async(image_server::async::EventLoop& loop, image_server::async::Task<T> main) {
    auto future = loop.submit(detail::stop_after(loop, std::move(main)));
    loop.run();
    return future.get();
}

// Lets the loop run `count` turns (other ready coroutines go on meanwhile), so that tasks just
// spawned reach the point where they wait.
inline image_server::async::Task<void> loop_turns(int count = 10) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < count; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// The same on a loop of its own.
template <class T>
T run_async(image_server::async::Task<T> main) {
    image_server::async::EventLoop loop;
    return run_async(loop, std::move(main));
}

// Waits on the loop, a millisecond at a time, until `done()` holds; a test failure after 30 s.
inline image_server::async::Task<void> until(std::function<bool()> done,
                                             std::string what = "condition") {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out waiting for " << what;
            co_return;
        }
        co_await image_server::async::sleep_for(image_server::Seconds(0.001));
    }
}

}  // namespace test_support
