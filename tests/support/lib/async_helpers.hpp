// Running coroutines of the event loop in tests.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "image_server/async/loop.hpp"
#include "image_server/async/task.hpp"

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

}  // namespace test_support
