#include "image_server/async/detail/wait_queue.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

#include "image_server/async/detail/checkpoint.hpp"

namespace asio = boost::asio;

namespace image_server::async::detail {

struct WaitQueue::Node {
    // The handler is constructed in place: Asio 1.81's move assignment of
    // any_completion_handler copies it into a wrapper of itself, endlessly.
    template <class Handler>
    Node(WaitQueue* owner, Executor executor, Handler&& handler)
        : owner(owner), executor(std::move(executor)), handler(std::forward<Handler>(handler)) {}

    WaitQueue* owner = nullptr;
    Executor executor;
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    asio::cancellation_slot slot;
    std::list<std::shared_ptr<Node>>::iterator position;
};

namespace {

// Resumes the waiter through the loop, never inline.
void complete(WaitQueue::Node& node, boost::system::error_code ec) {
    asio::post(node.executor, [handler = std::move(node.handler), ec]() mutable {
        std::move(handler)(ec);
    });
}

}  // namespace

// Installed on the waiting coroutine's cancellation slot. It refers to the node weakly: once the
// waiter has been woken (or the queue is gone) a late signal finds nothing to do.
struct CancelWaiter {
    std::weak_ptr<WaitQueue::Node> node;
    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        if (auto n = node.lock()) n->owner->cancel(n);
    }
};

WaitQueue::~WaitQueue() {
    // A waiter still queued here would never finish: its coroutine is destroyed without
    // resuming, so whoever awaits that task waits for ever. Primitives must outlive their
    // waiters (cancel and await the waiting tasks first); a fault of the caller, caught in
    // debug builds.
    assert(nodes_.empty() && "an Event, lock or queue was destroyed while tasks waited on it");
    for (auto& node : nodes_)
        if (node->slot.is_connected()) node->slot.clear();
}

Task<void> WaitQueue::wait(bool at_front) {
    auto executor = co_await asio::this_coro::executor;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, at_front, executor](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<Node>(this, executor, std::move(handler));
            node->position = nodes_.insert(at_front ? nodes_.begin() : nodes_.end(), node);
            if (slot.is_connected()) {
                node->slot = slot;
                slot.template emplace<CancelWaiter>(CancelWaiter{node});
            }
        },
        token);
    if (ec) {
        // Removed from the queue by a cancellation request: deliver it.
        co_await asio::this_coro::reset_cancellation_state();
        throw Cancelled{};
    }
}

bool WaitQueue::wake_one() {
    if (nodes_.empty()) return false;
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    // A cancellation from now on only marks the coroutine as cancelled; the owner sees it when
    // the coroutine resumes.
    if (node->slot.is_connected()) node->slot.clear();
    complete(*node, {});
    return true;
}

void WaitQueue::wake_all() {
    while (wake_one()) {
    }
}

void WaitQueue::cancel(const std::shared_ptr<Node>& node) {
    // Runs inside the slot's own handler: the slot is left alone (the coroutine clears it when it
    // resumes).
    nodes_.erase(node->position);
    complete(*node, asio::error::operation_aborted);
}

Task<void> wait_until(WaitQueue& queue, std::function<bool()> ready) {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    bool at_front = false;
    while (!ready()) {
        co_await queue.wait(at_front);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            // Woken, then cancelled before resuming: the wake-up is not ours to keep.
            if (ready()) queue.wake_one();
            co_await asio::this_coro::reset_cancellation_state();
            throw Cancelled{};
        }
        at_front = true;
    }
}

}  // namespace image_server::async::detail
