// An event of the loop: set once and never cleared.
#pragma once

#include "image_server/async/detail/wait_queue.hpp"
#include "image_server/async/task.hpp"
#include "image_server/core/timings.hpp"

namespace image_server::async {

// Used on the loop's thread only. Must outlive its waiters: destroying it while tasks wait on
// it is a fault (an assertion in debug builds), since those tasks would never finish.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Marks the event set for good. Waiters resume through the loop after the current step,
    // never inside this call. Setting it again does nothing.
    void set();
    bool is_set() const { return set_; }

    // Returns once the event is set; at once, without suspending, when it is set already.
    // Cancellable (Cancelled).
    Task<void> wait();
    // As wait(), but gives up after `limit`: true when the event is set, false on time-out.
    Task<bool> wait_for(Seconds limit);

private:
    bool set_ = false;
    detail::WaitQueue waiters_;
};

}  // namespace image_server::async
