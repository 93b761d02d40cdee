/*
 * Runs the HTTP server on an event loop in the calling thread and lets other threads stop it or
 * queue work onto that loop. run spawns a coroutine that serves until serve ends, then stops the
 * loop, and rethrows any serving failure after the loop returns.
 */
#include "image_server/desktop/server_thread.hpp"

#include <exception>

#include "image_server/async/task.hpp"
#include "image_server/core/errors.hpp"

namespace image_server::desktop {

LoopServer::LoopServer(std::shared_ptr<async::EventLoop> loop,
                       std::shared_ptr<const http::Application> app,
                       std::shared_ptr<Services> services, std::unique_ptr<http::Server> server)
    : loop_(std::move(loop)), app_(std::move(app)), services_(std::move(services)),
      server_(std::move(server)) {}

// The server's sockets belong to the loop: they go first.
LoopServer::~LoopServer() { server_.reset(); }

void LoopServer::request_exit() {
    // The flag is set before posting, so an exit requested before run makes run return at once.
    exit_requested_ = true;
    try {
        loop_->call_soon_threadsafe([this] { server_->stop(); });
    } catch (const RuntimeError&) {
        // The loop has stopped: the server has shut down already.
    }
}

void LoopServer::run() {
    if (exit_requested_) return;
    std::exception_ptr failure;
    async::spawn(loop_->executor(), "http-server", [](LoopServer* self, std::exception_ptr& failure) -> async::Task<void> {
        try {
            co_await self->server_->serve();
        } catch (...) {
            failure = std::current_exception();
        }
        // The loop stops whether serve ended normally or threw.
        self->loop_->stop();
    }(this, failure));
    loop_->run();
    // The failure is rethrown in the thread that called run.
    if (failure) std::rethrow_exception(failure);
}

void LoopServer::call_soon(std::function<void()> work) { loop_->call_soon_threadsafe(std::move(work)); }

}  // namespace image_server::desktop
