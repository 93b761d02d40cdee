// The HTTP application of the server: the service container and the set-up installer in its
// context (api/state.hpp), the cross-origin layer, the error handlers, the three routers, and
// the lifespan that starts the job manager when serving begins and shuts it down when serving
// ends.
#pragma once

#include <memory>

#include "image_server/api/state.hpp"
#include "image_server/async/loop.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/http/app.hpp"
#include "image_server/setup/installer.hpp"
#include "image_server/setup/services.hpp"

namespace image_server::api {

struct AppOptions {
    // How the installer measures free disk space (the operating system's figure by default).
    FreeSpaceProbe free_space;
    // How long the end of serving waits for a running set-up download to notice its cancel.
    Seconds installer_stop_wait{5.0};
};

// Builds the application around `services`; `loop` is the event loop that will serve it (the
// installer hands its follow-ups to it). Starts nothing: the lifespan makes and starts the job
// manager (with the "preload" task when `preload` is true and the server is ready) when
// serving begins, and shuts it down when serving ends.
std::unique_ptr<http::Application> create_app(std::shared_ptr<Services> services,
                                              async::EventLoop& loop, bool preload = true,
                                              AppOptions options = {});

}  // namespace image_server::api
