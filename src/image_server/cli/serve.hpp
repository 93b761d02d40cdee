// The server start-up that the command line's serve command and the tray program share:
// logging, settings with this run's overrides, the port test, hardware, model store, the engine
// build among those installed, the service container and the HTTP application.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "image_server/async/loop.hpp"
#include "image_server/cli/cli.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/server.hpp"
#include "image_server/setup/services.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/paths.hpp"

namespace image_server::cli {

// The listening port is taken (or the host cannot be bound).
class PortInUse : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// True when a TCP socket can be bound to `host` and `port` (IPv6 for an IPv6 address), with
// address reuse as the server binds (so only a live listener takes a port, not the lingering
// connections of the last run); no listen.
bool port_free(const std::string& host, int port);

// "http://HOST:PORT/ui#key=KEY", with 127.0.0.1 for the hosts "0.0.0.0" and "::" and an IPv6
// address in brackets.
std::string studio_link(const Settings& settings);

// What the start-up built. The event loop it made serves the application on the HTTP server,
// which listens already; nothing runs yet. Members are destroyed in reverse order: the server
// goes before the application, and both before the loop.
struct PreparedServer {
    std::shared_ptr<async::EventLoop> loop;
    std::shared_ptr<Services> services;
    std::shared_ptr<http::Application> app;
    std::unique_ptr<http::Server> http;

    // The live settings; their port is the one the server listens on (the system's pick for 0).
    const Settings& settings() const { return services->settings; }
};

// The start-up. With `console` the records also go to the console (and the banner is shown,
// and with --verbose one line per request goes to the standard output); without, one log line
// announces the server. PortInUse when the port is taken; RuntimeError when the server cannot
// listen; `platform::Interrupted` after Ctrl+C in a command, before anything is announced; other
// failures reach the caller.
PreparedServer prepare_server(const Args& args, const Paths& paths, bool console = true);

struct RunOptions {
    // SIGINT and SIGTERM stop the server in order (the serve command).
    bool stop_on_signals = false;
    // Called on the loop once the server runs, with a function that asks the server to stop
    // and may be called from any thread.
    std::function<void(std::function<void()> stop)> on_started;
};

// Serves the prepared application on the calling thread (its event loop runs here) until it is
// asked to stop, then stops in order (the lifespan end cancels the jobs and stops the engine).
// A failure of the lifespan comes out as itself.
void run_server(PreparedServer& server, const RunOptions& options = {});

}  // namespace image_server::cli
