/*
 * Serves registered files over a local test HTTP server and, for each request, picks a ServeMode
 * that decides whether to answer properly or to misbehave. Every request reaches handle(), which
 * drops a "/cdn" prefix, looks the path up in files_ under mutex_, then takes the next queued mode
 * or the default unless the request came via "/cdn". Status-only modes answer at once; the others
 * first work out the normal 200 or 206 slice from an open-ended Range header and then alter,
 * compress, cut or stall that body. add_file, queue_modes and set_default_mode can run on the test
 * thread while handle runs on the server's, so they all share mutex_.
 */
#include "file_server_fixture.hpp"

#include <zstd.h>

#include <chrono>
#include <stdexcept>

namespace test_support {

std::string zstd_compress(const std::string& bytes) {
    // ZSTD_compressBound is the worst-case compressed size, so the output cannot overrun this
    // buffer; it is shrunk to the real size afterwards.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    // The last argument is the zstd compression level; n is either the compressed size or an error
    // code, which is checked next.
    std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string test_content(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // Xorshift32 state seeded from `seed`, so the same size and seed give the same bytes on every
    // run.
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each state is kept, one byte per step.
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// The server's handler forwards each request to handle() on this object; server_ is declared last,
// so it is built after the state that handle() reads.
FileServer::FileServer()
    : server_([this](const HttpRequest& request, HttpConnection& connection) {
          handle(request, connection);
      }) {}

void FileServer::add_file(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    // A second add_file for the same path replaces the earlier content.
    files_[path] = std::move(content);
}

void FileServer::queue_modes(const std::vector<ServeMode>& modes) {
    std::lock_guard lock(mutex_);
    // Appends after any modes still queued rather than replacing them.
    queued_.insert(queued_.end(), modes.begin(), modes.end());
}

void FileServer::set_default_mode(ServeMode mode) {
    std::lock_guard lock(mutex_);
    default_mode_ = mode;
}

// Each call uses up one queued mode; handle calls it only for a found file not reached via /cdn,
// so 404s and redirect targets use none.
ServeMode FileServer::next_mode() {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) return default_mode_;
    ServeMode mode = queued_.front();
    queued_.pop_front();
    return mode;
}

void FileServer::handle(const HttpRequest& request, HttpConnection& connection) {
    std::string path = request.target;
    // The redirect's destination starts with "/cdn/"; substr(4) drops "/cdn" and keeps the slash,
    // so "/cdn/a/b" looks up "/a/b".
    const bool via_cdn = path.rfind("/cdn/", 0) == 0;
    if (via_cdn) path = path.substr(4);
    std::string content;
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) {
            connection.respond(404, "not found", "text/plain");
            return;
        }
        // Copied under the lock so the answer is built without holding mutex_, while add_file may
        // replace the entry.
        content = it->second;
    }
    // Requests via /cdn are served normally and take no queued mode, so a redirect ends on a
    // normal answer.
    const ServeMode mode = via_cdn ? ServeMode::normal : next_mode();
    const std::string octets = "application/octet-stream";

    switch (mode) {
        case ServeMode::status_416:
            connection.respond(416, "", "text/plain",
                               {{"Content-Range", "bytes */" + std::to_string(content.size())}});
            return;
        case ServeMode::status_500:
            connection.respond(500, "internal error", "text/plain");
            return;
        case ServeMode::status_503:
            connection.respond(503, "unavailable", "text/plain");
            return;
        case ServeMode::redirect:
            // Location is built from the original target, so "/a" redirects to "/cdn/a", which the
            // /cdn branch above maps back to "/a".
            connection.respond(302, "", "text/plain", {{"Location", "/cdn" + request.target}});
            return;
        case ServeMode::ignore_range:
            connection.respond(200, content, octets);
            return;
        default:
            break;
    }

    // The slice the request asks for.
    int status = 200;
    std::size_t from = 0;
    HeaderList extra;
    const std::string range = request.header("range");
    // Only the open-ended form "bytes=N-" is honoured; any other Range value gets the full 200
    // answer.
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-') {
        // Drops the six-character "bytes=" and the trailing '-': for "bytes=100-" (size 10),
        // substr(6, 3) gives "100".
        from = std::stoull(range.substr(6, range.size() - 7));
        // With a 1000-byte file, "bytes=1000-" is refused, while "bytes=999-" gives one byte as
        // "bytes 999-999/1000".
        if (from >= content.size()) {
            connection.respond(416, "", "text/plain",
                               {{"Content-Range", "bytes */" + std::to_string(content.size())}});
            return;
        }
        status = 206;
        extra.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(content.size() - 1) + "/" +
                                                std::to_string(content.size()));
    }
    // from stays 0 without a range, so body is then the whole file.
    std::string body = content.substr(from);

    switch (mode) {
        case ServeMode::short_body:
            // Bodies of 1000 bytes or fewer become empty instead of wrapping the unsigned size.
            body.resize(body.size() > 1000 ? body.size() - 1000 : 0);
            break;
        case ServeMode::long_body:
            // Fixed seed, so the surplus is the same bytes on every run.
            body += test_content(5000, 99);
            break;
        case ServeMode::corrupt_body:
            // XOR with a nonzero value changes the middle byte: index 5 of a 10-byte body.
            if (!body.empty())
                body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5a);
            break;
        case ServeMode::zstd:
            // Compresses only when the client lists zstd; otherwise the body goes out as in normal
            // mode.
            if (request.header("accept-encoding").find("zstd") != std::string::npos) {
                body = zstd_compress(body);
                extra.emplace_back("Content-Encoding", "zstd");
            }
            break;
        case ServeMode::cut_body: {
            // Content-Length announces the whole slice but only 60 percent is written before
            // closing: 600 of 1000 bytes, 599 of 999.
            HeaderList head{{"Content-Type", octets},
                            {"Content-Length", std::to_string(body.size())}};
            head.insert(head.end(), extra.begin(), extra.end());
            connection.send_head(status, head);
            connection.send(std::string_view(body).substr(0, body.size() * 6 / 10));
            connection.close_after();
            return;
        }
        case ServeMode::stall: {
            HeaderList head{{"Content-Type", octets},
                            {"Content-Length", std::to_string(body.size())}};
            head.insert(head.end(), extra.begin(), extra.end());
            connection.send_head(status, head);
            // Half is sent, 500 of a 1000-byte slice, under a Content-Length for all of it, so a
            // reader waits for bytes that do not come.
            connection.send(std::string_view(body).substr(0, body.size() / 2));
            connection.stall(std::chrono::seconds(60));
            connection.close_after();
            return;
        }
        default:
            break;
    }
    // Normal mode and the modes that only changed body or extra end here with one complete answer,
    // carrying any Content-Range and Content-Encoding gathered above.
    connection.respond(status, body, octets, extra);
}

}  // namespace test_support
