// An asynchronous HTTP/1.1 client for one program on the loopback interface (the engine
// program's own API). Plain HTTP, TCP_NODELAY, a connect time-out and a time-out for each other
// phase (writing the request, reading the answer). One kept-alive connection is kept, the one used
// last; GETs reuse it and are sent once more on a new connection when it turns out closed by the
// peer; a POST always opens a new connection, so it is never delivered twice.
//
// Transport failures (refused, reset, a time-out, a malformed answer, a closed client) raise
// image_server::TransferError; a cancellation of the calling coroutine comes out as
// async::Cancelled. Answers of any status are returned, not raised.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image_server/async/task.hpp"
#include "image_server/core/timings.hpp"

namespace image_server::net {

struct LoopbackResponse {
    int status = 0;
    std::string body;
};

class LoopbackClient {
public:
    LoopbackClient(async::Executor executor, std::string host, int port, Seconds connect_timeout,
                   Seconds io_timeout);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    async::Task<LoopbackResponse> get(std::string target);
    // POST with a JSON body; an empty body is sent as an empty request body.
    async::Task<LoopbackResponse> post(std::string target, std::string json_body = {});
    // Closes the kept connections; later requests fail with TransferError.
    async::Task<void> close();
    bool closed() const;

private:
    async::Task<LoopbackResponse> request(bool post, std::string target, std::string body);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace image_server::net
