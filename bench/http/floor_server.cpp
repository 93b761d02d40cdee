// The floor of the HTTP stack: a minimal Beast server on one thread that answers every request
// with the bytes GET /healthz answers, keep-alive. What image-server's /healthz is measured
// against.
//   http-floor PORT
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One coroutine per connection. The buffer outlives each request, so bytes read past one request
// stay there for the next read. A read or write error, including the client closing, throws, is
// swallowed below, and ends the coroutine, which closes the socket.
asio::awaitable<void> session(tcp::socket socket) {
    // Turns off Nagle's algorithm so each small answer is sent at once instead of waiting on the
    // client's acknowledgement.
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request<http::string_body> request;
            co_await http::async_read(socket, buffer, request, asio::use_awaitable);
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "application/json");
            response.body() = R"({"status":"ok"})";
            // Follows the request: kept open for HTTP/1.1 unless it says close.
            response.keep_alive(request.keep_alive());
            // Sets Content-Length to the 15 bytes of the body.
            response.prepare_payload();
            co_await http::async_write(socket, response, asio::use_awaitable);
            if (!response.keep_alive()) break;
        }
    } catch (const std::exception&) {
    }
}

// Never returns. Each session is detached on the same executor, so with one thread all sessions
// interleave there.
asio::awaitable<void> listen(tcp::acceptor acceptor) {
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: http-floor PORT\n");
        return 2;
    }
    // The concurrency hint of 1 matches the single thread that calls run below.
    asio::io_context context(1);
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(std::atoi(argv[1]))});
    asio::co_spawn(context, listen(std::move(acceptor)), asio::detached);
    context.run();
}
