#include "image_server/async/loop.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>

#include <vector>

#include "image_server/async/detail/launch.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"

namespace asio = boost::asio;

namespace image_server::async {

namespace {
const char* const CLOSED = "Event loop is closed";
}

EventLoop::EventLoop() { work_.emplace(context_.get_executor()); }

EventLoop::~EventLoop() { stop(); }

Executor EventLoop::executor() { return context_.get_executor(); }

void EventLoop::run() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (running_) throw RuntimeError("Event loop is already running");
        running_ = true;
    }
    struct CloseOnExit {
        EventLoop* loop;
        ~CloseOnExit() { loop->close(); }
    } close_on_exit{this};
    context_.run();
}

void EventLoop::stop() {
    bool idle;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        work_.reset();
        idle = !running_;
    }
    context_.stop();
    // A loop that does not run fails its pending results now; a running one does when run()
    // returns (its current step may still settle one).
    if (idle) close();
}

void EventLoop::close() {
    std::unordered_set<std::shared_ptr<detail::PendingResult>> abandoned;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        running_ = false;
        work_.reset();
        abandoned.swap(pending_);
    }
    auto error = std::make_exception_ptr(RuntimeError(CLOSED));
    for (const auto& result : abandoned) result->fail(error);
}

bool EventLoop::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool EventLoop::in_loop_thread() const {
    return context_.get_executor().running_in_this_thread();
}

void EventLoop::call_soon_threadsafe(std::function<void()> callback) {
    // The check and the post under one lock: a callback is either refused or queued before the
    // loop closes.
    std::lock_guard lock(mutex_);
    if (closed_) throw RuntimeError(CLOSED);
    asio::post(context_, [callback = std::move(callback)] {
        try {
            callback();
        } catch (...) {
            log::log_with_error(log::get("image_server.async"), log::Level::err,
                                "A callback handed to the event loop failed",
                                std::current_exception());
        }
    });
}

void EventLoop::start_submitted(std::shared_ptr<detail::PendingResult> result,
                                Task<void> runner) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw RuntimeError(CLOSED);
        pending_.insert(result);
    }
    // Outside the lock: on the loop's own thread the start may run code of the loop.
    detail::launch(context_.get_executor(), std::move(runner),
                   [this, result](std::exception_ptr failure) {
                       if (failure) result->fail(failure);
                       std::lock_guard lock(mutex_);
                       pending_.erase(result);
                   });
}

}  // namespace image_server::async
