/*
 * Sends one HTTP/1.1 request to a loopback port over a fresh socket and returns the status and
 * body. Connecting, writing, reading and shutdown all happen inside a single call, so no state
 * outlives it.
 */
#include "test_http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

HttpAnswer http_call(int port, const std::string& method, const std::string& target, const std::string& body,
                     const std::string& content_type) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    // Content-Type is sent only with a body; prepare_payload then sets the framing headers from
    // the body.
    if (!body.empty()) req.set(http::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised to 256 MiB so that large image answers are read whole.
    parser.body_limit(256 * 1024 * 1024);
    http::read(socket, buffer, parser);
    boost::system::error_code ec;
    // Shutdown errors are ignored, since the answer has already been read.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

}  // namespace test_support
