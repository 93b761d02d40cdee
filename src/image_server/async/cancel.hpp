// Cancellation, a kind of ending of its own.
//
// `Cancelled` is deliberately NOT a std::exception (like InvalidConfig): a coroutine that is
// cancelled ends with it, and every handler of ordinary failures lets it pass. The idiom, written
// the same way in the job worker, housekeeping and shutdown:
//
//     try {
//         co_await step();
//     } catch (const std::exception& e) {
//         // every failure but cancellation: log it and go on
//     }
//     // Cancelled is not caught above: it ends the task, as it should.
//
// Clean-up that must also run on cancellation belongs in destructors (RAII guards) or in a
// `catch (const Cancelled&) { ...; throw; }` block. Never `catch (...)` without rethrowing in
// a coroutine: that swallows the cancellation too.
//
// Where a cancellation comes from: `TaskHandle::cancel()`, the time limit of `with_timeout`, or
// the cancellation of the coroutine that awaits a `with_timeout`. It is delivered once, at the
// next await of this toolkit (sleep_for, Event, AsyncMutex, AsyncQueue, run_blocking,
// with_timeout, TaskHandle::wait, cancellation_point, cancellable): the coroutine may then
// await clean-up steps, which are not cancelled again unless cancellation is requested again.
//
// Asio itself reports a cancelled operation as boost::system::system_error(operation_aborted).
// The toolkit turns that into `Cancelled` wherever it can see it; an Asio operation awaited
// directly (a socket read, a timer) is wrapped with `async::cancellable(...)` for the same
// effect. `is_cancellation` accepts both forms for code that sees a foreign exception_ptr.
#pragma once

#include <exception>

namespace image_server::async {

// The coroutine (or the operation it awaited) was cancelled.
struct Cancelled {
    const char* what() const noexcept { return "cancelled"; }
};

// True for `Cancelled` and for Asio's boost::system::system_error(operation_aborted).
bool is_cancellation(std::exception_ptr error);

// `error` itself, or a `Cancelled` in place of Asio's system_error(operation_aborted).
std::exception_ptr as_cancelled(std::exception_ptr error);

}  // namespace image_server::async
