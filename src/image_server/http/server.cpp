#include "image_server/http/server.hpp"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "image_server/async/blocking.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/errors.hpp"
#include "image_server/http/errors.hpp"
#include "image_server/log.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

log::Logger logger() {
    static const auto l = log::get("image_server.http");
    return l;
}

// The size of the pieces in which a file answer is read and sent.
constexpr std::size_t FILE_CHUNK = 64 * 1024;

std::chrono::steady_clock::duration steady(Seconds s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto address = ep.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(ep.port());
}

// How a failed read ends the request: quietly (the client went or stalled), or with an answer.
struct ReadFailure {
    int status = 0;  // 0: close without an answer
    std::string detail;
};

ReadFailure classify(const boost::system::error_code& ec, const ServerLimits& limits, std::size_t body_limit) {
    if (ec == bhttp::error::header_limit)
        return {431, "Request head is larger than " + std::to_string(limits.max_head_bytes) + " bytes"};
    if (ec == bhttp::error::body_limit)
        return {413, "Request body is larger than " + std::to_string(body_limit) + " bytes"};
    if (ec.category() == make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
        return {400, "Malformed HTTP request"};
    return {};
}

Request head_of(const bhttp::request<bhttp::string_body>& req, tcp::socket& socket,
                const Application& app) {
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    for (const auto& field : req)
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (!ec) head.local_address = endpoint_text(local);
    head.socket = socket.native_handle();
    return Request(std::move(head), &app);
}

template <class Message>
void put_headers(Message& res, const Response& r, bool keep_alive) {
    res.result(static_cast<unsigned>(r.status));
    res.reason(reason_phrase(r.status));
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
}

async::Task<void> write_response(beast::tcp_stream& stream, const Response& r, bool keep_alive,
                                 Seconds limit) {
    stream.expires_after(steady(limit));
    if (!r.opened_file) {
        bhttp::response<bhttp::string_body> res;
        put_headers(res, r, keep_alive);
        res.body() = r.body;
        res.prepare_payload();
        co_await async::cancellable(bhttp::async_write(stream, res, asio::use_awaitable));
    } else {
        bhttp::response<bhttp::empty_body> res;
        put_headers(res, r, keep_alive);
        res.content_length(r.file_size);
        bhttp::response_serializer<bhttp::empty_body> serializer(res);
        co_await async::cancellable(bhttp::async_write_header(stream, serializer, asio::use_awaitable));
        std::vector<char> chunk(FILE_CHUNK);
        int fd = r.opened_file->get();
        for (std::uint64_t sent = 0; sent < r.file_size;) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK, r.file_size - sent));
            auto got = co_await async::run_blocking([&] {
                ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(sent));
                if (n < 0) throw RuntimeError(std::string("Reading a file answer failed: ") + std::strerror(errno));
                return static_cast<std::size_t>(n);
            });
            // The length is promised already: a file that shrank ends the connection.
            if (got == 0) throw RuntimeError("A file answer ended before its length");
            co_await async::cancellable(
                asio::async_write(stream, asio::buffer(chunk.data(), got), asio::use_awaitable));
            sent += got;
        }
    }
    stream.expires_never();
}

// After an answer that ends the connection while the client may still be sending: stop
// sending, then read and drop what comes for a short while, so that closing does not reset the
// connection before the client has read the answer.
async::Task<void> linger_close(beast::tcp_stream& stream, const ServerLimits& limits) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(16 * 1024);
    std::size_t drained = 0;
    stream.expires_after(steady(limits.linger_timeout));
    try {
        while (drained < limits.linger_bytes)
            drained += co_await async::cancellable(
                stream.async_read_some(asio::buffer(sink), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        // End of stream, time-out or reset: the connection is done either way.
    }
}

}  // namespace

struct Server::Session {
    enum class Phase { idle, busy };
    Phase phase = Phase::idle;
    async::TaskHandle task;
};

Server::Server(async::Executor executor, const Application& app, ServerOptions options)
    : executor_(executor), app_(app), options_(std::move(options)), acceptor_(executor) {}

Server::~Server() = default;

int Server::listen() {
    tcp::resolver resolver(executor_);
    auto results = resolver.resolve(options_.host, std::to_string(options_.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    return port_;
}

std::size_t Server::connection_count() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->task.done(); }));
}

void Server::stop() {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (const auto& s : sessions_)
        if (s->phase == Session::Phase::idle) s->task.cancel();
}

async::Task<void> Server::serve() {
    if (!acceptor_.is_open()) listen();
    try {
        co_await app_.start();
    } catch (...) {
        boost::system::error_code ec;
        acceptor_.close(ec);
        throw;
    }
    std::exception_ptr failure;
    if (!stopping_) {
        started_ = true;
        try {
            co_await accept_loop();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    bool cancelled = failure && async::is_cancellation(failure);
    stop();
    std::exception_ptr end_failure;
    try {
        co_await app_.end();
    } catch (...) {
        end_failure = std::current_exception();
    }
    co_await drain(cancelled ? Seconds(0) : options_.limits.shutdown_grace);
    started_ = false;
    if (failure) std::rethrow_exception(failure);
    if (end_failure) std::rethrow_exception(end_failure);
}

async::Task<void> Server::accept_loop() {
    while (!stopping_) {
        tcp::socket socket(executor_);
        bool accepted = false;
        try {
            co_await async::cancellable(acceptor_.async_accept(socket, asio::use_awaitable));
            accepted = true;
        } catch (const boost::system::system_error& e) {
            if (stopping_) break;
            logger()->warn("Accepting a connection failed: {}", e.what());
        }
        if (!accepted) {
            // Out of descriptors and the like: pause instead of spinning.
            co_await async::sleep_for(Seconds(0.1));
            continue;
        }
        prune();
        if (sessions_.size() >= options_.limits.max_connections) {
            refuse(socket);
            continue;
        }
        start_session(std::move(socket));
    }
}

void Server::prune() {
    sessions_.remove_if([](const auto& s) { return s->task.done(); });
}

void Server::refuse(tcp::socket& socket) {
    Request request(RequestHead{}, &app_);
    Response r = app_.answer_failure(
        request, std::make_exception_ptr(HttpException(503, "Too many open connections")));
    bhttp::response<bhttp::string_body> res;
    put_headers(res, r, false);
    res.body() = r.body;
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    // Written without waiting: a client that cannot take these few bytes at once loses them.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(text.str()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

void Server::start_session(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>();
    sessions_.push_back(session);
    session->task = async::spawn(executor_, "http-connection", run_session(std::move(socket), session));
}

async::Task<void> Server::wait_sessions() {
    for (;;) {
        prune();
        if (sessions_.empty()) co_return;
        auto first = sessions_.front()->task;
        co_await first.wait();
    }
}

async::Task<void> Server::drain(Seconds grace) {
    try {
        co_await async::with_timeout(wait_sessions(), grace);
        co_return;
    } catch (const TimeoutError&) {
    }
    for (const auto& s : sessions_) s->task.cancel();
    co_await wait_sessions();
}

void Server::log_request(const tcp::socket& socket, const Request& request, unsigned version,
                         int status) const {
    if (!options_.request_line) return;
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    const std::string client = ec ? std::string("-") : endpoint_text(peer);
    options_.request_line(client + " - \"" + request.method() + " " + request.target() +
                          " HTTP/" + std::to_string(version / 10) + "." +
                          std::to_string(version % 10) + "\" " + std::to_string(status));
}

async::Task<void> Server::run_session(tcp::socket socket, std::shared_ptr<Session> session) {
    const ServerLimits& limits = options_.limits;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        while (!stopping_) {
            session->phase = Session::Phase::idle;
            if (buffer.size() == 0) {
                stream.expires_after(steady(limits.idle_timeout));
                auto n = co_await async::cancellable(
                    stream.async_read_some(buffer.prepare(4096), asio::use_awaitable));
                buffer.commit(n);
            }
            session->phase = Session::Phase::busy;

            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
            parser.body_limit(boost::none);
            std::size_t body_limit = DEFAULT_BODY_LIMIT;
            std::optional<Request> request;
            ReadFailure refused;
            try {
                stream.expires_after(steady(limits.head_timeout));
                co_await async::cancellable(bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable));
                request.emplace(head_of(parser.get(), stream.socket(), app_));
                body_limit = app_.body_limit(request->method(), request->path());
                auto length = parser.content_length();
                if (length && *length > body_limit) {
                    refused = classify(bhttp::error::body_limit, limits, body_limit);
                } else if (!parser.is_done()) {
                    parser.body_limit(body_limit);
                    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
                        static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                        stream.expires_after(steady(limits.write_timeout));
                        co_await async::cancellable(
                            asio::async_write(stream, asio::buffer(go_on), asio::use_awaitable));
                    }
                    stream.expires_after(steady(limits.body_timeout));
                    co_await async::cancellable(bhttp::async_read(stream, buffer, parser, asio::use_awaitable));
                }
                stream.expires_never();
            } catch (const boost::system::system_error& e) {
                refused = classify(e.code(), limits, body_limit);
                if (refused.status == 0) throw;
            }
            if (refused.status != 0) {
                if (!request) request.emplace(RequestHead{}, &app_);
                Response r = app_.answer_failure(
                    *request, std::make_exception_ptr(HttpException(refused.status, refused.detail)));
                co_await write_response(stream, r, false, limits.write_timeout);
                log_request(stream.socket(), *request, parser.get().version(), r.status);
                co_await linger_close(stream, limits);
                break;
            }

            request->set_body(std::move(parser.get().body()));
            bool keep_alive = parser.get().keep_alive();
            Response response = co_await app_.handle(*request);
            keep_alive = keep_alive && !response.close && !stopping_;
            co_await write_response(stream, response, keep_alive, limits.write_timeout);
            log_request(stream.socket(), *request, parser.get().version(), response.status);
            if (!keep_alive) break;
        }
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception& e) {
        // The client went, stalled past a limit or sent what cannot be read: the connection
        // ends (closed with the stream).
        logger()->debug("Connection ended: {}", e.what());
    }
}

}  // namespace image_server::http
