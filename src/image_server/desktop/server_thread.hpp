// The HTTP server as the tray program runs it: on a thread of its own ("http-server"), on an
// event loop of its own, with a started flag that the status poll reads and an exit request
// that Quit makes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "image_server/async/loop.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/server.hpp"
#include "image_server/setup/services.hpp"

namespace image_server::desktop {

class TrayServer {
public:
    virtual ~TrayServer() = default;

    // The service container of the served application.
    virtual Services& services() = 0;
    // Set once the server listens and the application's start-up has finished. Any thread.
    virtual bool started() const = 0;
    // Makes a running server shut down (the application's shutdown included) and `run` return;
    // a server asked before it runs returns at once. Any thread.
    virtual void request_exit() = 0;
    // Serves on the calling thread until it has shut down. A failure of the server comes out.
    virtual void run() = 0;
    // Hands `work` to the server's event loop. RuntimeError once the loop has stopped. Any
    // thread.
    virtual void call_soon(std::function<void()> work) = 0;
};

// An HTTP application served by `server` on `loop`, which its services' engine lives on too.
class LoopServer final : public TrayServer {
public:
    LoopServer(std::shared_ptr<async::EventLoop> loop, std::shared_ptr<const http::Application> app,
               std::shared_ptr<Services> services, std::unique_ptr<http::Server> server);
    ~LoopServer() override;

    Services& services() override { return *services_; }
    bool started() const override { return server_->started(); }
    void request_exit() override;
    void run() override;
    void call_soon(std::function<void()> work) override;

private:
    std::shared_ptr<async::EventLoop> loop_;
    std::shared_ptr<const http::Application> app_;
    std::shared_ptr<Services> services_;
    std::unique_ptr<http::Server> server_;
    std::atomic<bool> exit_requested_{false};
};

}  // namespace image_server::desktop
