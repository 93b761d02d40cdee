// Event, AsyncMutex, AsyncSemaphore and AsyncQueue: order of service, hand-off through the loop, cancellation.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async_helpers.hpp"
#include "image_server/async/event.hpp"
#include "image_server/async/mutex.hpp"
#include "image_server/async/queue.hpp"
#include "image_server/async/semaphore.hpp"
#include "image_server/async/task.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"

using namespace image_server;
using namespace image_server::async;
using namespace std::chrono_literals;
using test_support::loop_turns;
using test_support::run_async;

namespace {

Task<Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

}  // namespace

// ---- Event ----

TEST(Event, SetResumesWaitersThroughTheLoopNeverInline) {
    Event event;
    std::vector<std::string> resumed;
    auto waiter = [&](std::string name) -> Task<void> {
        co_await event.wait();
        resumed.push_back(name);
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto first = spawn(ex, "first", waiter("first"));
        auto second = spawn(ex, "second", waiter("second"));
        co_await loop_turns();
        EXPECT_TRUE(resumed.empty());

        event.set();
        // Both are due, but neither ran inside set().
        EXPECT_TRUE(resumed.empty());
        EXPECT_TRUE(event.is_set());
        event.set();  // again: nothing changes

        co_await first.wait();
        co_await second.wait();
        EXPECT_EQ(resumed, (std::vector<std::string>{"first", "second"}));
    }());
}

#ifndef NDEBUG
// A task left waiting on a primitive that goes away would never finish: debug builds stop there
// instead of dropping it silently.
TEST(EventDeathTest, DestroyedWithAWaiterStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto destroy_with_waiter = [] {
        EventLoop loop;
        auto event = std::make_unique<Event>();
        run_async(loop, [&]() -> Task<void> {
            auto ex = co_await current_executor();
            spawn(ex, "waiter", event->wait());
            co_await loop_turns();
            event.reset();
        }());
    };
    EXPECT_DEATH(destroy_with_waiter(), "destroyed while tasks waited on it");
}
#endif

TEST(Event, WaitingOnASetEventReturnsWithoutSuspending) {
    Event event;
    bool other_ran = false;
    auto other = [&]() -> Task<void> {
        other_ran = true;
        co_return;
    };
    run_async([&]() -> Task<void> {
        event.set();
        auto ex = co_await current_executor();
        auto task = spawn(ex, "other", other());
        co_await event.wait();
        // Had wait() gone through the loop, the task (due on the next turn) would have run.
        EXPECT_FALSE(other_ran);
        bool was_set = co_await event.wait_for(0s);
        EXPECT_TRUE(was_set);
        EXPECT_FALSE(other_ran);
        co_await task.wait();
    }());
}

TEST(Event, WaitForGivesFalseOnTimeOutAndTrueWhenSet) {
    Event event;
    auto set_soon = [&]() -> Task<void> {
        co_await sleep_for(1ms);
        event.set();
    };
    run_async([&]() -> Task<bool> {
        bool early = co_await event.wait_for(5ms);
        EXPECT_FALSE(early);
        auto ex = co_await current_executor();
        auto setter = spawn(ex, "setter", set_soon());
        bool later = co_await event.wait_for(30s);
        EXPECT_TRUE(later);
        co_await setter.wait();
        co_return true;
    }());
}

// ---- AsyncMutex ----

class AsyncMutexTest : public ::testing::Test {
protected:
    // Takes the lock, notes its name, holds the lock for a few loop turns.
    Task<void> contender(std::string name) {
        auto guard = co_await mutex.lock();
        order.push_back(name);
        co_await loop_turns(3);
    }

    AsyncMutex mutex;
    std::vector<std::string> order;
};

TEST_F(AsyncMutexTest, ServesWaitersFirstComeFirstServedWithoutBarging) {
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto holder = co_await mutex.lock();
        std::vector<TaskHandle> tasks;
        for (const char* name : {"a", "b", "c"}) {
            tasks.push_back(spawn(ex, name, contender(name)));
            co_await loop_turns();  // queued before the next one comes
        }
        holder.unlock();
        // Handed to "a", not freed: nobody can take it in between.
        EXPECT_TRUE(mutex.locked());
        EXPECT_FALSE(mutex.try_lock());
        tasks.push_back(spawn(ex, "d", contender("d")));  // comes after a, b and c
        for (auto& task : tasks) co_await task.wait();
        EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
        EXPECT_FALSE(mutex.locked());
    }());
}

TEST_F(AsyncMutexTest, ACancelledWaiterNeverGetsTheLockAndTheNextOneDoes) {
    // Cancelled while queued, or after the lock was handed to it but before it resumed.
    for (bool handed_over_first : {false, true}) {
        SCOPED_TRACE(handed_over_first ? "handed over, then cancelled" : "cancelled while queued");
        order.clear();
        run_async([&]() -> Task<void> {
            auto ex = co_await current_executor();
            auto holder = co_await mutex.lock();
            auto b = spawn(ex, "b", contender("b"));
            auto c = spawn(ex, "c", contender("c"));
            co_await loop_turns();
            if (handed_over_first) {
                holder.unlock();  // to "b"...
                b.cancel();       // ...which is cancelled before it resumes
            } else {
                b.cancel();
                holder.unlock();
            }
            co_await b.wait();
            co_await c.wait();
            EXPECT_TRUE(b.cancelled());
            EXPECT_EQ(order, std::vector<std::string>{"c"});
            EXPECT_FALSE(mutex.locked());
        }());
    }
}

TEST_F(AsyncMutexTest, TheGuardUnlocksOnFailureAndOnCancellation) {
    auto failing = [&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        throw RuntimeError("failed under the lock");
    };
    auto stuck = [&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        co_await sleep_for(30s);
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        try {
            co_await failing();
        } catch (const RuntimeError&) {
        }
        EXPECT_FALSE(mutex.locked());

        auto task = spawn(ex, "stuck", stuck());
        co_await loop_turns();
        EXPECT_TRUE(mutex.locked());
        task.cancel();
        co_await task.wait();
        EXPECT_TRUE(task.cancelled());
        EXPECT_FALSE(mutex.locked());
    }());
}

TEST_F(AsyncMutexTest, IsNotReentrantTryLockAndUnlock) {
    run_async([&]() -> Task<void> {
        auto guard = co_await mutex.lock();
        // A second lock from the same task simply waits (here until its time-out).
        bool timed_out = false;
        try {
            co_await with_timeout(mutex.lock(), 5ms);
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        guard.unlock();
        EXPECT_FALSE(mutex.locked());  // the timed-out waiter left no trace

        EXPECT_TRUE(mutex.try_lock());
        EXPECT_FALSE(mutex.try_lock());
        mutex.unlock();
        EXPECT_FALSE(mutex.locked());
        EXPECT_THROW(mutex.unlock(), RuntimeError);

        // Guards move; only the last owner unlocks.
        auto first = co_await mutex.lock();
        AsyncMutex::Guard moved = std::move(first);
        EXPECT_FALSE(first.owns_lock());
        EXPECT_TRUE(moved.owns_lock());
        first = AsyncMutex::Guard();
        EXPECT_TRUE(mutex.locked());
        moved = AsyncMutex::Guard();
        EXPECT_FALSE(mutex.locked());
    }());
}

// ---- AsyncSemaphore ----

TEST(AsyncSemaphore, AdmitsUpToItsLimitAndThenServesWaitersInOrder) {
    AsyncSemaphore limit(2);
    std::vector<std::string> order;
    int holding = 0, most = 0;
    auto holder = [&](std::string name) -> Task<void> {
        auto permit = co_await limit.acquire();
        order.push_back(name);
        most = std::max(most, ++holding);
        co_await loop_turns(3);
        --holding;
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto first = co_await limit.acquire();
        auto second = co_await limit.acquire();
        EXPECT_EQ(limit.available(), 0);
        std::vector<TaskHandle> tasks;
        for (const char* name : {"a", "b", "c", "d"}) {
            tasks.push_back(spawn(ex, name, holder(name)));
            co_await loop_turns();  // queued before the next one comes
        }
        EXPECT_EQ(limit.waiting(), 4u);
        first.release();
        first.release();  // a second release of the same permit gives nothing back
        // Handed to "a", not freed: a newcomer cannot take it in between.
        EXPECT_EQ(limit.available(), 0);
        tasks.push_back(spawn(ex, "e", holder("e")));
        second = AsyncSemaphore::Permit();  // moved over: gives its place back
        for (auto& task : tasks) co_await task.wait();
        EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
        EXPECT_EQ(most, 2);
        EXPECT_EQ(limit.available(), 2);
    }());
}

TEST(AsyncSemaphore, ACancelledWaiterTakesNoPlaceAndAFailingHolderGivesItsBack) {
    // Cancelled while queued, or after a place was handed to it but before it resumed.
    for (bool handed_over_first : {false, true}) {
        SCOPED_TRACE(handed_over_first ? "handed over, then cancelled" : "cancelled while queued");
        AsyncSemaphore limit(1);
        std::vector<std::string> order;
        auto holder = [&](std::string name) -> Task<void> {
            auto permit = co_await limit.acquire();
            order.push_back(name);
            throw RuntimeError("failed while holding a place");
        };
        run_async([&]() -> Task<void> {
            auto ex = co_await current_executor();
            auto taken = co_await limit.acquire();
            auto b = spawn(ex, "b", holder("b"));
            auto c = spawn(ex, "c", holder("c"));
            co_await loop_turns();
            if (handed_over_first) {
                taken.release();  // to "b"...
                b.cancel();       // ...which is cancelled before it resumes
            } else {
                b.cancel();
                taken.release();
            }
            co_await b.wait();
            co_await c.wait();
            EXPECT_TRUE(b.cancelled());
            EXPECT_NE(c.error(), nullptr);
            EXPECT_EQ(order, std::vector<std::string>{"c"});
            EXPECT_EQ(limit.available(), 1);
            EXPECT_EQ(limit.waiting(), 0u);
        }());
    }
}

// ---- AsyncQueue ----

TEST(AsyncQueue, PopsInOrderAndWaitsWhenEmpty) {
    AsyncQueue<std::string> queue;
    std::vector<std::string> got;
    auto consumer = [&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            auto item = co_await queue.pop();
            got.push_back(item);
        }
    };
    run_async([&]() -> Task<void> {
        EXPECT_TRUE(queue.empty());
        EXPECT_FALSE(queue.try_pop().has_value());
        queue.push("one");
        queue.push("two");
        EXPECT_EQ(queue.size(), 2u);
        auto ex = co_await current_executor();
        auto task = spawn(ex, "consumer", consumer());
        co_await loop_turns();
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));  // now waiting for the third
        EXPECT_FALSE(task.done());
        queue.push("three");
        EXPECT_EQ(got.size(), 2u);  // push never runs the consumer inline
        co_await task.wait();
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
        queue.push("four");
        EXPECT_EQ(queue.try_pop(), "four");
        EXPECT_TRUE(queue.empty());
    }());
}

TEST(AsyncQueue, ACancelledPopConsumesNoItem) {
    // Cancelled while waiting, or woken by a push and cancelled before it resumed.
    for (bool pushed_first : {false, true}) {
        SCOPED_TRACE(pushed_first ? "woken, then cancelled" : "cancelled while waiting");
        AsyncQueue<int> queue;
        std::vector<std::string> got;
        auto popper = [&](std::string name) -> Task<void> {
            int item = co_await queue.pop();
            got.push_back(name + "=" + std::to_string(item));
        };
        run_async([&]() -> Task<void> {
            auto ex = co_await current_executor();
            auto a = spawn(ex, "a", popper("a"));
            auto b = spawn(ex, "b", popper("b"));
            co_await loop_turns();
            if (pushed_first) {
                queue.push(7);  // wakes "a"...
                a.cancel();     // ...which is cancelled before it takes the item
            } else {
                a.cancel();
                queue.push(7);
            }
            co_await a.wait();
            co_await b.wait();
            EXPECT_TRUE(a.cancelled());
            EXPECT_EQ(got, std::vector<std::string>{"b=7"});
            EXPECT_TRUE(queue.empty());
        }());
    }
}

TEST(AsyncQueue, AWaiterThatFindsTheItemGoneWaitsAgainAtTheFront) {
    AsyncQueue<int> queue;
    std::vector<std::string> got;
    auto popper = [&](std::string name) -> Task<void> {
        int item = co_await queue.pop();
        got.push_back(name + "=" + std::to_string(item));
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await current_executor();
        auto a = spawn(ex, "a", popper("a"));
        auto b = spawn(ex, "b", popper("b"));
        co_await loop_turns();
        queue.push(1);                 // wakes "a"
        EXPECT_EQ(queue.try_pop(), 1);  // taken before "a" resumed
        co_await loop_turns();
        queue.push(2);
        queue.push(3);
        co_await a.wait();
        co_await b.wait();
        EXPECT_EQ(got, (std::vector<std::string>{"a=2", "b=3"}));
    }());
}
