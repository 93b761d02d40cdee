/*
 * Runs an Application on the real HTTP server inside an event loop on its own thread, and provides
 * a blocking client that writes raw request bytes and parses answers with Beast. ServedApp listens
 * on port 0 so the system picks a free port, submits serve() to the loop and only then starts the
 * thread; stop() and connection_count() reach the server by posting work to that loop. RawClient
 * keeps bytes that arrived but were not yet parsed in pending_, so read_continue, read_answer and
 * wait_closed can follow one another on one connection. request_text, call and eventually are free
 * helpers built on these.
 */
#include "served_app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using image_server::Seconds;

// Timeouts of seconds, so tests of idle, slow or lingering connections finish quickly.
image_server::http::ServerLimits quick_limits() {
    image_server::http::ServerLimits limits;
    limits.idle_timeout = Seconds(5.0);
    limits.head_timeout = Seconds(5.0);
    limits.body_timeout = Seconds(10.0);
    limits.write_timeout = Seconds(10.0);
    limits.shutdown_grace = Seconds(2.0);
    limits.linger_timeout = Seconds(1.0);
    return limits;
}

ServedApp::ServedApp(const image_server::http::Application& app, image_server::http::ServerLimits limits) {
    server_ = std::make_unique<image_server::http::Server>(
        loop_.executor(), app, image_server::http::ServerOptions{"127.0.0.1", 0, limits});
    // listen() binds before serve() runs, so port_ is known as soon as the constructor returns.
    port_ = server_->listen();
    served_ = loop_.submit(server_->serve());
    // The loop thread starts last, after the serve task is queued.
    thread_ = std::thread([this] { loop_.run(); });
}

ServedApp::~ServedApp() {
    // Serve is stopped before the loop so it can finish; the loop is then stopped and its thread
    // joined.
    if (!stopped_) stop();
    loop_.stop();
    thread_.join();
}

bool ServedApp::stop(std::chrono::milliseconds limit) {
    if (!stopped_) {
        try {
            // server_->stop runs on the loop thread, which owns the server; a throw means the loop
            // has ended already.
            loop_.call_soon_threadsafe([this] { server_->stop(); });
        } catch (const std::exception&) {
            // The loop has ended already.
        }
    }
    // A time-out returns false without setting stopped_, so a later stop() asks again and waits
    // again.
    if (served_.wait_for(limit) != std::future_status::ready) return false;
    if (!stopped_) {
        stopped_ = true;
        try {
            // stopped_ makes get() run once, as a future can be read only once; a failure of serve
            // is stored, not thrown.
            served_.get();
        } catch (...) {
            serve_error_ = std::current_exception();
        }
    }
    return true;
}

std::size_t ServedApp::connection_count() {
    auto* server = server_.get();
    // The count is read in a coroutine on the loop thread while the caller blocks on it; the
    // pointer is a parameter, not a capture, because a coroutine lambda's captures do not outlive
    // the lambda object.
    return loop_
        .submit([](image_server::http::Server* s) -> image_server::async::Task<std::size_t> {
            co_return s->connection_count();
        }(server))
        .get();
}

std::string RawAnswer::header(std::string_view name) const {
    // Names compare without regard to case; the first match wins.
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) return v;
    return {};
}

bool RawAnswer::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (boost::beast::iequals(h.first, name)) return true;
    return false;
}

RawClient::RawClient(int port) : log_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed before throwing, since no destructor runs for a constructor that
    // throws.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
    log_.sent(bytes);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT lets poll
        // do the waiting under the deadline.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        // Any error other than a full buffer means the connection is gone, reported as false.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A buffer still full after 20 seconds throws rather than returning false.
        if (left.count() <= 0) throw std::runtime_error("send: time-out");
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

long RawClient::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll time-out loops back to the deadline check, which then returns -1.
        if (ready <= 0) continue;
        char buffer[16384];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            return n;
        }
        if (n == 0) return 0;
        if (errno == EINTR || errno == EAGAIN) continue;
        return 0;  // reset: the connection is gone
    }
}

RawAnswer RawClient::read_answer(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
    // No body limit, and eager parsing so the body is taken from bytes already buffered in the
    // same put.
    parser->body_limit(boost::none);
    parser->eager(true);
    for (;;) {
        while (!pending_.empty()) {
            boost::system::error_code ec;
            auto used = parser->put(boost::asio::buffer(pending_), ec);
            // Bytes the parser used are dropped; the rest, such as the start of a following
            // answer, stays for the next read.
            pending_.erase(0, used);
            if (ec == bhttp::error::need_more) break;
            if (ec) throw std::runtime_error("Unreadable answer: " + ec.message());
            // An interim 100 Continue is skipped by starting a fresh parser on the bytes after it,
            // so the caller gets the final answer.
            if (parser->is_header_done() && parser->get().result_int() == 100) {
                parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
                parser->body_limit(boost::none);
                parser->eager(true);
                continue;
            }
            if (parser->is_done()) {
                RawAnswer answer;
                answer.status = static_cast<int>(parser->get().result_int());
                for (const auto& f : parser->get())
                    answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
                answer.body = parser->get().body();
                log_.answered(answer);
                return answer;
            }
            // No progress and no error: more bytes are needed.
            if (used == 0) break;
        }
        long got = receive(deadline);
        // -1 from receive is the deadline, 0 the end of the connection.
        if (got < 0) throw std::runtime_error("No whole answer before the deadline");
        if (got == 0) throw std::runtime_error("The connection ended before a whole answer");
    }
}

bool RawClient::read_continue(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    // Exact text match: a 100 with other wording or headers, or any other answer, returns false
    // and leaves its bytes in pending_.
    while (pending_.size() < go_on.size())
        if (receive(deadline) <= 0) return false;
    if (pending_.compare(0, go_on.size(), go_on) != 0) return false;
    pending_.erase(0, go_on.size());
    return true;
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // What arrives is discarded so pending_ does not grow while waiting.
        pending_.clear();
        long got = receive(deadline);
        if (got == 0) return true;
        if (got < 0) return false;
    }
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    // Matched without regard to case, so "host" or "HOST" also suppresses the default.
    for (const auto& header : headers) has_host = has_host || boost::beast::iequals(header.first, "host");
    if (!has_host) text += "Host: 127.0.0.1\r\n";
    bool framed = false;
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
        framed = framed || boost::beast::iequals(name, "content-length") ||
                 boost::beast::iequals(name, "transfer-encoding");
    }
    // Without framing headers, a POST with an empty body gets "Content-Length: 0", while a GET
    // with no body gets no length.
    if (!framed && (!body.empty() || method == "POST"))
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

RawAnswer call(int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    RawClient client(port);
    client.send(request_text(method, target, headers, body));
    // Reads with the default 20-second limit.
    return client.read_answer();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        // One last call at the deadline, so a condition that became true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace test_support
