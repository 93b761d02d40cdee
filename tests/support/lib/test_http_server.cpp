/*
 * Runs a threaded HTTP/1.1 test server. One accept thread hands each connection to its own thread,
 * which parses requests in a loop, records each one and passes it to the current handler along
 * with a Connection that writes raw bytes to the socket. Impl's mutex guards the stopping flag,
 * the handler, the request record and the connection list. stop sets the flag, cuts the sockets,
 * wakes the accept call with a connection of its own and joins every thread.
 */
#include "test_http_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <list>

namespace test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

void HttpConnection::respond(int status, std::string_view body, const std::string& content_type,
                             const HeaderList& extra) {
    HeaderList headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    // Extras go after the computed headers, so an extra Content-Type or Content-Length is sent in
    // addition to them, not in their place.
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    for (const auto& h : extra) headers.push_back(h);
    send_head(status, headers);
    send(body);
}

namespace {

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other status goes out with the reason phrase "Status".
    default: return "Status";
    }
}

}  // namespace

struct TestHttpServer::Impl {
    asio::io_context io;
    asio::ip::address address;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    mutable std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopping = false;
    HttpHandler handler;
    std::vector<HttpRequest> requests;
    struct Conn {
        std::shared_ptr<tcp::socket> socket;
        std::thread thread;
    };
    std::list<Conn> connections;

    class Connection final : public HttpConnection {
    public:
        Connection(Impl& impl, tcp::socket& socket) : impl_(impl), socket_(socket) {}
        void send_head(int status, const HeaderList& headers) override {
            std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
            for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
            head += "\r\n";
            send(head);
        }
        void send(std::string_view bytes) override {
            boost::system::error_code ec;
            // Write errors are dropped, so a handler writing to a connection the client has cut
            // carries on instead of throwing.
            asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        }
        void close_after() override { close_ = true; }
        void stall(std::chrono::milliseconds limit) override {
            std::unique_lock lock(impl_.mutex);
            // The predicate ends the wait at once if stop has already run, and stop's notify_all
            // cuts a running stall short.
            impl_.stopped_cv.wait_for(lock, limit, [&] { return impl_.stopping; });
        }
        bool close_ = false;

    private:
        Impl& impl_;
        tcp::socket& socket_;
    };

    void serve(std::shared_ptr<tcp::socket> socket) {
        // The buffer lives across requests on one connection, so bytes read past one request are
        // kept for the next.
        boost::beast::flat_buffer buffer;
        while (true) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            boost::system::error_code ec;
            http::read(*socket, buffer, parser, ec);
            // Any read error ends the connection: the client closing, a malformed or oversized
            // request, or stop shutting the socket.
            if (ec) break;
            auto& msg = parser.get();
            HttpRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& field : msg) {
                std::string name(field.name_string());
                // Names are lower-cased to match HttpRequest::header; a repeated header keeps only
                // its last value.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                req.headers[name] = std::string(field.value());
            }
            req.body = msg.body();
            HttpHandler h;
            {
                std::lock_guard lock(mutex);
                requests.push_back(req);
                // The handler is copied under the lock and called outside it. A handler can
                // therefore stall without blocking other connections, and set_handler takes effect
                // from the next request.
                h = handler;
            }
            Connection conn(*this, *socket);
            if (h) {
                h(req, conn);
            } else {
                conn.respond(404, "no handler");
            }
            // Connection is built anew per request, so close_ starts false each time.
            if (conn.close_ || !msg.keep_alive()) break;
        }
        // Under the lock: stop() shuts every connection down, and must never reach a descriptor
        // that is being closed (its number may already belong to another file).
        std::lock_guard lock(mutex);
        boost::system::error_code ec;
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
    }

    void accept_loop() {
        while (true) {
            auto socket = std::make_shared<tcp::socket>(io);
            boost::system::error_code ec;
            acceptor.accept(*socket, ec);
            std::lock_guard lock(mutex);
            // The check comes after accept returns because stop wakes accept with a connection of
            // its own, which is dropped here. An accept error loops to try again.
            if (stopping) break;
            if (ec) continue;
            socket->set_option(tcp::no_delay(true), ec);
            connections.push_back({socket, {}});
            // The entry is added under the same lock that stop takes to set stopping. Either stop
            // sees this socket and shuts it, or this loop sees stopping first and never adds it.
            connections.back().thread = std::thread([this, socket] { serve(socket); });
        }
    }
};

TestHttpServer::TestHttpServer(HttpHandler handler)
    : TestHttpServer(std::move(handler), "127.0.0.1", 0) {}

TestHttpServer::TestHttpServer(HttpHandler handler, const std::string& host, int port)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->address = asio::ip::make_address(host);
    tcp::endpoint endpoint(impl_->address, static_cast<unsigned short>(port));
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // With port 0 the system picks the port; port_ holds the real one and is set before the accept
    // thread starts, because stop connects to it.
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

TestHttpServer::~TestHttpServer() { stop(); }

void TestHttpServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // A second stop, such as the destructor's after an explicit call, returns here.
        if (impl_->stopping) return;
        impl_->stopping = true;
        boost::system::error_code ec;
        for (auto& c : impl_->connections) {
            // Shutting down makes reads blocked in serve fail so each loop ends; serve itself
            // closes the socket.
            c.socket->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    impl_->stopped_cv.notify_all();
    // Wake the blocking accept with a connection of our own.
    {
        boost::system::error_code ec;
        tcp::socket poke(impl_->io);
        poke.connect(tcp::endpoint(impl_->address, static_cast<unsigned short>(port_)), ec);
    }
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    std::list<Impl::Conn> connections;
    {
        std::lock_guard lock(impl_->mutex);
        // Joined outside the lock because each serve takes the mutex before closing its socket;
        // joining under it would deadlock. With the accept thread joined, no connection can be
        // added after the swap.
        connections.swap(impl_->connections);
    }
    for (auto& c : connections)
        if (c.thread.joinable()) c.thread.join();
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

size_t TestHttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void TestHttpServer::set_handler(HttpHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

}  // namespace test_support
