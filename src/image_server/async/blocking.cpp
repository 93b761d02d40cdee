#include "image_server/async/blocking.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "image_server/async/detail/checkpoint.hpp"

namespace asio = boost::asio;

namespace image_server::async {

namespace {

constexpr int WORKER_THREADS = 4;

// The process's pool of worker threads. Made on first use and never destroyed: like the logger
// registry it is infrastructure of the whole process, and destroying it at exit would have to
// wait for blocking calls that nobody waits for any more.
asio::thread_pool& worker_pool() {
    static asio::thread_pool* const pool = [] {
        auto* made = new asio::thread_pool(0);
        for (int i = 0; i < WORKER_THREADS; ++i)
            std::thread([made] {
                pthread_setname_np(pthread_self(), "worker");
                made->attach();
            }).detach();
        return made;
    }();
    return *pool;
}

// Kept by each loop (execution context) that has used run_blocking: the loop's destruction waits
// here until no worker can post back into it any more.
class BlockingCalls final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit BlockingCalls(asio::execution_context& context) : service(context) {}

    void begin() {
        std::lock_guard lock(mutex_);
        ++in_flight_;
    }

    // `post_back` is called under the lock, so that the loop cannot be torn down between the
    // check and the post.
    template <class F>
    void end(F&& post_back) {
        std::lock_guard lock(mutex_);
        post_back();
        if (--in_flight_ == 0) idle_.notify_all();
    }

private:
    void shutdown() override {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return in_flight_ == 0; });
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t in_flight_ = 0;
};

asio::execution_context::id BlockingCalls::id;

}  // namespace

namespace detail {

Task<void> run_blocking_call(std::function<void()> call) {
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    auto executor = co_await asio::this_coro::executor;
    auto& calls = asio::use_service<BlockingCalls>(asio::query(executor, asio::execution::context));
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [failure] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr)>(
        [&calls, &call, executor](auto handler) {
            calls.begin();
            asio::post(worker_pool(), [&calls, &call, executor,
                                       handler = std::move(handler)]() mutable {
                std::exception_ptr failure;
                try {
                    call();
                } catch (...) {
                    failure = std::current_exception();
                }
                calls.end([&] {
                    asio::post(executor, [handler = std::move(handler), failure]() mutable {
                        std::move(handler)(failure);
                    });
                });
            });
        },
        token);
    // Cancelled meanwhile: the call has ended, its outcome is dropped.
    IMAGE_SERVER_ASYNC_CHECKPOINT();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace image_server::async
