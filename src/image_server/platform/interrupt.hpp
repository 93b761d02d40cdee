// Ctrl+C in the console program.
//
// While an `InterruptScope` lives, SIGINT does not end the process: it sets a flag and wakes
// whoever waits in `wait_for_interrupt`. Long work (downloads, checksum passes) looks at the flag
// at its check points (`check_interrupt`, called from progress reports) and unwinds with
// `Interrupted`, so files are closed and partial downloads stay resumable. Waits (a retry's
// pause, a program run to its end, an HTTP transfer's wait for the network) watch for it too, so
// Ctrl+C is answered at once whatever the command is doing. A second Ctrl+C while the first is still pending ends the process the
// default way, so a command that sits in a long wait without a check point can still be stopped.
//
// The scope only covers SIGINT, and only while it lives: a command that stops in an orderly way
// of its own (the server) installs its own SIGINT/SIGTERM handling over it, after a last
// `check_interrupt()` so that a Ctrl+C during its start-up still ends it.
#pragma once

#include "image_server/core/timings.hpp"

namespace image_server::platform {

// The unwinding after Ctrl+C. Deliberately not a std::exception: handlers of ordinary failures
// ("catch every failure and retry", "catch every failure and report") let it pass.
class Interrupted {};

class InterruptScope {
public:
    // Installs the SIGINT handler with a cleared flag. At most one scope lives at a time.
    InterruptScope();
    // Puts the previous SIGINT handling back and clears the flag.
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// True once Ctrl+C came while a scope lives.
bool interrupted();

// Raises `Interrupted` when Ctrl+C came. The check point of long work.
void check_interrupt();

// Waits until Ctrl+C comes, at most `timeout`; true when it came. Outside a scope it only waits.
bool wait_for_interrupt(Seconds timeout);

// A pause of a command (a retry's): waits `pause`, and raises `Interrupted` as soon as Ctrl+C
// comes. Outside a scope it only waits.
void pause_unless_interrupted(Seconds pause);

// A descriptor that polls readable once Ctrl+C came while a scope lives, for waits that watch
// other descriptors as well (never read it; `interrupted()` tells).
int interrupt_descriptor();

}  // namespace image_server::platform
