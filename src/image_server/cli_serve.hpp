// The server start-up that the command line's serve command and the tray program share:
// logging, settings with this run's overrides, the port test, hardware, model store, the engine
// build among those installed, the service container and the HTTP application.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "image_server/async/loop.hpp"
#include "image_server/cli.hpp"
#include "image_server/config.hpp"
#include "image_server/errors.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/server.hpp"
#include "image_server/paths.hpp"
#include "image_server/services.hpp"

namespace image_server::cli {

// The listening port is taken (or the host cannot be bound).
class PortInUse : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// True when a TCP socket can be bound to `host` and `port` (IPv6 for an IPv6 address); no
// address reuse, no listen.
bool port_free(const std::string& host, int port);

// "http://HOST:PORT/ui#key=KEY", with 127.0.0.1 for the hosts "0.0.0.0" and "::".
std::string studio_link(const Settings& settings);

// What the start-up built. The event loop it made serves the application; it runs nothing yet.
// Members are destroyed in reverse order: the application goes before the loop.
struct PreparedServer {
    std::shared_ptr<async::EventLoop> loop;
    std::shared_ptr<Services> services;
    std::shared_ptr<http::Application> app;

    const Settings& settings() const { return services->settings; }
};

// The start-up. With `console` the records also go to the console (and the banner is shown);
// without, one log line announces the server. PortInUse when the port is taken; other failures
// reach the caller.
PreparedServer prepare_server(const Args& args, const Paths& paths, bool console = true);

struct RunOptions {
    // SIGINT and SIGTERM stop the server in order (the serve command).
    bool stop_on_signals = false;
    // One line per request on the standard output (serve --verbose).
    bool request_lines = false;
    // Called on the loop once the server listens, with a function that asks the server to stop
    // and may be called from any thread (the tray's Quit).
    std::function<void(std::function<void()> stop)> on_started;
    http::ServerLimits limits;
};

// Serves the prepared application on the calling thread (its event loop runs here) until it is
// asked to stop, then stops in order (the lifespan end cancels the jobs and stops the engine).
// A listening failure comes out as RuntimeError; a failure of the lifespan as itself.
void run_server(PreparedServer& server, const RunOptions& options = {});

}  // namespace image_server::cli
