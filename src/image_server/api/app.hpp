// The HTTP application of the server: the service container and the set-up installer in its
// state, the cross-origin layer, the error handlers, the three routers, and the lifespan that
// starts the job manager when serving begins and shuts it down when serving ends.
#pragma once

#include <memory>

#include "image_server/api/state.hpp"
#include "image_server/async/loop.hpp"
#include "image_server/async/semaphore.hpp"
#include "image_server/http/app.hpp"
#include "image_server/installer.hpp"
#include "image_server/services.hpp"
#include "image_server/timings.hpp"

namespace image_server::api {

// What every handler reaches: the one service container and the one installer of the
// application, the same objects for its whole life.
class ServerState final : public AppState {
public:
    ServerState(std::shared_ptr<Services> services, std::shared_ptr<Installer> installer);

    Services& services() const { return *services_; }
    Installer& installer() const { return *installer_; }
    // Held while an upload is normalised: at most CONCURRENT_NORMALIZATIONS at once across the
    // server, so that uploads cannot take every worker thread or the memory of many decodes.
    async::AsyncSemaphore& normalizations() { return normalizations_; }

private:
    std::shared_ptr<Services> services_;
    std::shared_ptr<Installer> installer_;
    async::AsyncSemaphore normalizations_;
};

// The service container of the application that serves `request`.
Services& services(const http::Request& request);
Installer& installer(const http::Request& request);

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
