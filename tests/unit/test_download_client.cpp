// The blocking download client against a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "file_server_fixture.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/net/download_client.hpp"

using namespace image_server;
using namespace test_support;

namespace {

// Records every head callback, the size of every body chunk and the whole body, so tests can check
// both order and chunking.
struct Collected {
    std::vector<net::ResponseHead> heads;
    std::vector<std::size_t> chunk_sizes;
    std::string body;
};

// Allows only http because the test servers are plain HTTP. Chunks default to 1000 bytes, and
// 5-second timeouts keep a hung test from waiting long.
net::ClientOptions plain_http(std::size_t chunk = 1000) {
    net::ClientOptions o;
    o.allowed_schemes = {"http"};
    o.chunk_size = chunk;
    o.connect_timeout = Seconds(5);
    o.read_timeout = Seconds(5);
    return o;
}

// Wraps stream_get. The body callback checks that a head was delivered first and always returns
// true, so the whole body is read.
Collected get(const std::string& url, const net::ClientOptions& options,
              const net::HeaderList& headers = {}) {
    Collected c;
    net::stream_get(
        url, headers, [&](const net::ResponseHead& h) { c.heads.push_back(h); },
        [&](std::string_view piece) {
            EXPECT_FALSE(c.heads.empty());  // the head comes first
            c.chunk_sizes.push_back(piece.size());
            c.body.append(piece);
            return true;
        },
        options);
    return c;
}

// A type of its own, so a test can show that the callback's exception comes out unchanged rather
// than wrapped.
struct Stop {};

}  // namespace

TEST(HttpClient, StreamsTheBodyInWholeChunks) {
    FileServer server;
    const std::string content = test_content(10500);
    server.add_file("/f", content);
    // 10500 bytes in 1000-byte chunks gives ten full chunks and a rest of 500, as expected below.
    // X-Probe checks that caller headers reach the server.
    Collected c = get(server.base_url() + "f", plain_http(1000), {{"X-Probe", "yes"}});
    ASSERT_EQ(c.heads.size(), 1u);
    EXPECT_EQ(c.heads[0].status, 200);
    EXPECT_EQ(c.heads[0].url, server.base_url() + "f");
    EXPECT_EQ(c.heads[0].content_length, 10500u);
    EXPECT_EQ(c.heads[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(c.body, content);
    std::vector<std::size_t> expected(10, 1000);
    expected.push_back(500);
    EXPECT_EQ(c.chunk_sizes, expected);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-probe"), "yes");
    // The client advertises zstd in Accept-Encoding even when the caller passes no such header.
    EXPECT_NE(requests[0].header("accept-encoding").find("zstd"), std::string::npos);
}

// Pieces that arrive across chunk boundaries: a chunk completed from the held-back rest, pieces
// holding several whole chunks, and a short rest at the end. The server sends each piece only
// once the client has handed out the chunks before it, so they arrive apart. The receiver keeps
// every other chunk's buffer and leaves one with content of its own in its place, as a download
// does with the digest's spare buffers: the client fills that one from empty.
TEST(HttpClient, PiecesOfAnySizeBecomeWholeChunks) {
    const std::string content = test_content(5005);
    const std::vector<std::pair<std::size_t, std::size_t>> pieces{
        // {piece length, chunks the client has handed out before it is sent}
        {1500, 0}, {2700, 1}, {800, 4}, {5, 5}};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t chunks = 0;
    TestHttpServer server([&](const HttpRequest&, HttpConnection& c) {
        c.send_head(200, {{"Content-Length", std::to_string(content.size())}});
        std::size_t offset = 0;
        for (auto [length, after] : pieces) {
            std::unique_lock lock(mutex);
            // Waits for the client to hand out enough chunks, with a 20-second cap. On timeout the
            // handler returns and the body stays incomplete.
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return chunks >= after; }))
                return;
            lock.unlock();
            c.send(std::string_view(content).substr(offset, length));
            offset += length;
        }
    });
    std::vector<std::size_t> sizes;
    std::string body;
    std::vector<std::string> kept;
    net::stream_get(
        server.base_url() + "/f", {}, [](const net::ResponseHead&) {},
        [&](std::string& chunk) {
            sizes.push_back(chunk.size());
            body.append(chunk);
            // Chunks 1, 3 and 5 are swapped out for strings of 300, 900 and 1500 '#'. The last is
            // longer than a chunk, so the sizes check shows the client clears the buffer rather
            // than appending to it.
            if (sizes.size() % 2 == 1) {
                kept.push_back(std::string(sizes.size() * 300, '#'));
                std::swap(kept.back(), chunk);
            }
            // The count changes under the mutex before notify, so the server's wait predicate
            // cannot miss it.
            std::lock_guard lock(mutex);
            ++chunks;
            changed.notify_all();
            return true;
        },
        plain_http(1000));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 1000, 1000, 5}));
    EXPECT_EQ(body, content);
    // The kept buffers still hold their chunks: the client wrote no more into them.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], content.substr(0, 1000));
    EXPECT_EQ(kept[2], content.substr(4000, 1000));
}

TEST(HttpClient, EmptyAndErrorAnswersStillGiveTheirHead) {
    FileServer server;
    server.add_file("/empty", "");
    server.add_file("/f", test_content(100));
    Collected empty = get(server.base_url() + "empty", plain_http());
    ASSERT_EQ(empty.heads.size(), 1u);
    EXPECT_EQ(empty.heads[0].status, 200);
    // An empty body still produces exactly one head, and no chunk callback runs.
    EXPECT_TRUE(empty.chunk_sizes.empty());

    server.queue_modes({ServeMode::status_416});
    // stream_get itself does not throw on 416; the head reaches the callback, and only
    // raise_for_status turns the status into an error.
    Collected refused = get(server.base_url() + "f", plain_http());
    ASSERT_EQ(refused.heads.size(), 1u);
    EXPECT_EQ(refused.heads[0].status, 416);
    try {
        net::raise_for_status(refused.heads[0]);
        ADD_FAILURE();
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 416);
        EXPECT_NE(std::string(e.what()).find("416"), std::string::npos);
    }
    // 206 passes, while a 302 that reaches raise_for_status counts as an error.
    EXPECT_NO_THROW(net::raise_for_status(net::ResponseHead{206, "u", {}, {}}));
    EXPECT_THROW(net::raise_for_status(net::ResponseHead{302, "u", {}, {}}), HttpStatusError);
}

TEST(HttpClient, FollowsRedirectsAndDecodesZstd) {
    FileServer server;
    const std::string content = test_content(300000);
    server.add_file("/f", content);
    server.queue_modes({ServeMode::redirect});
    Collected moved = get(server.base_url() + "f", plain_http(65536));
    ASSERT_EQ(moved.heads.size(), 1u);
    EXPECT_EQ(moved.heads[0].status, 200);
    // The head carries the final URL after the redirect, not the one requested.
    EXPECT_EQ(moved.heads[0].url, server.base_url() + "cdn/f");
    EXPECT_EQ(moved.body, content);

    server.queue_modes({ServeMode::zstd});
    Collected packed = get(server.base_url() + "f", plain_http(65536));
    EXPECT_EQ(packed.heads[0].headers.at("content-encoding"), "zstd");
    EXPECT_EQ(packed.body, content);
    // Decoded output is chunked like a plain body, so the first chunk is a full 65536 bytes.
    EXPECT_EQ(packed.chunk_sizes.front(), 65536u);
}

TEST(HttpClient, RefusesSchemesThatAreNotAllowed) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        // A redirect to a scheme outside allowed_schemes must fail, and the error text must name
        // the refused target.
        c.respond(302, "", "text/plain", {{"Location", "file:///etc/passwd"}});
    });
    try {
        get(server.base_url() + "/x", plain_http());
        ADD_FAILURE();
    } catch (const TransferError& e) {
        EXPECT_NE(std::string(e.what()).find("file:///etc/passwd"), std::string::npos) << e.what();
    }
    // An https-only client does not even start on plain http.
    net::ClientOptions https_only = plain_http();
    https_only.allowed_schemes = {"https"};
    try {
        get(server.base_url() + "/x", https_only);
        ADD_FAILURE();
    } catch (const TransferError& e) {
        EXPECT_NE(std::string(e.what()).find("https"), std::string::npos) << e.what();
    }
    // Only the first client's request reached the server; the https-only client failed before
    // connecting.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, TransportFailuresAreHttpErrors) {
    int closed_port;
    {
        TestHttpServer gone([](const HttpRequest&, HttpConnection&) {});
        // The server is destroyed when this block ends, so its port refuses connections.
        closed_port = gone.port();
    }
    EXPECT_THROW(get("http://127.0.0.1:" + std::to_string(closed_port) + "/", plain_http()),
                 TransferError);

    FileServer server;
    server.add_file("/f", test_content(5000));
    server.queue_modes({ServeMode::cut_body});
    // A body cut off before its declared length is also a TransferError rather than a short
    // success.
    EXPECT_THROW(get(server.base_url() + "f", plain_http()), TransferError);
}

TEST(HttpClient, ReadTimeOutBetweenReads) {
    FileServer server;
    server.add_file("/f", test_content(5000));
    server.queue_modes({ServeMode::stall});
    net::ClientOptions o = plain_http();
    // With the stall mode the server stops sending, so a 0.3-second wait between reads must end
    // the transfer with a timed-out error.
    o.read_timeout = Seconds(0.3);
    try {
        get(server.base_url() + "f", o);
        ADD_FAILURE();
    } catch (const TransferError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    server.server().stop();
}

TEST(HttpClient, CallbackFailuresComeOutUnchangedAndStopEndsQuietly) {
    FileServer server;
    server.add_file("/f", test_content(5000));
    auto url = server.base_url() + "f";
    // An exception from the head callback leaves stream_get unchanged, as Stop.
    EXPECT_THROW(net::stream_get(
                     url, {}, [](const net::ResponseHead&) { throw Stop{}; },
                     [](std::string_view) { return true; }, plain_http()),
                 Stop);
    int calls = 0;
    EXPECT_THROW(net::stream_get(
                     url, {}, [](const net::ResponseHead&) {},
                     [&](std::string_view) -> bool {
                         if (++calls == 2) throw std::runtime_error("from the callback");
                         return true;
                     },
                     plain_http()),
                 std::runtime_error);
    // The body callback threw on its second call and was not called again.
    EXPECT_EQ(calls, 2);
    calls = 0;
    net::stream_get(
        url, {}, [](const net::ResponseHead&) {},
        [&](std::string_view) {
            ++calls;
            // Returning false ends the transfer after the first chunk without any error.
            return false;
        },
        plain_http());
    EXPECT_EQ(calls, 1);
    // An error status whose head callback throws comes out the same way.
    server.queue_modes({ServeMode::status_500});
    // With raise_for_status as the head callback, a 500 comes out as HttpStatusError through the
    // same path.
    EXPECT_THROW(
        net::stream_get(
            url, {}, net::raise_for_status, [](std::string_view) { return true; }, plain_http()),
        HttpStatusError);
}
