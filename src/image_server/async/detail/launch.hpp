// Private to the toolkit's sources: the one way the toolkit starts a coroutine.
#pragma once

#include <boost/asio/any_completion_handler.hpp>

#include <exception>

#include "image_server/async/task.hpp"

namespace image_server::async::detail {

// Runs `work` as a coroutine of its own on `executor`, starting on a later turn of the loop, and
// calls `done` on the loop when it has ended (its frames, and so its clean-up, are gone by
// then) with its failure or null; Asio's operation_aborted comes out as Cancelled.
//
// Cancellation requested through `done`'s associated slot reaches the coroutine only once it
// runs with Asio's throw-at-every-co_await check switched off: Asio 1.81 lets that check escape
// co_spawn's own frame (and so out of io_context::run) when the signal arrives before the
// coroutine has started. A request made before the start ends the coroutine with Cancelled
// without running its body.
void launch(Executor executor, Task<void> work,
            boost::asio::any_completion_handler<void(std::exception_ptr)> done);

}  // namespace image_server::async::detail
