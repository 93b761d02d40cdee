// Private to the toolkit's sources: delivery of a pending cancellation.
#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "image_server/async/cancel.hpp"

// Inside a coroutine of the toolkit: when the calling coroutine's cancellation was requested,
// consume the request (so that clean-up awaits after it are not cancelled again) and throw
// Cancelled. A macro because it must co_await in the caller's own frame: Asio's frames accept
// only their own awaitables, and awaiting a helper coroutine would itself run Asio's check.
// The state is awaited into a variable of its own: g++ 12 miscompiles a co_await inside the
// condition of an if (the coroutine is later resumed at an invalid point and traps).
#define IMAGE_SERVER_ASYNC_CHECKPOINT()                                                       \
    do {                                                                                      \
        const auto image_server_async_state_ =                                                \
            co_await ::boost::asio::this_coro::cancellation_state;                            \
        if (image_server_async_state_.cancelled() != ::boost::asio::cancellation_type::none) { \
            co_await ::boost::asio::this_coro::reset_cancellation_state();                    \
            throw ::image_server::async::Cancelled{};                                         \
        }                                                                                     \
    } while (false)
