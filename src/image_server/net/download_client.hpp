// A blocking HTTP client for downloads (model files, engine builds): streamed bodies, byte
// ranges through request headers, redirects, verified TLS, separate connect and read time-outs,
// and zstd or gzip encoded bodies decoded on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_server/core/timings.hpp"

namespace image_server::net {

struct ClientOptions {
    // Schemes that the first address and every redirect may use.
    std::vector<std::string> allowed_schemes{"https"};
    // Limit of each connection set-up (TCP and TLS).
    Seconds connect_timeout{30};
    // Longest wait for the next bytes of the answer once the request is under way.
    Seconds read_timeout{120};
    // The size of the pieces handed to `on_chunk`.
    std::size_t chunk_size = 1048576;
};

struct ResponseHead {
    int status = 0;
    std::string url;                             // the final address, after redirects
    std::map<std::string, std::string> headers;  // names in lower case
    std::optional<std::uint64_t> content_length;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The receiver of a streamed body: gets each piece in a buffer of the client's and returns false
// to stop reading. It may keep the buffer (the piece then travels on without a copy) by swapping
// another string into its place, of any content; the client fills that one next.
using ChunkSink = std::function<bool(std::string& piece)>;

// Streams a GET of `url`. `on_head` is called once with the final answer's head, before any of
// its body; `on_chunk` gets the decoded body in pieces of exactly `chunk_size` bytes (the last
// one shorter). An exception thrown by either callback comes out unchanged. Transport failures
// (connect, a read time-out, a protocol error, a redirect to a scheme that is not allowed) throw
// TransferError. Error statuses are not failures here: see `raise_for_status`. Ctrl+C in a command
// (see platform/interrupt.hpp) ends the transfer at once, whatever it waits for, with
// platform::Interrupted.
void stream_get(const std::string& url, const HeaderList& headers,
                const std::function<void(const ResponseHead&)>& on_head, const ChunkSink& on_chunk,
                const ClientOptions& options = {});

// HttpStatusError when the status lies outside 200 to 299.
void raise_for_status(const ResponseHead& head);

}  // namespace image_server::net
