// The event loop: running, stopping, hand-off from other threads, run_blocking.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "async_helpers.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/async/cancel.hpp"
#include "image_server/async/loop.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using namespace image_server::async;
using namespace std::chrono_literals;
using test_support::run_async;

namespace {

// A loop run by a thread of its own for the test's duration.
class LoopThread {
public:
    // loop is declared before thread_, so members are built in that order and the loop exists
    // before the new thread calls run() on it; swapping the two fields would start run() on an
    // unbuilt loop.
    LoopThread() : thread_([this] { loop.run(); }) {}
    // The joinable() check lets the destructor follow an earlier stop_and_join() without joining
    // twice.
    ~LoopThread() {
        loop.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Joins unconditionally, so call it at most once; a second join on the finished thread throws
    // std::system_error.
    void stop_and_join() {
        loop.stop();
        thread_.join();
    }
    // Compared against while the thread is still running; after the join, get_id() gives a default
    // id.
    std::thread::id id() const { return thread_.get_id(); }
    EventLoop loop;

private:
    std::thread thread_;
};

// Turns a RuntimeError into its message so EXPECT_EQ can compare text; other exception types pass
// through, and a call that returns yields "(no failure)".
std::string closed_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "(no failure)";
}

// The 1ms sleep makes the result come from a coroutine resumed later by the loop, not from inline
// code.
Task<int> answer_later() {
    co_await sleep_for(1ms);
    co_return 42;
}

Task<int> fail_later() {
    co_await sleep_for(1ms);
    throw InvalidArgument("bad request");
}

// The 30s pause never ends during a test, so the coroutine stays suspended until the loop stops or
// is destroyed.
Task<void> pause_long() { co_await sleep_for(30s); }

Task<std::thread::id> loop_thread_id() { co_return std::this_thread::get_id(); }

}  // namespace

TEST(EventLoop, CallSoonThreadsafeRunsOnTheLoopAndRefusesOnceStopped) {
    LoopThread runner;
    std::promise<std::thread::id> ran_on;
    // The callback sets the promise, so get() blocks the test thread until the loop thread has run
    // it.
    runner.loop.call_soon_threadsafe([&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(ran_on.get_future().get(), runner.id());

    runner.stop_and_join();
    EXPECT_TRUE(runner.loop.is_closed());
    EXPECT_EQ(closed_message([&] { runner.loop.call_soon_threadsafe([] {}); }),
              "Event loop is closed");
}

TEST(EventLoop, AFailingCallbackIsLoggedAndTheLoopGoesOn) {
    test_support::LogCapture logs;
    LoopThread runner;
    runner.loop.call_soon_threadsafe([] { throw RuntimeError("callback broke"); });
    std::promise<void> later;
    runner.loop.call_soon_threadsafe([&] { later.set_value(); });
    // Waiting for the second callback relies on the callbacks running in the order queued, so the
    // failing one has been logged before the logs are read.
    later.get_future().get();
    auto errors = logs.messages(log::Level::err, "image_server.async");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("callback broke"), std::string::npos);
}

TEST(EventLoop, SubmitFromAnotherThreadGivesTheCoroutinesOutcome) {
    LoopThread runner;
    EXPECT_EQ(runner.loop.submit(answer_later()).get(), 42);
    EXPECT_EQ(runner.loop.submit(loop_thread_id()).get(), runner.id());
    // The exception thrown inside the coroutine reaches the future and get() rethrows it with its
    // own type.
    auto failing = runner.loop.submit(fail_later());
    EXPECT_THROW(failing.get(), InvalidArgument);
}

TEST(EventLoop, SubmitNeverHangsOnAStoppedLoop) {
    LoopThread runner;
    // Stopped while the coroutine is under way: the future fails instead of hanging.
    auto unfinished = runner.loop.submit(pause_long());
    runner.stop_and_join();
    EXPECT_EQ(closed_message([&] { unfinished.get(); }), "Event loop is closed");
    // Submitted after the stop: refused at once.
    EXPECT_EQ(closed_message([&] { runner.loop.submit(answer_later()); }), "Event loop is closed");
}

TEST(EventLoop, SubmitToALoopThatNeverRunsFailsWhenItStops) {
    // This loop never runs, so the submitted coroutine never starts; stop() closes the loop and
    // fails the pending future.
    EventLoop loop;
    auto future = loop.submit(answer_later());
    loop.stop();
    EXPECT_EQ(closed_message([&] { future.get(); }), "Event loop is closed");
    loop.run();  // closed: returns at once
}

TEST(EventLoop, InLoopThreadIsTrueOnlyOnTheRunningThread) {
    EventLoop loop;
    EXPECT_FALSE(loop.in_loop_thread());
    // run_async drives the loop on this thread, so in_loop_thread() is true inside the coroutine
    // and false outside it.
    bool inside = run_async(loop, [&]() -> Task<bool> { co_return loop.in_loop_thread(); }());
    EXPECT_TRUE(inside);
}

TEST(EventLoop, DestroyingALoopDestroysItsSuspendedCoroutines) {
    bool cleaned_up = false;
    // Its destructor runs only when the coroutine frame holding it is destroyed.
    struct Cleanup {
        bool& flag;
        ~Cleanup() { flag = true; }
    };
    auto suspended = [&]() -> Task<void> {
        Cleanup cleanup{cleaned_up};
        co_await sleep_for(30s);
    };
    {
        LoopThread runner;
        auto future = runner.loop.submit(suspended());
        // Submitted later, so it ends after the first one has begun its pause.
        runner.loop.submit(loop_thread_id()).get();
        runner.stop_and_join();
        // Stopping and joining leaves the suspended frame alive; only the loop's destruction at
        // the end of the scope frees it.
        EXPECT_FALSE(cleaned_up);
    }
    EXPECT_TRUE(cleaned_up);
}

TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheLoopThread) {
    EventLoop loop;
    run_async(loop, []() -> Task<void> {
        auto loop_thread = std::this_thread::get_id();
        std::string worker_name;
        // The lambda runs on a worker thread, and its return value becomes the result of co_await.
        // The 16-byte buffer fits the Linux limit for thread names, terminator included.
        auto worker_thread = co_await run_blocking([&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            worker_name = name;
            return std::this_thread::get_id();
        });
        EXPECT_NE(worker_thread, loop_thread);
        EXPECT_EQ(worker_name, "worker");
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);

        // Failures come through, on the loop thread too.
        std::string message;
        try {
            // The exception thrown on the worker is rethrown at this co_await, back on the loop
            // thread.
            co_await run_blocking([]() -> int { throw ModelError("disk full"); });
        } catch (const ModelError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "disk full");
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);

        int counter = 0;
        co_await run_blocking([&] { ++counter; });
        EXPECT_EQ(counter, 1);
    }());
}

TEST(RunBlocking, TheLoopKeepsRunningMeanwhile) {
    run_async([]() -> Task<void> {
        std::promise<void> release;
        auto released = release.get_future();
        // The blocking call waits for a step that only the loop can take.
        auto ex = co_await boost::asio::this_coro::executor;
        // Only this helper can set release, after its sleep on the loop; if run_blocking stalled
        // the loop, the blocking wait below would never end.
        auto helper = spawn(ex, "helper",
                            [](std::promise<void>& p) -> Task<void> {
                                co_await sleep_for(1ms);
                                p.set_value();
                            }(release));
        co_await run_blocking([&] { released.wait(); });
        co_await helper.wait();
        EXPECT_TRUE(helper.done());
    }());
}

TEST(RunBlocking, ALoopDestroyedMeanwhileWaitsForTheCallToEnd) {
    std::atomic<bool> call_ended = false;
    std::promise<void> call_started;
    auto blocking_step = [&]() -> Task<void> {
        co_await run_blocking([&] {
            call_started.set_value();
            std::this_thread::sleep_for(50ms);
            call_ended = true;
        });
    };
    {
        LoopThread runner;
        auto future = runner.loop.submit(blocking_step());
        // Stopping only after the call has started puts the stop in the middle of the worker's
        // 50ms sleep.
        call_started.get_future().wait();
        runner.stop_and_join();
    }  // the loop is destroyed here
    // call_ended is true, so destroying the loop waited for the running blocking call to finish.
    EXPECT_TRUE(call_ended);
}
