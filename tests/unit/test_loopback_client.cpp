// The engine's loopback client against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "async_helpers.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/net/loopback_client.hpp"
#include "image_server/platform/process.hpp"
#include "test_helpers.hpp"
#include "test_http_server.hpp"

using namespace image_server;
using image_server::net::LoopbackClient;
using image_server::net::LoopbackResponse;
using test_support::HttpConnection;
using test_support::HttpRequest;
using test_support::run_async;
using test_support::TestHttpServer;
using test_support::until;

namespace {
// The client runs on the calling coroutine's executor, so its sockets and timers share
// `run_async`'s loop. Tests lower `io_timeout_s` to make reads time out quickly.
async::Task<std::unique_ptr<LoopbackClient>> make_client(int port, double io_timeout_s = 5.0) {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return std::make_unique<LoopbackClient>(executor, "127.0.0.1", port, Seconds(2.0),
                                               Seconds(io_timeout_s));
}
}  // namespace

TEST(LoopbackClient, GetsAndPostsJsonOverOneKeptConnection) {
    // POSTs are answered with their body's length, so the test can check that the whole body
    // arrived. GETs get a plain 503.
    TestHttpServer server([](const HttpRequest& req, HttpConnection& conn) {
        if (req.method == "POST")
            conn.respond_json(202, R"({"id":"job_1","got":)" + std::to_string(req.body.size()) + "}");
        else
            conn.respond(503, "loading");
    });
    auto [first, second] = run_async([&]() -> async::Task<std::pair<LoopbackResponse, LoopbackResponse>> {
        auto client = co_await make_client(server.port());
        auto a = co_await client->get("/sdcpp/v1/capabilities");
        // The 14-character JSON body comes back as "got":14.
        auto b = co_await client->post("/sdcpp/v1/img_gen", R"({"prompt":"x"})");
        co_await client->close();
        co_return std::pair{a, b};
    }());
    // A 503 comes back as an ordinary response, not as an error.
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "loading");
    EXPECT_EQ(second.status, 202);
    EXPECT_EQ(second.body, R"({"id":"job_1","got":14})");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A POST with a body is labelled as JSON.
    EXPECT_EQ(reqs[1].header("content-type"), "application/json");
    EXPECT_EQ(reqs[1].body, R"({"prompt":"x"})");
}

TEST(LoopbackClient, ExchangesLeaveNoConnectionOpenBeyondTheKeptOne) {
    // A job's exchanges: its submission on a new connection, then status polls.
    TestHttpServer server([](const HttpRequest& req, HttpConnection& conn) {
        if (req.method == "POST")
            conn.respond_json(202, R"({"id":"job_1"})");
        else
            conn.respond_json(200, R"({"status":"completed"})");
    });
    // The baseline is taken after one job, so the kept connection and the server's end of it
    // already count.
    int before = 0;
    run_async([&]() -> async::Task<void> {
        auto client = co_await make_client(server.port());
        auto job = [&]() -> async::Task<void> {
            EXPECT_EQ((co_await client->post("/sdcpp/v1/img_gen", "{}")).status, 202);
            for (int poll = 0; poll < 2; ++poll)
                EXPECT_EQ((co_await client->get("/sdcpp/v1/jobs/job_1")).status, 200);
        };
        co_await job();
        before = test_support::open_descriptors();
        for (int i = 0; i < 200; ++i) co_await job();
        // The server's ends of the connections the client closed go once it reads their end.
        co_await until([&] { return test_support::open_descriptors() <= before; },
                       "the descriptor count to come back");
        // After 600 more exchanges the descriptor count is back at the baseline, so no sockets
        // piled up.
        EXPECT_EQ(test_support::open_descriptors(), before);
    }());
    // 201 jobs, each of one POST and two status polls.
    EXPECT_EQ(server.request_count(), 201u * 3);
}

TEST(LoopbackClient, EmptyPostSendsNoBody) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, ""); });
    run_async([&]() -> async::Task<void> {
        auto client = co_await make_client(server.port());
        // Without a body argument, the POST goes out with an explicit zero length.
        auto r = co_await client->post("/sdcpp/v1/jobs/job_1/cancel");
        EXPECT_EQ(r.status, 200);
    }());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("content-length"), "0");
    // An empty POST carries no content type.
    EXPECT_FALSE(reqs[0].has_header("content-type"));
}

TEST(LoopbackClient, SendsAgainWhenAKeptConnectionWasClosedByThePeer) {
    // The server closes every connection after its answer without saying so.
    TestHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.respond(200, "ok");
        // `close_after` drops the connection right after the answer, so each later GET first meets
        // a dead kept connection.
        conn.close_after();
    });
    run_async([&]() -> async::Task<void> {
        auto client = co_await make_client(server.port());
        for (int i = 0; i < 3; ++i) {
            auto r = co_await client->get("/x");
            EXPECT_EQ(r.status, 200);
        }
    }());
    // Exactly three requests reached the server: each GET was sent again on a fresh connection and
    // landed once.
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(LoopbackClient, APostIsNeverSentTwice) {
    // The server takes the submission and drops the connection without answering: sent again,
    // the same job would be submitted twice.
    TestHttpServer server([](const HttpRequest& req, HttpConnection& conn) {
        if (req.method == "POST") {
            // The POST is taken but never answered.
            conn.close_after();
            return;
        }
        conn.respond(200, "{}");
    });
    std::string failure;
    run_async([&]() -> async::Task<void> {
        auto client = co_await make_client(server.port());
        auto probe = co_await client->get("/sdcpp/v1/capabilities");  // leaves a kept connection
        EXPECT_EQ(probe.status, 200);
        try {
            // The POST fails with a `TransferError` instead of being resent on a new connection.
            co_await client->post("/sdcpp/v1/img_gen", "{}");
        } catch (const TransferError& e) {
            failure = e.what();
        }
    }());
    EXPECT_NE(failure, "");
    auto reqs = server.requests();
    // Only the probe and a single POST ever arrived.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
}

TEST(LoopbackClient, TransportFailuresAreHttpErrors) {
    // A port with nothing listening, so connecting fails.
    int closed_port = platform::free_loopback_port();
    TestHttpServer stalling([](const HttpRequest&, HttpConnection& conn) {
        // The stalling server holds each connection open for 30 s without answering.
        conn.stall(std::chrono::seconds(30));
    });
    // Runs a task and returns the message of the `TransferError` it throws, or "no failure" if it
    // throws none.
    auto failure = [](auto make_task) -> std::string {
        try {
            run_async(make_task());
        } catch (const TransferError& e) {
            return e.what();
        }
        return "no failure";
    };
    EXPECT_NE(failure([&]() -> async::Task<void> {
                  auto client = co_await make_client(closed_port);
                  co_await client->get("/sdcpp/v1/capabilities");
              }).find("connecting"),
              std::string::npos);
    EXPECT_NE(failure([&]() -> async::Task<void> {
                  // A 0.2 s I/O timeout ends the wait on the stalled reply long before the
                  // server's 30 s stall.
                  auto client = co_await make_client(stalling.port(), 0.2);
                  co_await client->get("/x");
              }).find("Timed out reading"),
              std::string::npos);
    EXPECT_NE(failure([&]() -> async::Task<void> {
                  auto client = co_await make_client(stalling.port());
                  // A request on a closed client fails and says so.
                  co_await client->close();
                  co_await client->get("/x");
              }).find("closed"),
              std::string::npos);
}

TEST(LoopbackClient, CancellationEndsAPendingRequestAtOnce) {
    TestHttpServer stalling([](const HttpRequest&, HttpConnection& conn) {
        conn.stall(std::chrono::seconds(30));
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(run_async([&]() -> async::Task<void> {
                     // The 25 s I/O timeout is longer than the test allows, so only the outer 0.1
                     // s timeout can end the request.
                     auto client = co_await make_client(stalling.port(), 25.0);
                     co_await async::with_timeout(client->get("/x"), Seconds(0.1));
                 }()),
                 TimeoutError);
    // Finishing far below the client's own timeout shows the cancellation ended the pending read
    // at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
