// The HTTP/1.1 server: one coroutine per connection on the event loop, keep-alive, named limits
// on what a client may send and how long it may take, a cap on open connections at which the
// longest-waiting connection without a request let in makes room for a newcomer, and a graceful
// stop that never waits without limit for a slow client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "image_server/async/task.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/http/app.hpp"

namespace image_server::http {

struct ServerLimits {
    // Request line and headers together.
    std::size_t max_head_bytes = 16 * 1024;
    // Wait for the first byte of a request (a new connection, or a kept-alive one between
    // requests).
    Seconds idle_timeout{5.0};
    // From the first byte of a request to the end of its head.
    Seconds head_timeout{10.0};
    // The whole body, once the head is in.
    Seconds body_timeout{300.0};
    // And on the way: each `body_rate_bytes` of the body (or the rest of it, when less is left)
    // within `body_rate_window` of the head's end or of the last such share. A body that
    // trickles in loses its connection after one window, not after the whole body's time.
    std::size_t body_rate_bytes = 64 * 1024;
    Seconds body_rate_window{10.0};
    // The whole answer.
    Seconds write_timeout{120.0};
    // Connections open at once; 0: sized by serve() from the process's open-file limit, which
    // it first raises to the hard limit (see connection_cap). With this many open, a newcomer
    // takes the place of the connection that has waited longest for a request that no head check
    // let in (idle, its head on the way, a body without the key, an answered refusal draining): a
    // crowd of slow or idle clients cannot lock others out. A request that its head check let in
    // (the key) keeps its connection while its body arrives, within its own time limits: a crowd
    // cannot cut an upload. Only when every connection is busy with a request, or receiving the
    // body of one let in, is the newcomer answered 503 and closed.
    std::size_t max_connections = 0;
    // How many clients may wait long for their answers at once (synchronous generations, one
    // per place in the job queue): a sized cap leaves room for them and a margin besides.
    std::size_t waiting_clients = 0;
    // After a stop: how long requests in flight may still take before they are cancelled.
    Seconds shutdown_grace{5.0};
    // After an answer that ends a connection early (a body over its limit): how long, and how
    // many bytes, the client's unread data is drained so that it can read the answer.
    Seconds linger_timeout{1.0};
    std::size_t linger_bytes = 1024 * 1024;
    // The bytes of body held at once, across all connections, for requests that no head check
    // let in: those its route's head check refuses (each may send UNADMITTED_BODY_LIMIT), those
    // of no route and those of routes open to all. A crowd of clients without the key holds no
    // more than this. A request whose body would take more is answered from its head alone (its
    // head check's refusal, its 404 or 405, else 503) and its connection is closed.
    std::size_t unadmitted_body_bytes = 32 * 1024 * 1024;
    // Once this many bytes of bodies have been let go, the memory the process no longer uses is
    // given back to the system (on a worker, a moment later): one large body, or many small
    // ones, would otherwise leave it held after the load has gone.
    std::size_t give_back_after_bytes = 32 * 1024 * 1024;
};

// Raises this process's soft limit of open descriptors to its hard limit (the soft limit is
// often 1024, far below the hard one and below what many waiting clients need) and returns
// the soft limit then in force.
std::uint64_t raise_open_file_limit();

// The connection cap of a process that may hold `open_files` descriptors: half of what is left
// once the server's own files, engine and downloads have their share (a connection may hold a
// file answer's descriptor too), at most MAX_SIZED_CONNECTIONS, and never below
// `waiting_clients` plus a margin for everyone else (health polls, cancels, the studio). The
// ceiling bounds the memory a crowd of clients may hold with the heads and bodies they send;
// past it, newcomers still find room, made as above.
inline constexpr std::size_t MAX_SIZED_CONNECTIONS = 1024;
std::size_t connection_cap(std::uint64_t open_files, std::size_t waiting_clients);

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port the system chooses
    ServerLimits limits;
    // When set, gets one line per answered request, once the answer is written:
    // 127.0.0.1:50312 - "GET /v1/health HTTP/1.1" 200
    std::function<void(const std::string& line)> request_line;
};

class Server {
public:
    Server(async::Executor executor, const Application& app, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket (SO_REUSEADDR) and returns the port it got. Fails with
    // boost::system::system_error when the address cannot be bound. Called by serve() when
    // not called before.
    int listen();
    int port() const { return port_; }

    // Runs the application's lifespan start (a failure comes out and nothing is served), serves
    // until stop(), then stops gracefully: accepting ends, idle connections are closed, the
    // lifespan end runs, requests in flight get `shutdown_grace` to finish and are cancelled
    // after it. A failure of the lifespan end comes out once all connections are gone.
    // Cancelling serve() stops the same way, without the grace.
    async::Task<void> serve();

    // Asks serve() to stop. On the loop's thread (from elsewhere, hand it to the loop).
    void stop();

    // True while requests are served (after the lifespan start, until the stop). Any thread.
    bool started() const { return started_.load(); }
    // Connections open now (loop thread).
    std::size_t connection_count() const;

    struct Session;

private:
    async::Task<void> accept_loop();
    void start_session(boost::asio::ip::tcp::socket socket);
    void refuse(boost::asio::ip::tcp::socket& socket);
    std::size_t open_connections() const;
    bool make_room();
    void log_request(const boost::asio::ip::tcp::socket& socket, const Request& request,
                     unsigned version, int status) const;
    async::Task<void> run_session(std::shared_ptr<Session> session);
    async::Task<void> drain(Seconds grace);
    async::Task<void> wait_sessions();
    void prune();
    // Notes bodies let go; see ServerLimits::give_back_after_bytes.
    void bodies_released(std::size_t bytes);
    async::Task<void> give_back_memory();

    async::Executor executor_;
    const Application& app_;
    ServerOptions options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    bool stopping_ = false;
    std::atomic<bool> started_{false};
    std::list<std::shared_ptr<Session>> sessions_;
    // Loop thread: the bytes held now for bodies that a head check refused; those let go since
    // memory was last given back, and the task that gives it back.
    std::size_t unadmitted_held_ = 0;
    std::size_t released_bytes_ = 0;
    async::TaskHandle give_back_;
};

}  // namespace image_server::http
