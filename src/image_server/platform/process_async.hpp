// Child processes driven from the event loop: a start that does not hold the loop while the
// program is forked and exec'd, and a wait for the exit that holds no thread at all.
#pragma once

#include <memory>

#include "image_server/async/task.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/platform/process.hpp"

namespace image_server::platform {

// Starts the program as the ChildProcess constructor does, on a worker thread, and gives the
// child back on the loop. Fails as that constructor does. A start cancelled meanwhile still
// ends its child (it is killed and reaped), and Cancelled comes out.
async::Task<std::unique_ptr<ChildProcess>> start_child(SpawnOptions options);

// Waits for `child` to exit, at most `limit`; true once it has exited (and is reaped). The loop
// watches the child's pidfd, so no thread waits; without pidfds the loop looks now and then.
// Cancellable (Cancelled). `child` must outlive the wait.
async::Task<bool> wait_exit(ChildProcess& child, Seconds limit);

}  // namespace image_server::platform
