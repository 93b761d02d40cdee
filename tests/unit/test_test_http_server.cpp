// The test HTTP server answers, keeps connections alive and records what it receives; the
// download and engine tests rely on it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test_http_server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::TestHttpServer;

namespace {
// asio::read blocks until the buffer is full, so expect_bytes must be the exact length of the
// answer. A shorter length leaves bytes behind for the next exchange, and a longer one blocks or
// fails.
std::string exchange(tcp::socket& s, const std::string& request, size_t expect_bytes) {
    asio::write(s, asio::buffer(request));
    std::string out(expect_bytes, '\0');
    asio::read(s, asio::buffer(out));
    return out;
}
}  // namespace

TEST(TestHttpServer, AnswersKeepsAliveAndRecords) {
    TestHttpServer server([](const HttpRequest& req, HttpConnection& conn) {
        conn.respond(200, req.target == "/a" ? "alpha" : "other", "text/plain");
    });
    asio::io_context io;
    tcp::socket s(io);
    // Both requests go over this one socket, so the second answer shows the connection was kept
    // open.
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
    // One head fits both answers, since alpha and other are both five bytes.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(exchange(s, "GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=10-\r\n\r\n", head.size() + 5),
              head + "alpha");
    EXPECT_EQ(exchange(s, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n", head.size() + 5), head + "other");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The header was sent as Range and is found under range.
    EXPECT_EQ(reqs[0].header("range"), "bytes=10-");
    EXPECT_FALSE(reqs[1].has_header("range"));
}

TEST(TestHttpServer, StopEndsAStallingHandler) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send_head(200, {{"Content-Length", "100"}});
        conn.send("partial");
        conn.stall(std::chrono::minutes(5));
    });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto start = std::chrono::steady_clock::now();
    // stop is called while the handler stalls for five minutes; returning well within 60 s shows
    // it does not wait out the stall.
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
