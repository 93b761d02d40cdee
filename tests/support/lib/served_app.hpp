// An application served by the real HTTP server on 127.0.0.1 (a free port), on an event loop of
// its own thread, and a blocking raw client that talks HTTP/1.1 to it byte by byte.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "image_server/async/loop.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/server.hpp"
#include "image_server/util/json.hpp"
#include "answer_log.hpp"

namespace test_support {

// Limits short enough for tests.
image_server::http::ServerLimits quick_limits();

class ServedApp {
public:
    explicit ServedApp(const image_server::http::Application& app,
                       image_server::http::ServerLimits limits = quick_limits());
    // Stops the server (if still serving) and its loop.
    ~ServedApp();
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    int port() const { return port_; }
    // Asks the server to stop and waits (at most `limit`) until serve() has returned; true when
    // it has. Its failure, if any, is then in serve_error().
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::exception_ptr serve_error() const { return serve_error_; }
    // Open connections, read on the loop.
    std::size_t connection_count();
    image_server::async::EventLoop& loop() { return loop_; }

private:
    image_server::async::EventLoop loop_;
    std::unique_ptr<image_server::http::Server> server_;
    std::future<void> served_;
    std::exception_ptr serve_error_;
    bool stopped_ = false;
    int port_ = 0;
    std::thread thread_;
};

struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (any case), or empty.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    image_server::Json json() const { return image_server::Json::parse(body); }
};

// One TCP connection to 127.0.0.1:port. Every read has a deadline.
class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends bytes; false when the server has closed the connection (reset, broken pipe).
    bool send(std::string_view bytes);
    // Reads one answer. std::runtime_error when the connection ends first or the deadline
    // passes.
    RawAnswer read_answer(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the go-ahead (100 Continue) to a request that asked for it: the server has read
    // its head and waits for its body. False when anything else comes first, the connection
    // ends or `limit` passes.
    bool read_continue(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits until the server closes the connection, dropping what it sends; false when it is
    // still open after `limit`.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Closes this side.
    void close();

private:
    // Appends what arrives to `pending_`; 0 when the connection ended, -1 on a time-out.
    long receive(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
    AnswerLog log_;
};

// An HTTP/1.1 request as bytes, with Host (127.0.0.1 unless the headers give one), the given
// headers and, unless they frame the body themselves, Content-Length (for a body, and always for
// POST).
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = "");

// One request on a connection of its own.
RawAnswer call(int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& body = "");

// Polls `condition` until it holds or `limit` passes; the result of its last call.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace test_support
