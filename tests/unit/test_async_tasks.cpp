// Named tasks, cancellation and time limits.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "async_helpers.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/async/cancel.hpp"
#include "image_server/async/event.hpp"
#include "image_server/async/mutex.hpp"
#include "image_server/async/queue.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "test_helpers.hpp"

namespace asio = boost::asio;
using namespace image_server;
using namespace image_server::async;
using namespace std::chrono_literals;
using test_support::loop_turns;
using test_support::run_async;

namespace {

// Resolves to the executor the calling coroutine runs on, so a test body can hand it to spawn.
// Wrapping the this_coro awaitable in a Task lets callers get it with a single co_await.
Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

// Notes that a coroutine's clean-up ran: its destructors, and its catch block for Cancelled.
struct CleanupProbe {
    // Set by the Guard's destructor when the frame of around() unwinds, whether the step returned,
    // failed or was cancelled.
    bool destructor_ran = false;
    // Set only when Cancelled passes through around(). Any other exception leaves it false.
    bool catch_ran = false;

    // Its destructor writes true through the reference it holds. The CleanupProbe must therefore
    // outlive every coroutine that uses around().
    struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
    };

    // Runs `step` with a guard on the frame and a catch block that rethrows.
    Task<void> around(std::function<Task<void>()> step) {
        // Declared before the try, so it is destroyed only after the catch block has set catch_ran
        // and rethrown. By the time the exception leaves around(), both flags are true.
        Guard guard{destructor_ran};
        try {
            co_await step();
        } catch (const Cancelled&) {
            catch_ran = true;
            // Rethrowing keeps the cancellation visible to the caller. Swallowing it here would
            // turn a cancelled step into a normal return.
            throw;
        }
    }
};

// Elapsed steady-clock time. The tests compare it against loose upper bounds to show that a wait
// ended long before its own sleep would have.
std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

}  // namespace

// Checks which ending is_cancellation treats as a cancellation: the table runs each stored
// exception through it, including a null exception_ptr.
TEST(Cancellation, IsItsOwnKindOfEnding) {
    // Cancelled does not derive from std::exception, so a catch(const std::exception&) handler
    // never catches it. The handler test in the Spawn group relies on this.
    static_assert(!std::is_base_of_v<std::exception, Cancelled>);
    // Asio's operation_aborted counts as a cancellation. Any other system error, such as timed_out
    // here, does not.
    auto aborted = std::make_exception_ptr(
        boost::system::system_error(asio::error::operation_aborted));
    auto timed_out = std::make_exception_ptr(boost::system::system_error(asio::error::timed_out));
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool cancellation;
    } cases[] = {
        {"Cancelled", std::make_exception_ptr(Cancelled{}), true},
        {"operation_aborted", aborted, true},
        {"another system error", timed_out, false},
        {"RuntimeError", std::make_exception_ptr(RuntimeError("x")), false},
        {"InvalidConfig", std::make_exception_ptr(InvalidConfig("x")), false},
        {"no failure", nullptr, false},
    };
    for (const auto& c : cases) {
        // Labels a failing row with the case name, so the loop's failures can be told apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_cancellation(c.error), c.cancellation);
    }
    // as_cancelled turns an abort into a Cancelled exception.
    EXPECT_THROW(std::rethrow_exception(as_cancelled(aborted)), Cancelled);
    // Any other error comes back as the same exception_ptr, compared by the exception object it
    // points to.
    EXPECT_EQ(as_cancelled(timed_out), timed_out);
}

// ---- Named tasks ----

TEST(Spawn, AFailureIsLoggedWithTheTaskNameAndKept) {
    // Collects log records written during the test, so the error message can be counted and
    // searched below.
    test_support::LogCapture logs;
    auto exploding = []() -> Task<void> {
        // The sleep makes the throw happen on a later turn, after spawn has returned to the
        // caller.
        co_await sleep_for(1ms);
        throw EngineError("engine fell over", "engine_crashed");
    };
    std::exception_ptr error;
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto task = spawn(ex, "gpu-worker", exploding());
        co_await task.wait();  // never rethrows
        EXPECT_TRUE(task.done());
        EXPECT_FALSE(task.cancelled());
        EXPECT_EQ(task.name(), "gpu-worker");
        // Copied out so the exception can be inspected after run_async has finished.
        error = task.error();
    }());
    ASSERT_TRUE(error);
    // If the stored error is not an EngineError, this rethrow escapes and gtest reports an
    // unexpected exception.
    try {
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), "engine_crashed");
    }
    // Exactly one error-level record from the "image_server.async" logger is expected. It must
    // name both the task and the exception's message.
    auto errors = logs.messages(log::Level::err, "image_server.async");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("gpu-worker"), std::string::npos);
    EXPECT_NE(errors[0].find("engine fell over"), std::string::npos);
}

TEST(Spawn, ACancelledTaskIsNotAFailureAndOrdinaryHandlersLetCancellationPass) {
    test_support::LogCapture logs;
    // Never set, so the worker can only end by being cancelled.
    Event never;
    bool swallowed = false;
    bool went_on = false;
    auto worker = [&]() -> Task<void> {
        try {
            co_await never.wait();
        } catch (const std::exception&) {
            swallowed = true;  // "every failure but cancellation"
        }
        went_on = true;
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto task = spawn(ex, "housekeeping", worker());
        // Lets the task start and suspend on never.wait() before the cancel, so the cancellation
        // meets a waiting await rather than a task that has not begun.
        co_await loop_turns();
        task.cancel();
        co_await task.wait();
        EXPECT_TRUE(task.cancelled());
        EXPECT_FALSE(task.error());
        task.cancel();  // ended: nothing happens
    }());
    EXPECT_FALSE(swallowed);
    EXPECT_FALSE(went_on);
    // A cancelled task writes neither an error nor a warning, unlike the failure in the previous
    // test.
    EXPECT_TRUE(logs.messages(log::Level::err).empty());
    EXPECT_TRUE(logs.messages(log::Level::warn).empty());
}

TEST(Spawn, StartsOnALaterTurnAndNeverRunsWhenCancelledBeforehand) {
    bool started = false;
    auto body = [&]() -> Task<void> {
        started = true;
        co_return;
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto task = spawn(ex, "later", body());
        // The body has not run yet here, so spawn only schedules the task.
        EXPECT_FALSE(started);  // not inside spawn()
        co_await task.wait();
        EXPECT_TRUE(started);
        EXPECT_FALSE(task.cancelled());

        started = false;
        // Cancelled straight after spawn, before any loop turn. The body never starts, yet the
        // task still ends and reports itself cancelled.
        auto cancelled = spawn(ex, "cancelled", body());
        cancelled.cancel();
        co_await cancelled.wait();
        EXPECT_FALSE(started);
        EXPECT_TRUE(cancelled.cancelled());
    }());
}

TEST(Spawn, CancellationIsDeliveredOnceAtTheNextAwaitAndNeverAsASystemError) {
    // The request comes while the task is busy, not waiting; plain coroutines awaited after it
    // do not throw (Asio's own check is off); the next await of the toolkit delivers Cancelled;
    // clean-up awaits after that run normally.
    std::vector<std::string> steps;
    auto plain = []() -> Task<int> { co_return 1; };
    // Default-constructed, then assigned once spawn returns. The worker only calls self.cancel()
    // after it starts, which is on a later turn.
    TaskHandle self;
    auto worker = [&]() -> Task<void> {
        self.cancel();  // requested while running
        // A plain coroutine awaited after the request completes normally, so steps records "plain
        // 1".
        int value = co_await plain();
        steps.push_back("plain " + std::to_string(value));
        try {
            co_await sleep_for(30s);
            steps.push_back("slept");
        } catch (const Cancelled&) {
            steps.push_back("cancelled");
        } catch (const boost::system::system_error&) {
            steps.push_back("system_error");
        }
        co_await sleep_for(1ms);  // clean-up await: not cancelled again
        steps.push_back("cleaned up");
        // Ends the task as cancelled once clean-up is done; self.cancelled() checks this below.
        throw Cancelled{};
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        self = spawn(ex, "self", worker());
        co_await self.wait();
        EXPECT_TRUE(self.cancelled());
    }());
    // The expected list has no "slept" and no "system_error". The request is delivered once, at
    // sleep_for, and only as Cancelled.
    EXPECT_EQ(steps, (std::vector<std::string>{"plain 1", "cancelled", "cleaned up"}));
}

TEST(Spawn, CancellableTurnsAnAsioOperationsCancellationIntoCancelled) {
    std::string outcome;
    auto worker = [&]() -> Task<void> {
        auto ex = co_await current_executor();
        asio::steady_timer timer(ex, 30s);
        try {
            // When the task is cancelled, cancellable must raise Cancelled, which is not a
            // std::exception. So outcome is expected to stay empty.
            co_await cancellable(timer.async_wait(asio::use_awaitable));
        } catch (const std::exception& e) {
            outcome = std::string("failure: ") + e.what();
            co_return;
        }
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto task = spawn(ex, "asio", worker());
        co_await loop_turns();
        task.cancel();
        co_await task.wait();
        EXPECT_TRUE(task.cancelled());
        EXPECT_EQ(outcome, "");

        // An abort that is not the caller's cancellation stays what it is.
        asio::steady_timer timer(ex, 30s);
        auto cancel_timer = [&]() -> Task<void> {
            timer.cancel();
            co_return;
        };
        // The canceller starts on a later turn, by which time this coroutine is suspended on the
        // timer.
        auto canceller = spawn(ex, "canceller", cancel_timer());
        bool aborted = false;
        try {
            co_await cancellable(timer.async_wait(asio::use_awaitable));
        } catch (const boost::system::system_error& e) {
            // The abort passes through cancellable unchanged, as a system_error carrying
            // operation_aborted.
            aborted = e.code() == asio::error::operation_aborted;
        }
        EXPECT_TRUE(aborted);
        co_await canceller.wait();

        // Results come through.
        int value = co_await cancellable([]() -> Task<int> { co_return 4; }());
        EXPECT_EQ(value, 4);
    }());
}

TEST(Spawn, ACancelledRunBlockingEndsWhenTheCallEnds) {
    std::atomic<bool> call_ended = false;
    // The blocking call waits on this promise's future, so the test decides when the call ends.
    std::promise<void> go_on;
    auto release = go_on.get_future().share();
    auto worker = [&]() -> Task<void> {
        int result = co_await run_blocking([&] {
            release.wait();
            call_ended = true;
            return 5;
        });
        (void)result;
        // Reached only if run_blocking gave back its value despite the cancel. The test expects
        // Cancelled instead.
        ADD_FAILURE() << "the cancellation was not delivered";
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto task = spawn(ex, "blocking", worker());
        co_await loop_turns();
        task.cancel();
        // A further turn after the cancel. task.done() staying false shows that the cancellation
        // waits for the blocking call to finish.
        co_await loop_turns();
        EXPECT_FALSE(task.done());  // the call is not abandoned
        // Releases the call. Only then does the task end, cancelled, with call_ended already true.
        go_on.set_value();
        co_await task.wait();
        EXPECT_TRUE(task.cancelled());
        EXPECT_TRUE(call_ended);
    }());
}

// ---- with_timeout ----

TEST(WithTimeout, TheTimeLimitCancelsAStuckWaitAfterItsCleanUp) {
    // Each case pairs an await that never completes on its own with a follow-up. The follow-up
    // proves the primitive still works after the timed-out waiter was removed.
    struct Case {
        const char* name;
        std::function<Task<void>()> stuck;
        std::function<Task<void>()> still_works;  // the primitive is consistent afterwards
    };
    Event event;
    AsyncQueue<int> queue;
    AsyncMutex mutex;
    std::vector<Case> cases = {
        {"Event::wait", [&] { return event.wait(); },
         [&]() -> Task<void> {
             event.set();
             co_await event.wait();
         }},
        {"AsyncQueue::pop", [&]() -> Task<void> { co_await queue.pop(); },
         [&]() -> Task<void> {
             queue.push(7);
             int item = co_await queue.pop();
             EXPECT_EQ(item, 7);
         }},
        {"AsyncMutex::lock", [&]() -> Task<void> { co_await mutex.lock(); },
         [&]() -> Task<void> {
             // Releases the lock that try_lock took before the loop.
             mutex.unlock();  // the holder's lock, taken below
             EXPECT_FALSE(mutex.locked());  // not handed to the timed-out waiter
             auto guard = co_await mutex.lock();
             EXPECT_TRUE(guard.owns_lock());
         }},
        {"sleep_for", [] { return sleep_for(30s); }, []() -> Task<void> { co_await sleep_for(0s); }},
    };
    // Taken before the loop, so the AsyncMutex::lock case blocks until the limit.
    EXPECT_TRUE(mutex.try_lock());  // held for the whole test
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh probe per case, so flags from one case do not carry into the next.
        CleanupProbe probe;
        run_async([&]() -> Task<void> {
            auto start = std::chrono::steady_clock::now();
            bool timed_out = false;
            try {
                // The stuck await runs inside probe.around, so its flags show whether with_timeout
                // unwound the work before raising TimeoutError.
                co_await with_timeout(probe.around(c.stuck), 20ms);
            } catch (const TimeoutError&) {
                timed_out = true;
                // The work's clean-up has run before the time-out comes out.
                EXPECT_TRUE(probe.destructor_ran);
                EXPECT_TRUE(probe.catch_ran);
            }
            EXPECT_TRUE(timed_out);
            // A generous bound. The 20 ms limit must end the wait long before the 30 s sleep
            // would.
            EXPECT_LT(since(start), 10s);
            // Runs on the same loop right after the time-out, against the same primitive.
            co_await c.still_works();
        }());
    }
}

TEST(WithTimeout, AFailingWorkFailsAtOnceNotAfterTheLimit) {
    auto failing = []() -> Task<int> {
        co_await sleep_for(1ms);
        throw EngineError("no such model", "model_missing");
    };
    run_async([&]() -> Task<void> {
        auto start = std::chrono::steady_clock::now();
        std::string code;
        try {
            // The work's own EngineError comes out, not TimeoutError.
            co_await with_timeout(failing(), 60s);
        } catch (const EngineError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, "model_missing");
        EXPECT_LT(since(start), 30s);  // far below the limit
    }());
}

TEST(WithTimeout, AWorkThatEndsFirstGivesItsResult) {
    auto answer = []() -> Task<std::string> {
        co_await sleep_for(1ms);
        co_return "done";
    };
    auto nothing = []() -> Task<void> { co_await sleep_for(1ms); };
    run_async([&]() -> Task<void> {
        auto value = co_await with_timeout(answer(), 30s);
        EXPECT_EQ(value, "done");
        // For a Task<void> work, with_timeout gives nothing back and must not throw.
        co_await with_timeout(nothing(), 30s);
        // Move-only results come through.
        auto owned = co_await with_timeout(
            []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(3); }(), 30s);
        EXPECT_EQ(*owned, 3);
    }());
}

TEST(WithTimeout, AWorkThatSwallowsTheCancellationGivesItsOwnOutcome) {
    auto stubborn = []() -> Task<int> {
        try {
            // The Cancelled raised by the 5 ms limit is caught here, and the work goes on to
            // return 9.
            co_await sleep_for(30s);
        } catch (const Cancelled&) {
        }
        co_return 9;
    };
    run_async([&]() -> Task<void> {
        // 9 rather than TimeoutError: when the work absorbs the cancellation, its own outcome
        // wins.
        int value = co_await with_timeout(stubborn(), 5ms);
        EXPECT_EQ(value, 9);
    }());
}

TEST(WithTimeout, ACancelledCallerCancelsTheWorkAndGetsCancelled) {
    CleanupProbe probe;
    Event never;
    bool outer_saw_cancelled = false;
    auto outer = [&]() -> Task<void> {
        try {
            // A 60 s limit, far beyond the test's run. Only cancelling the task can end this wait.
            co_await with_timeout(probe.around([&] { return never.wait(); }), 60s);
        } catch (const Cancelled&) {
            outer_saw_cancelled = true;
            EXPECT_TRUE(probe.destructor_ran);
            EXPECT_TRUE(probe.catch_ran);
            // Rethrown so the task ends cancelled rather than normally.
            throw;
        }
    };
    run_async([&]() -> Task<void> {
        auto start = std::chrono::steady_clock::now();
        auto ex = co_await current_executor();
        auto task = spawn(ex, "outer", outer());
        co_await loop_turns();
        task.cancel();
        co_await task.wait();
        EXPECT_TRUE(task.cancelled());
        // Cancelling the caller is not stored as a failure.
        EXPECT_FALSE(task.error());
        EXPECT_LT(since(start), 30s);
    }());
    // Checked after run_async, showing that the catch block really ran.
    EXPECT_TRUE(outer_saw_cancelled);
}

TEST(WithTimeout, AZeroLimitCancelsTheWorkBeforeItBegins) {
    bool began = false;
    auto work = [&]() -> Task<void> {
        began = true;
        co_return;
    };
    run_async([&]() -> Task<void> {
        bool timed_out = false;
        try {
            // With a zero limit, the work is cancelled before its body runs, so began stays false.
            co_await with_timeout(work(), 0s);
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        EXPECT_FALSE(began);
    }());
}

// Temporaries that own memory inside a co_await expression: a lambda capturing a string or a
// shared pointer, an aggregate built in the call. A compiler that destroys such a temporary
// twice shows up here as a double free under the address sanitizer; the use count of the shared
// pointer shows a leak or an extra release without it.
TEST(OwnedTemporaries, SurviveRunBlockingSpawnAndWithTimeout) {
    // Every field owns heap memory, so destroying a Request twice frees memory twice, and a lost
    // or extra copy changes token's use count.
    struct Request {
        std::string prompt;
        std::vector<std::string> images;
        std::shared_ptr<int> token;
    };
    // Each copy into a lambda or a Request raises the use count. The final check expects it back
    // at 1.
    auto token = std::make_shared<int>(7);
    // Takes the Request by value, so the coroutine frame holds its own copy for the whole run.
    auto describe = [](Request r) -> Task<std::string> {
        co_await sleep_for(Seconds(0));
        co_return r.prompt + ":" + std::to_string(r.images.size()) + ":" + std::to_string(*r.token);
    };
    const std::string long_text(200, 'x');  // beyond the small-string buffer: on the heap
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();

        // The init-captures build a temporary string and copy token inside the co_await expression
        // itself.
        std::string joined = co_await run_blocking(
            [s = long_text + "-a", t = token] { return s + std::to_string(*t); });
        EXPECT_EQ(joined, long_text + "-a7");
        co_await run_blocking([s = long_text, t = token] { EXPECT_EQ(s.size(), 200u); });

        EXPECT_EQ(co_await describe(Request{long_text, {long_text, long_text}, token}),
                  long_text + ":2:7");
        EXPECT_EQ(co_await with_timeout(describe(Request{"b", {long_text}, token}), Seconds(30)),
                  "b:1:7");
        // 207 is 200 (s.size()) plus 7 (*t).
        EXPECT_EQ(co_await with_timeout(
                      run_blocking([s = long_text, t = token] { return s.size() + *t; }),
                      Seconds(30)),
                  207u);

        std::string from_task;
        // A captureless lambda coroutine called at once. Its Request and the reference to
        // from_task are parameters stored in the frame, so the lambda temporary may die before the
        // task runs.
        auto task = spawn(ex, "owned",
                          [](Request r, std::string& out) -> Task<void> {
                              co_await sleep_for(Seconds(0));
                              out = r.prompt + std::to_string(r.images.size());
                          }(Request{long_text, {"one"}, token}, from_task));
        co_await task.wait();
        EXPECT_EQ(from_task, long_text + "1");
        EXPECT_EQ(task.error(), nullptr);

        // A work that the time limit cancels releases what it owns exactly once.
        bool timed_out = false;
        try {
            // Seconds(0.01) is 10 ms, so the limit fires during the 30 s sleep and
            // r.images.clear() never runs.
            co_await with_timeout(
                [](Request r) -> Task<void> {
                    co_await sleep_for(Seconds(30));
                    r.images.clear();
                }(Request{long_text, {long_text}, token}),
                Seconds(0.01));
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
    }());
    // Every copy of the shared pointer made above has been released, once.
    EXPECT_EQ(token.use_count(), 1);
}
