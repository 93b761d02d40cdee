/*
 * Runs coroutines as tasks on the loop and turns cancellation into the toolkit's own Cancelled.
 * `launch` wraps the work in `gated`, which shares a `Gate` with a `GateForwarder` on the caller's
 * cancellation slot and with the completion handler. A cancellation that comes before the
 * coroutine's first turn is held in the gate; one that comes later is re-emitted on the gate's
 * signal, which is bound to the spawned coroutine. `spawn` makes a `TaskHandle::State`, binds its
 * signal to `launch`'s completion handler so that `cancel()` travels that chain, and records the
 * outcome in `finish`, which wakes every waiter.
 */
#include "image_server/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "image_server/async/detail/checkpoint.hpp"
#include "image_server/async/detail/launch.hpp"
#include "image_server/async/detail/wait_queue.hpp"
#include "image_server/core/log.hpp"

namespace asio = boost::asio;

namespace image_server::async {

Task<void> cancellation_point() { IMAGE_SERVER_ASYNC_CHECKPOINT(); }

namespace detail {

// Rethrows the failure to look at its type. Any exception that is not a system_error leaves the
// try block unchanged, and a system_error with any other code is rethrown by the bare `throw`.
// Only operation_aborted reaches the checkpoint, which throws Cancelled when this coroutine has a
// pending cancellation; otherwise the original failure is rethrown below.
Task<void> rethrow_foreign(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    // operation_aborted: Cancelled when it was this coroutine's cancellation, as it is otherwise.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    std::rethrow_exception(failure);
}

namespace {

// Holds a cancellation back until the coroutine runs with Asio's own check switched off.
struct Gate {
    // Emitting this signal cancels the spawned coroutine; the forwarder emits it only after
    // `started` is set.
    asio::cancellation_signal signal;  // bound to the coroutine once it runs
    // Set by `gated` once it resumes after the post, so any cancellation before that goes to
    // `pending`.
    bool started = false;
    // Set by the completion handler before `done` runs, after which the forwarder drops every
    // signal.
    bool finished = false;
    // Types of all cancellations before the start, OR'd together; any non-none value stops the
    // work from being awaited.
    asio::cancellation_type_t pending = asio::cancellation_type::none;
};

// Installed on the starter's cancellation slot.
struct GateForwarder {
    std::shared_ptr<Gate> gate;
    void operator()(asio::cancellation_type_t type) {
        // Signals of type none, or that arrive after the coroutine's completion, are dropped.
        if (gate->finished || type == asio::cancellation_type::none) return;
        if (gate->started)
            gate->signal.emit(type);
        else
            gate->pending = gate->pending | type;
    }
};

Task<void> gated(Task<void> work, std::shared_ptr<Gate> gate) {
    // Asio's check throws system_error at every co_await after a signal; this toolkit delivers
    // Cancelled at its own await points instead (see cancel.hpp).
    co_await asio::this_coro::throw_if_cancelled(false);
    // Start on a later turn of the loop, never inside the starting call.
    auto executor = co_await asio::this_coro::executor;
    // The post keeps `started` false until `launch` has returned, so a cancellation in the same
    // turn lands in `pending`.
    co_await asio::post(executor, asio::use_awaitable);
    gate->started = true;
    // A cancellation that came before the start throws here, so `work` is never awaited and its
    // body does not run.
    if (gate->pending != asio::cancellation_type::none) throw Cancelled{};
    co_await std::move(work);
}

}  // namespace

void launch(Executor executor, Task<void> work,
            asio::any_completion_handler<void(std::exception_ptr)> done) {
    // One gate per launch, kept alive by the forwarder, by `gated` and by the completion handler,
    // whichever is last.
    auto gate = std::make_shared<Gate>();
    auto slot = asio::get_associated_cancellation_slot(done);
    // Without a connected slot nothing outside can cancel the work; this slot is the only path a
    // cancellation takes into the gate.
    if (slot.is_connected()) slot.template emplace<GateForwarder>(GateForwarder{gate});
    asio::co_spawn(executor, gated(std::move(work), gate),
                   asio::bind_cancellation_slot(
                       gate->signal.slot(),
                       [gate, done = std::move(done)](std::exception_ptr failure) mutable {
                           // Marked before `done` runs, so a cancellation emitted from within
                           // `done` or later is ignored by the forwarder.
                           gate->finished = true;
                           std::move(done)(as_cancelled(failure));
                       }));
}

}  // namespace detail

// Shared by all copies of a handle and by the completion lambda of `spawn`, so it outlives
// whichever of them ends first.
struct TaskHandle::State {
    State(Executor executor, std::string name) : executor(std::move(executor)), name(std::move(name)) {}
    Executor executor;
    std::string name;
    asio::cancellation_signal signal;
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
    detail::WaitQueue waiters;

    // A null failure is a normal end; a cancellation only sets `cancelled`, with no error kept and
    // nothing logged; any other failure is kept and logged. `done` and the outcome are set before
    // `wake_all`, so a woken waiter reads them final.
    void finish(std::exception_ptr failure) {
        done = true;
        if (failure) {
            if (is_cancellation(failure)) {
                cancelled = true;
            } else {
                error = failure;
                log::log_with_error(log::get("image_server.async"), log::Level::err,
                                    "Task '" + name + "' failed", failure);
            }
        }
        waiters.wake_all();
    }
};

namespace {
// An empty string with static lifetime, so `name()` can return a reference for a handle without
// state.
const std::string NO_NAME;
}

const std::string& TaskHandle::name() const { return state_ ? state_->name : NO_NAME; }

void TaskHandle::cancel() const {
    if (!state_) return;
    // Dispatched to the task's executor because `cancel` may run on any thread while `done` and
    // the signal belong to the loop's thread; the captured pointer keeps the state alive until
    // then.
    asio::dispatch(state_->executor, [state = state_] {
        if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::done() const { return !state_ || state_->done; }

Task<void> TaskHandle::wait() const {
    // A pending cancellation of the waiter throws here even when the task has already ended.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (!state_ || state_->done) co_return;
    auto state = state_;  // the handle may go while we wait
    co_await state->waiters.wait();
    // A waiter cancelled while it waited gets Cancelled here, after being woken.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
}

std::exception_ptr TaskHandle::error() const { return state_ ? state_->error : nullptr; }

bool TaskHandle::cancelled() const { return state_ && state_->cancelled; }

TaskHandle spawn(Executor executor, std::string name, Task<void> work) {
    auto state = std::make_shared<TaskHandle::State>(executor, std::move(name));
    // Binding `state->signal`'s slot to the completion handler is what lets `cancel()` reach the
    // `GateForwarder` that `launch` installs on that slot.
    detail::launch(executor, std::move(work),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr failure) {
                                                    state->finish(failure);
                                                }));
    return TaskHandle(state);
}

}  // namespace image_server::async
