#include "image_server/http/server.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "image_server/async/blocking.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/http/errors.hpp"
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

using Clock = std::chrono::steady_clock;

Clock::duration steady(Seconds s) {
    return std::chrono::duration_cast<Clock::duration>(s);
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

using Parser = bhttp::request_parser<bhttp::string_body>;

// Feeds the buffered bytes to the parser: true once the head is complete, false when more
// bytes are needed. A head that cannot be read fails with the parser's error, as Beast's own
// read of a head does.
bool parse_head(Parser& parser, beast::flat_buffer& buffer) {
    if (buffer.size() == 0) return false;
    boost::system::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) return false;
    if (ec) throw boost::system::system_error(ec);
    return parser.is_header_done();
}

// True unless the request names a transfer coding other than chunked alone. The parser reads a
// body as chunked whenever chunked comes last ("gzip, chunked" would hand the handler the gzip
// bytes as the body), and a body coded without chunked has no framing it can read.
bool plain_framing(const bhttp::request<bhttp::string_body>& req) {
    int codings = 0;
    for (const auto& field : req) {
        if (field.name() != bhttp::field::transfer_encoding) continue;
        if (++codings > 1 || !beast::iequals(field.value(), "chunked")) return false;
    }
    return true;
}

Request head_of(const bhttp::request<bhttp::string_body>& req, const std::string& local_address,
                int socket, const Application& app) {
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& field : req)
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    head.local_address = local_address;
    head.socket = socket;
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

// Writes into `out` the head of an answer whose body is in memory, byte for byte as Beast
// writes it after put_headers() and prepare_payload(), when nothing in it calls for Beast's
// rules on fields: no header that Beast manages itself (Content-Type, Content-Length,
// Connection, Transfer-Encoding), no two headers of one name (Beast keeps those together), no
// status whose answer has no length. False otherwise, and `out` is then left unspecified.
bool write_plain_head(const Response& r, bool keep_alive, std::string& out) {
    if (r.status < 200 || r.status > 999 || r.status == 204 || r.status == 304) return false;
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
        std::string_view name = r.headers[i].first;
        if (beast::iequals(name, "content-type") || beast::iequals(name, "content-length") ||
            beast::iequals(name, "connection") || beast::iequals(name, "transfer-encoding"))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (beast::iequals(name, r.headers[j].first)) return false;
    }
    // Beast keeps field values without the spaces and tabs around them.
    auto trimmed = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    auto field = [&out](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(value).append("\r\n");
    };
    const auto status = static_cast<unsigned>(r.status);
    const char code[] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                         static_cast<char>('0' + status % 10), ' '};
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    out.assign("HTTP/1.1 ").append(code, sizeof code).append(reason.data(), reason.size()).append("\r\n");
    if (!r.content_type.empty()) field("Content-Type", trimmed(r.content_type));
    for (const auto& [name, value] : r.headers) field(name, trimmed(value));
    if (!keep_alive) field("Connection", "close");
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, r.body.size()).ptr;
    field("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
    out.append("\r\n");
    return true;
}

}  // namespace

// One connection: its socket, the bytes read ahead, and its time limit. The limit is a deadline
// that the session moves as it goes; one timer per connection watches it and is set anew only
// when a deadline comes before the timer's own, so moving it costs a request no timer work.
struct Server::Session : std::enable_shared_from_this<Server::Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)), timer_(socket.get_executor()) {}

    // Waiting for a request (idle: for its first byte; reading: for the rest of its head, or a
    // body that no head check let in), receiving the body of a request that its head check let
    // in, or busy answering one. Only the first two make room for a newcomer.
    enum class Phase { idle, reading, admitted, busy };
    Phase phase = Phase::idle;
    // When it began to wait for the request it waits for now: the connection's start, or the
    // end of the answer before. Of those that may, the connection that has waited longest makes
    // room for a newcomer when the cap is reached.
    Clock::time_point waiting_since = Clock::now();
    async::TaskHandle task;
    tcp::socket socket;
    beast::flat_buffer buffer;
    // The address the connection came in on, for requests without a Host header.
    std::string local_address;
    // The head of the answer being written.
    std::string answer_head;

    // Once `limit` has passed, the socket is shut down: what the connection waits for fails.
    void expires_after(Seconds limit) { expires_at(Clock::now() + steady(limit)); }
    void expires_at(Clock::time_point deadline) {
        deadline_ = deadline;
        if (deadline_ < armed_) arm(deadline_);
    }
    void expires_never() { deadline_ = Clock::time_point::max(); }

    // Ends the connection: closes the socket and lets the timer go.
    void close() {
        expires_never();
        timer_.cancel();
        boost::system::error_code ec;
        socket.close(ec);
    }

private:
    void arm(Clock::time_point when) {
        armed_ = when;
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_timer(ec); });
    }

    void on_timer(const boost::system::error_code& ec) {
        if (ec) return;  // set anew, or let go
        armed_ = Clock::time_point::max();
        if (deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < deadline_) {
            arm(deadline_);
            return;
        }
        deadline_ = Clock::time_point::max();
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.cancel(ignored);
    }

    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();  // max: the timer waits for nothing
};

namespace {

// Writes an answer through Beast: file answers, and those that write_plain_head() leaves to it.
async::Task<void> write_response(Server::Session& session, const Response& r, bool keep_alive,
                                 Seconds limit) {
    session.expires_after(limit);
    if (!r.opened_file) {
        bhttp::response<bhttp::string_body> res;
        put_headers(res, r, keep_alive);
        res.body() = r.body;
        res.prepare_payload();
        co_await async::cancellable(bhttp::async_write(session.socket, res, asio::use_awaitable));
    } else {
        bhttp::response<bhttp::empty_body> res;
        put_headers(res, r, keep_alive);
        res.content_length(r.file_size);
        bhttp::response_serializer<bhttp::empty_body> serializer(res);
        co_await async::cancellable(bhttp::async_write_header(session.socket, serializer, asio::use_awaitable));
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
                asio::async_write(session.socket, asio::buffer(chunk.data(), got), asio::use_awaitable));
            sent += got;
        }
    }
    session.expires_never();
}

using AnswerBuffers = std::array<asio::const_buffer, 2>;

// Offers the answer's head and body to the socket without waiting: the number of bytes it took.
std::size_t send_now(tcp::socket& socket, const AnswerBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t sent = socket.send(buffers, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        throw boost::system::system_error(ec);
    return sent;
}

// The part of an answer that the socket did not take at once.
async::Task<void> send_rest(Server::Session& session, AnswerBuffers buffers, std::size_t sent, Seconds limit) {
    beast::buffers_suffix<AnswerBuffers> rest(buffers);
    rest.consume(sent);
    session.expires_after(limit);
    co_await async::cancellable(asio::async_write(session.socket, rest, asio::use_awaitable));
    session.expires_never();
}

// Reads the rest of the body: all of it within `body_timeout`, and on the way each
// `body_rate_bytes` of it within `body_rate_window` of the last such share (the first: of the
// start). A client that sends a few bytes now and then would otherwise hold its connection, and
// the memory of its body, for the whole body's time.
async::Task<void> read_body(Server::Session& session, Parser& parser, const ServerLimits& limits) {
    const auto end = Clock::now() + steady(limits.body_timeout);
    parser.eager(true);
    auto next_share = [&] { return std::min(end, Clock::now() + steady(limits.body_rate_window)); };
    session.expires_at(next_share());
    std::size_t share = 0;
    while (!parser.is_done()) {
        share += co_await async::cancellable(
            bhttp::async_read_some(session.socket, session.buffer, parser, asio::use_awaitable));
        if (share >= limits.body_rate_bytes) {
            share = 0;
            session.expires_at(next_share());
        }
    }
    session.expires_never();
}

// After an answer that ends the connection while the client may still be sending: stop
// sending, then read and drop what comes for a short while, so that closing does not reset the
// connection before the client has read the answer.
async::Task<void> linger_close(Server::Session& session, const ServerLimits& limits) {
    boost::system::error_code ec;
    session.socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(16 * 1024);
    std::size_t drained = 0;
    session.expires_after(limits.linger_timeout);
    try {
        while (drained < limits.linger_bytes)
            drained += co_await async::cancellable(
                session.socket.async_read_some(asio::buffer(sink), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
        // End of stream, time-out or reset: the connection is done either way.
    }
}

// Writes an answer. Most are small: the socket takes them at once, without a wait. File
// answers, and those whose head write_plain_head() leaves to Beast, go through Beast.
async::Task<void> write_answer(Server::Session& session, const Response& response, bool keep_alive,
                               Seconds limit) {
    if (response.opened_file || !write_plain_head(response, keep_alive, session.answer_head)) {
        co_await write_response(session, response, keep_alive, limit);
        co_return;
    }
    AnswerBuffers answer{asio::buffer(session.answer_head), asio::buffer(response.body)};
    std::size_t sent = send_now(session.socket, answer);
    if (sent < session.answer_head.size() + response.body.size())
        co_await send_rest(session, answer, sent, limit);
}

// One request of a connection as it is read: the parser, the request once its head is in, the
// body limit of its route, and the refusal it gets when it cannot be read. Made in place. Its
// end gives back its share of the server's budget for bodies read without the key, and reports
// the size of the body let go.
struct Exchange {
    Exchange(const ServerLimits& limits, std::size_t& unadmitted_held, std::function<void(std::size_t)> released)
        : unadmitted_held(unadmitted_held), released(std::move(released)) {
        parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
        parser.body_limit(boost::none);
    }
    ~Exchange() {
        unadmitted_held -= unadmitted_share;
        released(std::max({parser.get().body().capacity(), request ? request->body_capacity() : 0, body_let_go}));
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Parser parser;
    std::optional<Request> request;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    ReadFailure refused;  // status 0: none
    bool over_budget = false;  // refused because the budget for bodies without the key is spent
    std::size_t& unadmitted_held;
    std::size_t unadmitted_share = 0;
    std::function<void(std::size_t)> released;
    std::size_t body_let_go = 0;  // the body of the request let go before the end
};

// Giving a body of tens of MiB back to the system takes milliseconds: an answered request whose
// body was larger than this is let go on a worker, with what it holds of that body (a form's
// record, the texts a JSON body's record took over), so that other clients do not wait meanwhile.
constexpr std::size_t LOOP_RELEASE_BYTES = 1024 * 1024;

async::Task<void> let_go_of_large_request(Exchange& exchange) {
    if (!exchange.request || exchange.request->body_capacity() <= LOOP_RELEASE_BYTES) co_return;
    exchange.body_let_go = exchange.request->body_capacity();
    co_await async::run_blocking([&request = exchange.request] { request.reset(); });
}

// Waits, at most `limit`, for the first byte of the next request, unless it has been read
// ahead already.
async::Task<void> await_first_byte(Server::Session& session, Seconds limit) {
    if (session.buffer.size() != 0) co_return;
    session.expires_after(limit);
    auto n = co_await async::cancellable(
        session.socket.async_read_some(session.buffer.prepare(4096), asio::use_awaitable));
    session.buffer.commit(n);
    session.expires_never();
}

// The head, from the bytes read ahead and as many more reads as it takes, within `limit` once
// more bytes are needed.
async::Task<void> read_head(Server::Session& session, Parser& parser, Seconds limit) {
    if (parse_head(parser, session.buffer)) co_return;
    session.expires_after(limit);
    do {
        auto n = co_await async::cancellable(session.socket.async_read_some(
            session.buffer.prepare(beast::read_size(session.buffer, 65536)), asio::use_awaitable));
        session.buffer.commit(n);
    } while (!parse_head(parser, session.buffer));
    session.expires_never();
}

// What refuses a request from its head alone, before any of its body is read: a transfer
// coding it cannot read, or a declared length over its route's limit.
ReadFailure refusal_from_head(const Parser& parser, std::size_t body_limit, const ServerLimits& limits) {
    if (!plain_framing(parser.get())) return {501, "Transfer codings other than chunked are not supported"};
    auto length = parser.content_length();
    if (length && *length > body_limit) return classify(bhttp::error::body_limit, limits, body_limit);
    return {};
}

// A client that asks before it sends its body is told to go on.
async::Task<void> continue_if_expected(Server::Session& session, const Parser& parser, Seconds limit) {
    if (!beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) co_return;
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    session.expires_after(limit);
    co_await async::cancellable(asio::async_write(session.socket, asio::buffer(go_on), asio::use_awaitable));
}

// A request that no head check let in takes its share of the budget for bodies read without
// the key before any of its body is read: its declared length, or as much as it may send when
// chunked. With the budget spent, it is answered from its head alone (Application::
// refusal_without_body) and its connection closed.
ReadFailure take_unadmitted_share(Exchange& exchange, const ServerLimits& limits) {
    const std::size_t share = exchange.parser.content_length().value_or(exchange.body_limit);
    if (share > limits.unadmitted_body_bytes - std::min(exchange.unadmitted_held, limits.unadmitted_body_bytes)) {
        exchange.over_budget = true;
        return {503, {}};
    }
    exchange.unadmitted_held += share;
    exchange.unadmitted_share = share;
    return {};
}

// Reads a request: its head, then (once its route has said how much body it may send) its body.
// A request that cannot be read for a reason the client should hear of is left with `refused`
// set; one whose client went or stalled past a limit fails.
async::Task<void> read_request(Server::Session& session, Exchange& exchange, const Application& app,
                               const ServerLimits& limits) {
    Parser& parser = exchange.parser;
    try {
        co_await read_head(session, parser, limits.head_timeout);
        exchange.request.emplace(head_of(parser.get(), session.local_address, session.socket.native_handle(), app));
        // The route, and with it how much body this request may send (less without the
        // credentials its route checks in the head), is known before any body is read.
        exchange.body_limit = app.route(*exchange.request);
        exchange.refused = refusal_from_head(parser, exchange.body_limit, limits);
        if (exchange.refused.status == 0 && !parser.is_done() && !exchange.request->admitted())
            exchange.refused = take_unadmitted_share(exchange, limits);
        if (exchange.refused.status == 0 && !parser.is_done()) {
            // A body let in is the route's business: no crowd of newcomers cuts it.
            if (exchange.request->admitted()) session.phase = Server::Session::Phase::admitted;
            parser.body_limit(exchange.body_limit);
            co_await continue_if_expected(session, parser, limits.write_timeout);
            co_await read_body(session, parser, limits);
        }
    } catch (const boost::system::system_error& e) {
        exchange.refused = classify(e.code(), limits, exchange.body_limit);
        if (exchange.refused.status == 0) throw;
    }
}

// The error answer of a request refused while it was read.
Response refusal_answer(Exchange& exchange, const Application& app) {
    if (!exchange.request) exchange.request.emplace(RequestHead{}, &app);
    // A body over the limit of a request without the credentials its route needs is refused for
    // want of them: over a larger limit, the request would have been read.
    std::exception_ptr head_refusal = exchange.request->head_refusal();
    std::exception_ptr failure =
        exchange.over_budget ? app.refusal_without_body(*exchange.request)
        : exchange.refused.status == 413 && head_refusal
            ? head_refusal
            : std::make_exception_ptr(HttpException(exchange.refused.status, exchange.refused.detail));
    return app.error_response(*exchange.request, failure);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            logger()->warn("Cannot raise the open-file limit from {} to {}: {}", limit.rlim_cur,
                           limit.rlim_max, std::strerror(errno));
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t connection_cap(std::uint64_t open_files, std::size_t waiting_clients) {
    // Log files, the engine program's pipes and connection, downloads, files being opened.
    constexpr std::uint64_t OWN_DESCRIPTORS = 128;
    constexpr std::size_t MARGIN = 64;
    std::uint64_t sized = open_files > OWN_DESCRIPTORS ? (open_files - OWN_DESCRIPTORS) / 2 : 0;
    sized = std::min<std::uint64_t>(sized, MAX_SIZED_CONNECTIONS);
    return std::max(static_cast<std::size_t>(sized), waiting_clients + MARGIN);
}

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
    ServerLimits& limits = options_.limits;
    if (limits.max_connections == 0)
        limits.max_connections = connection_cap(raise_open_file_limit(), limits.waiting_clients);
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
    give_back_.cancel();
    co_await give_back_.wait();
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
        if (open_connections() >= options_.limits.max_connections && !make_room()) {
            refuse(socket);
            continue;
        }
        start_session(std::move(socket));
    }
}

void Server::prune() {
    sessions_.remove_if([](const auto& s) { return s->task.done(); });
}

std::size_t Server::open_connections() const {
    // A connection closed to make room is gone, though its task may not have ended yet.
    return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) {
        return !s->task.done() && s->socket.is_open();
    }));
}

// Closes the connection that has waited longest for a request that no head check let in (the
// rest of its head, or a body without the key; an idle kept-alive one waits for a head too).
// False when every connection is busy answering a request or receiving the body of one let in.
// Its socket is closed at once, so its descriptor is free for the newcomer; its task then ends
// on the failed read.
bool Server::make_room() {
    Session* oldest = nullptr;
    for (const auto& s : sessions_) {
        if (s->task.done() || !s->socket.is_open()) continue;
        if (s->phase == Session::Phase::busy || s->phase == Session::Phase::admitted) continue;
        if (!oldest || s->waiting_since < oldest->waiting_since) oldest = s.get();
    }
    if (!oldest) return false;
    logger()->debug("Closing a connection that waited {:.1f} s for a request, to make room",
                    std::chrono::duration<double>(Clock::now() - oldest->waiting_since).count());
    oldest->close();
    return true;
}

void Server::refuse(tcp::socket& socket) {
    Request request(RequestHead{}, &app_);
    Response r = app_.error_response(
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
    // Answers are offered to the socket without waiting first (see write_answer).
    socket.non_blocking(true, ec);
    auto session = std::make_shared<Session>(std::move(socket));
    if (auto local = session->socket.local_endpoint(ec); !ec) session->local_address = endpoint_text(local);
    sessions_.push_back(session);
    session->task = async::spawn(executor_, "http-connection", run_session(session));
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

void Server::bodies_released(std::size_t bytes) {
    released_bytes_ += bytes;
    if (released_bytes_ >= options_.limits.give_back_after_bytes && give_back_.done() && !stopping_)
        give_back_ = async::spawn(executor_, "http-give-back-memory", give_back_memory());
}

async::Task<void> Server::give_back_memory() {
    // A moment later, so that one pass covers a crowd of bodies let go together; once more
    // while a fair share of the threshold was let go meanwhile, so that the end of a crowd is
    // covered too.
    do {
        co_await async::sleep_for(Seconds(1.0));
        released_bytes_ = 0;
        co_await async::run_blocking([] { ::malloc_trim(0); });
    } while (released_bytes_ >= options_.limits.give_back_after_bytes / 8 && !stopping_);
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

// The session loop: each request is awaited, read, refused or handled, and answered, within
// the limits named at each stage; the connection ends with a refusal, when either side does
// not keep it alive, or at a stop.
async::Task<void> Server::run_session(std::shared_ptr<Session> session) {
    const ServerLimits& limits = options_.limits;
    tcp::socket& socket = session->socket;
    struct Closer {
        Session& session;
        ~Closer() { session.close(); }
    } closer{*session};
    try {
        while (!stopping_) {
            session->phase = Session::Phase::idle;
            session->waiting_since = Clock::now();
            co_await await_first_byte(*session, limits.idle_timeout);

            session->phase = Session::Phase::reading;
            Exchange exchange(limits, unadmitted_held_, [this](std::size_t bytes) { bodies_released(bytes); });
            co_await read_request(*session, exchange, app_, limits);
            const unsigned version = exchange.parser.get().version();

            session->phase = Session::Phase::busy;
            if (exchange.refused.status != 0) {
                Response refusal = refusal_answer(exchange, app_);
                co_await write_response(*session, refusal, false, limits.write_timeout);
                log_request(socket, *exchange.request, version, refusal.status);
                // Answered: while it drains, the connection may make room for a newcomer.
                session->phase = Session::Phase::reading;
                co_await linger_close(*session, limits);
                break;
            }

            Request& request = *exchange.request;
            request.set_body(std::move(exchange.parser.get().body()));
            bool keep_alive = exchange.parser.get().keep_alive();
            Response response = co_await app_.handle(request);
            keep_alive = keep_alive && !response.close && !stopping_;
            co_await write_answer(*session, response, keep_alive, limits.write_timeout);
            log_request(socket, request, version, response.status);
            co_await let_go_of_large_request(exchange);
            if (!keep_alive) break;
        }
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception& e) {
        // The client went, stalled past a limit or sent what cannot be read: the connection
        // ends (closed by the closer).
        logger()->debug("Connection ended: {}", e.what());
    }
}

}  // namespace image_server::http
