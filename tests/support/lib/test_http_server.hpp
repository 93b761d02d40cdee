// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread per connection, a handler per
// request that can answer normally or misbehave on purpose (short, long or corrupt bodies,
// stalls, cut connections). It records every request it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct HttpRequest {
    std::string method;
    std::string target;                          // path and query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The connection a handler answers on. Everything is written raw, so a handler may send a head
// that promises more body than it sends, then close.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Status line and headers. Content-Length is not added automatically.
    virtual void send_head(int status, const HeaderList& headers) = 0;
    virtual void send(std::string_view bytes) = 0;
    // A complete answer with Content-Length (and Content-Type when given).
    void respond(int status, std::string_view body, const std::string& content_type = "",
                 const HeaderList& extra = {});
    void respond_json(int status, std::string_view json) { respond(status, json, "application/json"); }
    // Closes the connection after the handler returns (no keep-alive).
    virtual void close_after() = 0;
    // Blocks until the server stops or `limit` passes; for handlers that stall on purpose.
    virtual void stall(std::chrono::milliseconds limit) = 0;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class TestHttpServer {
public:
    // Listens on 127.0.0.1 at a port the system chooses.
    explicit TestHttpServer(HttpHandler handler);
    // Listens on `host` at `port` (0: a port the system chooses). Fails with the socket error
    // when the address cannot be bound.
    TestHttpServer(HttpHandler handler, const std::string& host, int port);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<HttpRequest> requests() const;
    size_t request_count() const;
    void set_handler(HttpHandler handler);
    // Stops accepting, cuts open connections and joins every thread. Called by the destructor.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace test_support
