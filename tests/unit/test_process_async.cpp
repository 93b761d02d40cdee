// Child processes from the event loop: started off the loop, their exit awaited on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "async_helpers.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/platform/process_async.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using namespace image_server::platform;
using test_support::run_async;

namespace {

SpawnOptions helper(const std::string& mode) {
    SpawnOptions options;
    options.argv = {test_support::test_program("proc-helper").string(), mode};
    options.output = Output::discard;
    return options;
}

async::Task<void> expect_exit(ChildProcess& child) { EXPECT_TRUE(co_await wait_exit(child, Seconds(60))); }

}  // namespace

TEST(ChildOnTheLoop, StartedAndAwaited) {
    run_async([]() -> async::Task<void> {
        auto child = co_await start_child(helper("sleep"));
        EXPECT_TRUE(child->alive());
        // Still running at the end of the limit.
        EXPECT_FALSE(co_await wait_exit(*child, Seconds(0.05)));
        EXPECT_TRUE(child->alive());
        child->terminate();
        EXPECT_TRUE(co_await wait_exit(*child, Seconds(30)));
        EXPECT_EQ(child->returncode(), -SIGTERM);
        // An ended child is reported at once, whatever the limit.
        EXPECT_TRUE(co_await wait_exit(*child, Seconds(0)));
    }());
}

TEST(ChildOnTheLoop, AStartThatFailsFailsOnTheLoop) {
    test_support::TempDir tmp;
    SpawnOptions options;
    options.argv = {(tmp / "missing").string()};
    EXPECT_THROW(run_async(start_child(options)), std::system_error);
}

TEST(ChildOnTheLoop, ACancelledWaitLeavesTheChildAlone) {
    std::unique_ptr<ChildProcess> child;
    bool timed_out = false;
    run_async([&]() -> async::Task<void> {
        child = co_await start_child(helper("sleep"));
        try {
            co_await async::with_timeout(wait_exit(*child, Seconds(60)), Seconds(0.1));
        } catch (const TimeoutError&) {
            timed_out = true;  // the wait was cancelled and came out as such
        }
    }());
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(child->alive());
}

TEST(ChildOnTheLoop, WaitsHoldNoWorkerThread) {
    // More waits than the pool has workers: a blocking call still gets one at once.
    constexpr int WAITS = 6;
    std::vector<std::unique_ptr<ChildProcess>> sleepers;
    for (int i = 0; i < WAITS; ++i) sleepers.push_back(std::make_unique<ChildProcess>(helper("sleep")));
    run_async([&]() -> async::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<async::TaskHandle> waits;
        for (auto& child : sleepers) waits.push_back(async::spawn(ex, "wait", expect_exit(*child)));
        co_await test_support::loop_turns();
        // With a worker held by every wait, this would wait as long as they do.
        int got = co_await async::with_timeout(async::run_blocking([] { return 7; }), Seconds(30));
        EXPECT_EQ(got, 7);
        for (auto& child : sleepers) child->kill();
        for (auto& wait : waits) co_await wait.wait();
    }());
}
