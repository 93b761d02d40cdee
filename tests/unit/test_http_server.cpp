// The HTTP server on a real loopback socket: keep-alive, limits on heads, bodies, time and
// connections, graceful stop, lifespan, client-disconnect detection, file answers, and large
// JSON bodies handled off the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "image_server/async/event.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/http/app.hpp"
#include "image_server/http/errors.hpp"
#include "served_app.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using namespace std::chrono_literals;
using http::Request;
using http::Response;
using test_support::call;
using test_support::eventually;
using test_support::RawClient;
using test_support::request_text;
using test_support::ServedApp;

// A text member whose reading notes the thread that read it: a body's record is read where its
// JSON was parsed and validated.
struct ThreadMark {
    std::string text;
    std::thread::id reader;
};

template <>
struct image_server::http::detail::Codec<ThreadMark> {
    static Schema schema() { return {.kind = Schema::Kind::text}; }
    static ThreadMark read(const Json& j) { return {j.get<std::string>(), std::this_thread::get_id()}; }
    static Json write(const ThreadMark& m) { return m.text; }
};

namespace {

struct MarkedBody {
    ThreadMark mark;
    static const http::Record<MarkedBody>& record() {
        static const auto r = http::Record<MarkedBody>("MarkedBody").field("mark", &MarkedBody::mark, {.required = true});
        return r;
    }
};

// A form body that notes the thread that bound it, and keeps its file parts (views of the body).
struct MarkedForm {
    std::thread::id reader;
    std::vector<std::string_view> files;
    static const http::RecordSchema& form_fields() { return MarkedBody::record(); }
    static MarkedForm from_form(http::Form&& form) {
        MarkedForm out{std::this_thread::get_id(), {}};
        for (const auto& part : form) {
            if (part.name == "refuse") throw http::HttpException(400, "Refused by its record");
            if (part.is_file()) out.files.push_back(part.value());
        }
        return out;
    }
};

// What the test application's handlers report to the test.
struct Probe {
    std::atomic<int> entered{0};
    std::atomic<int> disconnects_seen{0};
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    std::atomic<bool> fail_start{false};
    async::Event release;  // loop thread only
};

http::Application make_app(Probe& probe, const std::filesystem::path& file = {}) {
    http::Application app({"Test", "1", ""});
    http::Router r;
    r.add("GET", "/hello", "hello", [](Request&) -> async::Task<Response> {
        co_return Response::json(Json{{"hello", "world"}});
    });
    r.add("POST", "/upload", "upload", [](Request& req) -> async::Task<Response> {
        co_return Response::json(Json{{"size", req.body().size()}});
    }).limit(1000);
    r.add("POST", "/sink", "sink", [](Request& req) -> async::Task<Response> {
        co_return Response::json(Json{{"size", req.body().size()}});
    }).limit(1024 * 1024);
    // Answers whether the body's record was read on the thread the handler runs on (the loop's).
    r.add<MarkedBody>("POST", "/mark", "mark", [](Request&, MarkedBody& body) -> async::Task<Response> {
        co_return Response::json(Json{{"read_on_loop", body.mark.reader == std::this_thread::get_id()}});
    }).limit(8 * 1024 * 1024);
    // Answers whether the form was bound on the loop, and how many bytes of each file are 'f'.
    r.add<MarkedForm>("POST", "/form", "form", [](Request&, MarkedForm& form) -> async::Task<Response> {
        Json files = Json::array();
        for (std::string_view file : form.files) files.push_back(std::count(file.begin(), file.end(), 'f'));
        co_return Response::json(Json{{"read_on_loop", form.reader == std::this_thread::get_id()}, {"files", files}});
    }).limit(8 * 1024 * 1024);
    // Waits until the test releases it.
    r.add("GET", "/gate", "gate", [&probe](Request&) -> async::Task<Response> {
        ++probe.entered;
        co_await probe.release.wait();
        co_return Response::json(Json{{"released", true}});
    });
    // Watches its client for a while: how many of its checks found it gone.
    r.add("GET", "/watch", "watch", [&probe](Request& req) -> async::Task<Response> {
        ++probe.entered;
        int gone = 0;
        for (int i = 0; i < 25; ++i) {
            if (req.client_disconnected()) ++gone;
            co_await async::sleep_for(Seconds(0.02));
        }
        probe.disconnects_seen += gone;
        co_return Response::json(Json{{"disconnected", gone > 0}});
    });
    r.add("GET", "/file", "file", [file](Request&) -> async::Task<Response> {
        co_return Response::file(file, "image/png", {{"Cache-Control", "private, max-age=86400"}});
    });
    app.include(r);
    // A route for clients with the key (the header "X-Key: yes"), checked in the head too.
    auto check_key = [](const Request& req) {
        if (req.header_or_empty("x-key") != "yes") throw http::HttpException(401, "No key");
    };
    http::Router keyed("", {[check_key](Request& req) -> async::Task<void> {
                           check_key(req);
                           co_return;
                       }},
                       {}, check_key);
    keyed.add("POST", "/keyed", "keyed", [](Request& req) -> async::Task<Response> {
        co_return Response::json(Json{{"size", req.body().size()}});
    }).limit(8 * 1024 * 1024);
    app.include(keyed);
    app.set_lifespan({[&probe]() -> async::Task<void> {
                          ++probe.starts;
                          if (probe.fail_start) throw RuntimeError("cannot start");
                          co_return;
                      },
                      [&probe]() -> async::Task<void> {
                          ++probe.ends;
                          co_return;
                      }});
    return app;
}

// A small connection cap, and time limits that no test waits out.
http::ServerLimits capped_limits(std::size_t connections) {
    auto limits = test_support::quick_limits();
    limits.max_connections = connections;
    limits.idle_timeout = limits.head_timeout = limits.body_timeout = limits.body_rate_window = Seconds(60.0);
    return limits;
}

void release(ServedApp& served, Probe& probe) {
    served.loop().call_soon_threadsafe([&probe] { probe.release.set(); });
}

}  // namespace

TEST(HttpServer, KeepAliveServesRequestsOnOneConnection) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app);
    RawClient client(served.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(request_text("GET", "/hello")));
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"hello":"world"})");
        EXPECT_EQ(answer.header("content-type"), "application/json");
        EXPECT_NE(answer.header("connection"), "close");
    }
    // Two requests sent at once are answered in order.
    ASSERT_TRUE(client.send(request_text("GET", "/hello") + request_text("POST", "/upload", {}, "abc")));
    EXPECT_EQ(client.read_answer().body, R"({"hello":"world"})");
    EXPECT_EQ(client.read_answer().body, R"({"size":3})");
    // HTTP/1.0 without keep-alive gets its answer and the end of the connection.
    RawClient old(served.port());
    old.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_answer().status, 200);
    EXPECT_TRUE(old.wait_closed());
}

TEST(HttpServer, BodyOverTheLimitIsRefusedBeforeItIsRead) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app);
    {
        // Announced too large: answered at once, while most of the body is still unsent.
        RawClient client(served.port());
        client.send(request_text("POST", "/upload", {{"Content-Length", "100000000"}}) +
                    std::string(4096, 'x'));
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.json()["detail"], "Request body is larger than 1000 bytes");
        EXPECT_TRUE(client.wait_closed());
    }
    {
        // Chunked bodies are counted as they come.
        RawClient client(served.port());
        std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string chunk = "200\r\n" + std::string(512, 'y') + "\r\n";
        client.send(head + chunk + chunk + chunk);
        EXPECT_EQ(client.read_answer().status, 413);
        EXPECT_TRUE(client.wait_closed());
    }
    {
        // A client that asks first gets the go-ahead, then its answer.
        RawClient client(served.port());
        client.send(request_text("POST", "/upload", {{"Expect", "100-continue"}, {"Content-Length", "5"}}));
        client.send("hello");
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"size":5})");
    }
    // At the limit is fine; unknown paths keep the default limit.
    EXPECT_EQ(call(served.port(), "POST", "/upload", {}, std::string(1000, 'z')).status, 200);
    EXPECT_EQ(call(served.port(), "POST", "/nowhere", {}, std::string(5000, 'z')).status, 404);
}

TEST(HttpServer, UnreadableRequestsAreRefusedAndClosed) {
    Probe probe;
    auto app = make_app(probe);
    auto limits = test_support::quick_limits();
    limits.max_head_bytes = 2048;
    ServedApp served(app, limits);
    {
        RawClient client(served.port());
        client.send(request_text("GET", "/hello", {{"X-Big", std::string(4096, 'h')}}));
        EXPECT_EQ(client.read_answer().status, 431);
        EXPECT_TRUE(client.wait_closed());
    }
    {
        RawClient client(served.port());
        client.send("GET /hello HTTP/1.1\r\nHost x\r\n\r\n");
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.json()["detail"], "Malformed HTTP request");
        EXPECT_TRUE(client.wait_closed());
    }
}

// A transfer coding the server does not read (anything but chunked alone) is refused before any
// body is read, never taken for the body's framing.
TEST(HttpServer, TransferCodingsOtherThanChunkedAreRefused) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app);
    const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
    const std::vector<std::string> refused_heads{
        "Transfer-Encoding: gzip, chunked\r\n",
        "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: chunked, gzip\r\n",
        "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: identity\r\n",
    };
    for (const std::string& coding : refused_heads) {
        RawClient client(served.port());
        client.send("POST /upload HTTP/1.1\r\nHost: x\r\n" + coding + "\r\n" + chunked_body);
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 501) << coding;
        EXPECT_EQ(answer.json()["detail"], "Transfer codings other than chunked are not supported") << coding;
        EXPECT_TRUE(client.wait_closed()) << coding;
    }
    RawClient client(served.port());
    client.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked_body);
    EXPECT_EQ(client.read_answer().body, R"({"size":5})");
}

TEST(HttpServer, StalledAndIdleClientsAreDropped) {
    Probe probe;
    auto app = make_app(probe);
    auto limits = test_support::quick_limits();
    limits.head_timeout = Seconds(0.3);
    limits.idle_timeout = Seconds(0.3);
    ServedApp served(app, limits);
    RawClient half(served.port());
    half.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait");
    RawClient silent(served.port());
    RawClient kept(served.port());
    kept.send(request_text("GET", "/hello"));
    EXPECT_EQ(kept.read_answer().status, 200);
    EXPECT_TRUE(half.wait_closed());
    EXPECT_TRUE(silent.wait_closed());
    EXPECT_TRUE(kept.wait_closed());
    EXPECT_TRUE(eventually([&] { return served.connection_count() == 0; }));
}

// At the cap, a newcomer takes the place of the connection that has waited longest for a
// request (idle or half-sent); connections busy with a request keep theirs, and when all are
// busy the newcomer is refused.
TEST(HttpServer, ConnectionsAtTheCapMakeRoomOrAreRefused) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app, capped_limits(3));
    RawClient idle(served.port());
    ASSERT_TRUE(eventually([&] { return served.connection_count() == 1; }));
    RawClient half(served.port());
    half.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    ASSERT_TRUE(eventually([&] { return served.connection_count() == 2; }));
    RawClient busy(served.port());
    busy.send(request_text("GET", "/gate"));
    ASSERT_TRUE(eventually([&] { return probe.entered == 1; }));

    // The idle connection waited longest: it goes, the half-sent head stays.
    RawClient first(served.port());
    first.send(request_text("GET", "/hello"));
    EXPECT_EQ(first.read_answer().status, 200);
    EXPECT_TRUE(idle.wait_closed(5s));
    EXPECT_FALSE(half.wait_closed(100ms));
    // Then the half-sent head, which has waited longer than the first newcomer since its answer.
    EXPECT_EQ(call(served.port(), "GET", "/hello").status, 200);
    EXPECT_TRUE(half.wait_closed(5s));

    // With every connection busy, a newcomer is refused.
    RawClient busy2(served.port());
    busy2.send(request_text("GET", "/gate"));
    ASSERT_TRUE(eventually([&] { return probe.entered == 2; }));
    RawClient busy3(served.port());
    busy3.send(request_text("GET", "/gate"));
    ASSERT_TRUE(eventually([&] { return probe.entered == 3; }));
    RawClient refused(served.port());
    auto answer = refused.read_answer();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json()["detail"], "Too many open connections");
    EXPECT_TRUE(refused.wait_closed());
    // Once they are answered, their connections wait again and make room as before.
    release(served, probe);
    for (auto* client : {&busy, &busy2, &busy3}) EXPECT_EQ(client->read_answer().status, 200);
    EXPECT_EQ(call(served.port(), "GET", "/hello").status, 200);
}

// At the cap, a body that its head check let in is never cut to make room: a crowd that fills
// the cap makes room among itself and the bodies without the key, longest waiting first; with
// nothing left to close, a newcomer is refused and the uploads still end as usual.
TEST(HttpServer, AnUploadLetInOutlastsACrowdAtTheCap) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app, capped_limits(3));
    // The head sent; once the server has read it and waits for the body, 10 of 2000 bytes.
    auto start_upload = [&](RawClient& client, bool with_key) {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Length", "2000"}, {"Expect", "100-continue"}};
        if (with_key) headers.emplace_back("X-Key", "yes");
        client.send(request_text("POST", "/keyed", headers));
        ASSERT_TRUE(client.read_continue());
        client.send(std::string(10, 'u'));
    };
    auto finish_upload = [](RawClient& client) {
        ASSERT_TRUE(client.send(std::string(1990, 'u')));
        EXPECT_EQ(client.read_answer().body, R"({"size":2000})");
    };

    RawClient upload(served.port());
    start_upload(upload, true);
    RawClient keyless(served.port());
    start_upload(keyless, false);
    std::vector<std::unique_ptr<RawClient>> crowd;
    crowd.push_back(std::make_unique<RawClient>(served.port()));
    ASSERT_TRUE(eventually([&] { return served.connection_count() == 3; }));
    // Each newcomer closes the oldest connection without a request let in: the body without the
    // key, then the crowd's first members in turn.
    std::vector<RawClient*> closed_in_turn{&keyless};
    for (int i = 1; i < 4; ++i) {
        crowd.push_back(std::make_unique<RawClient>(served.port()));
        EXPECT_TRUE(closed_in_turn.back()->wait_closed(5s)) << i;
        closed_in_turn.push_back(crowd[static_cast<std::size_t>(i - 1)].get());
    }
    finish_upload(upload);
    crowd.clear();
    upload.close();
    ASSERT_TRUE(eventually([&] { return served.connection_count() == 0; }));

    // Uploads let in fill the cap: a newcomer finds nothing to close and is refused.
    RawClient first(served.port()), second(served.port()), third(served.port());
    for (RawClient* client : {&first, &second, &third}) start_upload(*client, true);
    RawClient refused(served.port());
    auto answer = refused.read_answer();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json()["detail"], "Too many open connections");
    for (RawClient* client : {&first, &second, &third}) finish_upload(*client);
}

// The cap that the server sizes: from the descriptors it may open, within bounds, and always
// with room for the clients that wait long for their answers.
TEST(HttpServer, TheConnectionCapFollowsTheOpenFileLimit) {
    EXPECT_LT(http::connection_cap(1024, 33), 1024u / 2);
    EXPECT_GT(http::connection_cap(4096, 33), http::connection_cap(1024, 33));
    EXPECT_EQ(http::connection_cap(std::uint64_t{1} << 20, 33), http::MAX_SIZED_CONNECTIONS);
    for (std::uint64_t files : {std::uint64_t{0}, std::uint64_t{256}, std::uint64_t{1} << 20})
        EXPECT_GE(http::connection_cap(files, 2000), 2000u + 32) << files;
}

// A body must keep coming: each share of it within the window of the last, however long its
// whole time limit.
TEST(HttpServer, ABodyThatTricklesInLosesItsConnection) {
    Probe probe;
    auto app = make_app(probe);
    auto limits = test_support::quick_limits();
    limits.body_timeout = Seconds(60.0);
    limits.body_rate_bytes = 1024;
    limits.body_rate_window = Seconds(0.5);
    ServedApp served(app, limits);
    // 1 KiB every 100 ms is fast enough, for many windows in a row.
    {
        RawClient steady(served.port());
        steady.send(request_text("POST", "/sink", {{"Content-Length", std::to_string(16 * 1024)}}));
        for (int i = 0; i < 16; ++i) {
            ASSERT_FALSE(steady.wait_closed(100ms));
            steady.send(std::string(1024, 's'));
        }
        EXPECT_EQ(steady.read_answer().body, R"({"size":16384})");
    }
    // 10 bytes every 50 ms is not.
    RawClient slow(served.port());
    slow.send(request_text("POST", "/sink", {{"Content-Length", "100000"}}));
    auto begun = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - begun < 20s) {
        closed = slow.wait_closed(50ms);
        if (!closed) slow.send("0123456789");
    }
    EXPECT_TRUE(closed);
}

TEST(HttpServer, StopAnswersRequestsInFlightAndClosesIdleConnections) {
    Probe probe;
    auto app = make_app(probe);
    auto limits = test_support::quick_limits();
    limits.idle_timeout = Seconds(60.0);
    limits.shutdown_grace = Seconds(30.0);
    ServedApp served(app, limits);
    RawClient idle(served.port());
    RawClient busy(served.port());
    busy.send(request_text("GET", "/gate"));
    ASSERT_TRUE(eventually([&] { return probe.entered == 1; }));

    auto stopped = std::async(std::launch::async, [&] { return served.stop(); });
    EXPECT_TRUE(idle.wait_closed());
    EXPECT_TRUE(eventually([&] { return probe.ends == 1; }));  // the lifespan end runs meanwhile
    release(served, probe);
    auto answer = busy.read_answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_TRUE(busy.wait_closed());
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(served.serve_error(), nullptr);
    EXPECT_EQ(probe.starts, 1);
    EXPECT_EQ(probe.ends, 1);
    EXPECT_THROW(RawClient{served.port()}, std::runtime_error);
}

TEST(HttpServer, StopCancelsRequestsThatOutlastTheGrace) {
    Probe probe;
    auto app = make_app(probe);
    auto limits = test_support::quick_limits();
    limits.shutdown_grace = Seconds(0.2);
    ServedApp served(app, limits);
    RawClient busy(served.port());
    busy.send(request_text("GET", "/gate"));
    ASSERT_TRUE(eventually([&] { return probe.entered == 1; }));
    EXPECT_TRUE(served.stop());
    EXPECT_THROW(busy.read_answer(), std::runtime_error);  // closed without an answer
    EXPECT_EQ(probe.ends, 1);
}

TEST(HttpServer, FailedLifespanStartServesNothing) {
    Probe probe;
    probe.fail_start = true;
    auto app = make_app(probe);
    ServedApp served(app);
    ASSERT_TRUE(served.stop());
    ASSERT_NE(served.serve_error(), nullptr);
    EXPECT_THROW(std::rethrow_exception(served.serve_error()), RuntimeError);
    EXPECT_EQ(probe.starts, 1);
    EXPECT_EQ(probe.ends, 0);
    EXPECT_THROW(RawClient{served.port()}, std::runtime_error);
}

TEST(HttpServer, HandlersNoticeAClientThatHasGone) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app);
    {
        // Bytes sent ahead (a second request) are not a disconnect.
        RawClient client(served.port());
        client.send(request_text("GET", "/watch") + request_text("GET", "/hello"));
        EXPECT_EQ(client.read_answer().body, R"({"disconnected":false})");
        EXPECT_EQ(client.read_answer().body, R"({"hello":"world"})");
    }
    EXPECT_EQ(probe.disconnects_seen, 0);
    {
        RawClient client(served.port());
        client.send(request_text("GET", "/watch"));
        ASSERT_TRUE(eventually([&] { return probe.entered == 2; }));
        client.close();
    }
    EXPECT_TRUE(eventually([&] { return probe.disconnects_seen > 0; }));
}

TEST(HttpServer, FileAnswersStreamTheFile) {
    test_support::TempDir dir;
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
    test_support::write_file(dir / "0.png", bytes);
    Probe probe;
    auto app = make_app(probe, dir / "0.png");
    ServedApp served(app);
    auto answer = call(served.port(), "GET", "/file");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "image/png");
    EXPECT_EQ(answer.header("cache-control"), "private, max-age=86400");
    EXPECT_EQ(answer.header("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(answer.body == bytes);
    // A file that is gone fails like any other failure of the handler.
    std::filesystem::remove(dir / "0.png");
    EXPECT_EQ(call(served.port(), "GET", "/file").status, 500);
}

// A large JSON body is parsed, validated and read on a worker thread: the loop goes on serving
// other clients meanwhile. A small one stays on the loop.
TEST(HttpServer, LargeJsonBodiesAreReadOffTheLoop) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app);
    for (std::size_t size : {std::size_t{100}, std::size_t{300 * 1024}}) {
        std::string body = Json{{"mark", std::string(size, 'm')}}.dump();
        auto answer = call(served.port(), "POST", "/mark", {{"Content-Type", "application/json"}}, body);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.json()["read_on_loop"], size < 1000) << size;
    }
    // Failures come back from the worker as from the loop.
    std::string broken = "{\"mark\": \"" + std::string(300 * 1024, 'm');
    EXPECT_EQ(call(served.port(), "POST", "/mark", {{"Content-Type", "application/json"}}, broken).status, 422);
    std::string unread = "{\"mark\": 1, \"pad\": \"" + std::string(300 * 1024, 'm') + "\"}";
    EXPECT_EQ(call(served.port(), "POST", "/mark", {{"Content-Type", "application/json"}}, unread).status, 422);
}

// A large form is split and bound on a worker thread, like a large JSON body; its files reach
// the handler whole, and its refusals come back as from the loop. A small one stays on the loop.
TEST(HttpServer, LargeFormsAreSplitOffTheLoop) {
    Probe probe;
    auto app = make_app(probe);
    ServedApp served(app);
    auto part = [](const std::string& name, const std::string& bytes) {
        return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"f\"\r\n\r\n" + bytes + "\r\n";
    };
    const std::vector<std::pair<std::string, std::string>> type{{"Content-Type", "multipart/form-data; boundary=b"}};
    for (std::size_t size : {std::size_t{100}, std::size_t{3 * 1024 * 1024}}) {
        auto answer = call(served.port(), "POST", "/form", type,
                           part("a", std::string(size, 'f')) + part("b", "ff") + "--b--\r\n");
        ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.json()["read_on_loop"], size < 1000) << size;
        EXPECT_EQ(answer.json()["files"], Json::array({size, 2})) << size;
    }
    const std::string large(512 * 1024, 'f');
    auto unsplit = call(served.port(), "POST", "/form", type, part("a", large));
    EXPECT_EQ(unsplit.status, 400);
    EXPECT_EQ(unsplit.json()["detail"], "The multipart body is incomplete");
    auto refused = call(served.port(), "POST", "/form", type, part("a", large) + part("refuse", "") + "--b--\r\n");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["detail"], "Refused by its record");
}

// The bodies of requests refused for want of the key share one budget across the server: one
// that would take more than is left is refused from its head and its connection closed, while
// one that fits is read and refused by its route as usual; a body gives its share back when it
// is done, and when its client leaves it half-sent. Requests with the key are not counted.
TEST(HttpServer, BodiesWithoutTheKeyShareABoundedBudget) {
    Probe probe;
    auto app = make_app(probe);
    auto limits = test_support::quick_limits();
    limits.unadmitted_body_bytes = 3000;
    ServedApp served(app, limits);
    auto keyless = [](std::size_t length) {
        return request_text("POST", "/keyed", {{"Content-Length", std::to_string(length)}});
    };
    // True when a whole keyless body of `length` bytes is read and refused by the route; false
    // when it is refused from its head, its connection closed.
    auto fits = [&](std::size_t length) {
        RawClient client(served.port());
        client.send(keyless(length) + std::string(length, 'x'));
        auto answer = client.read_answer();
        EXPECT_EQ(answer.status, 401);
        if (answer.header("connection") == "close") return !client.wait_closed();
        EXPECT_EQ(answer.json()["detail"], "No key");
        return true;
    };
    // A body still on its way holds 2000 of the 3000 bytes.
    RawClient waiting(served.port());
    waiting.send(keyless(2000) + std::string(10, 'a'));
    EXPECT_TRUE(eventually([&] { return !fits(1001); }));
    // Bodies of no route and of routes open to all share the same budget; spent, they are
    // answered from the head alone.
    for (const auto& [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"POST", "/nowhere", 404}, {"PUT", "/hello", 405}, {"POST", "/sink", 503}}) {
        RawClient client(served.port());
        client.send(request_text(method, path, {{"Content-Length", "1001"}}) + std::string(1001, 'x'));
        EXPECT_EQ(client.read_answer().status, status) << path;
        EXPECT_TRUE(client.wait_closed()) << path;
    }
    EXPECT_EQ(call(served.port(), "POST", "/sink", {}, std::string(1000, 's')).status, 200);
    // 1000 bytes fit, again and again: each gives its share back when it is done.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(eventually([&] { return fits(1000); })) << i;
    // A chunked body may send up to its limit of 1 MiB: more than the budget holds.
    RawClient chunked(served.port());
    chunked.send(request_text("POST", "/keyed", {{"Transfer-Encoding", "chunked"}}));
    EXPECT_EQ(chunked.read_answer().status, 401);
    EXPECT_TRUE(chunked.wait_closed());
    // With the key, bodies are not counted.
    auto keyed = call(served.port(), "POST", "/keyed", {{"X-Key", "yes"}}, std::string(5000, 'k'));
    EXPECT_EQ(keyed.status, 200);
    EXPECT_EQ(keyed.body, R"({"size":5000})");
    // The waiting body ends; with its share back, 3000 bytes fit.
    waiting.send(std::string(1990, 'a'));
    EXPECT_EQ(waiting.read_answer().status, 401);
    EXPECT_TRUE(eventually([&] { return fits(3000); }));
    // A body whose client goes before its end gives its share back as well.
    RawClient abandoned(served.port());
    abandoned.send(keyless(3000) + std::string(10, 'a'));
    EXPECT_TRUE(eventually([&] { return !fits(1); }));
    abandoned.close();
    EXPECT_TRUE(eventually([&] { return fits(3000); }));
}
