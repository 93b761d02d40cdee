// Private to the toolkit's sources.
#pragma once

#include <chrono>

#include "image_server/core/timings.hpp"

namespace image_server::async::detail {

// A pause for Asio's timers: negative and NaN pauses are zero, huge ones are capped.
std::chrono::steady_clock::duration timer_duration(Seconds delay);

}  // namespace image_server::async::detail
