// A model hub stand-in on 127.0.0.1: serves files by path with byte ranges, and misbehaves on
// request (ranges ignored, error statuses, short, long, cut or corrupt bodies, redirects, zstd
// bodies, stalls). Built on TestHttpServer, which records every request.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "test_http_server.hpp"

namespace test_support {

enum class ServeMode {
    normal,        // 200, or 206 for "Range: bytes=N-" (416 when N is past the end)
    ignore_range,  // 200 with the whole file, whatever the request asks
    status_416,
    status_500,
    status_503,
    short_body,    // the answer, less its last 1000 bytes, with a matching Content-Length
    long_body,     // the answer and 5000 bytes more, with a matching Content-Length
    cut_body,      // promises the whole answer, sends 60 % of it and closes
    corrupt_body,  // the answer with one byte changed
    redirect,      // 302 to the same file under "/cdn" (served normally)
    zstd,          // the answer zstd-compressed, "Content-Encoding: zstd"
    stall,         // promises the whole answer, sends half and goes quiet until the server stops
};

class FileServer {
public:
    FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Serves `content` at `path` (starting with "/").
    void add_file(const std::string& path, std::string content);
    // The modes of the next requests, one each, in order; then the default mode.
    void queue_modes(const std::vector<ServeMode>& modes);
    void set_default_mode(ServeMode mode);

    // "http://127.0.0.1:PORT/": a hub base address.
    std::string base_url() const { return server_.base_url() + "/"; }
    std::vector<HttpRequest> requests() const { return server_.requests(); }
    std::size_t request_count() const { return server_.request_count(); }
    TestHttpServer& server() { return server_; }

private:
    void handle(const HttpRequest& request, HttpConnection& connection);
    ServeMode next_mode();

    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::deque<ServeMode> queued_;
    ServeMode default_mode_ = ServeMode::normal;
    TestHttpServer server_;  // last: it stops before the state above goes
};

// zstd-compressed `bytes`.
std::string zstd_compress(const std::string& bytes);

// Deterministic content of `size` bytes that no shift or repetition hides.
std::string test_content(std::size_t size, unsigned seed = 1);

}  // namespace test_support
