#include "image_server/net/loopback_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "image_server/core/errors.hpp"

namespace image_server::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct LoopbackClient::Impl {
    async::Executor executor;
    std::string host;
    int port;
    tcp::endpoint endpoint;
    Seconds connect_timeout;
    Seconds io_timeout;
    // At most one kept connection: the engine is asked one thing at a time (a job's submission,
    // then its status polls or its cancel), so one is all that is ever reused, and every other
    // would stay open, one more descriptor per job, until the engine stops.
    std::unique_ptr<beast::tcp_stream> idle;
    bool closed = false;
};

namespace {

std::chrono::steady_clock::duration to_steady(Seconds s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

// A transport failure with the error that caused it.
class StepError : public TransferError {
public:
    StepError(const std::string& message, boost::system::error_code code)
        : TransferError(message), code_(code) {}
    // A kept-alive connection that the peer closed meanwhile fails like this on reuse; such a
    // request is sent again on a new connection.
    bool stale_connection() const {
        return code_ == bhttp::error::end_of_stream || code_ == asio::error::eof ||
               code_ == asio::error::connection_reset || code_ == asio::error::broken_pipe;
    }

private:
    boost::system::error_code code_;
};

// Runs one Beast/Asio step; its failure becomes TransferError (with what it was doing), a
// cancellation of the caller becomes async::Cancelled.
template <class T>
async::Task<T> step(async::Task<T> op, const char* doing) {
    try {
        co_return co_await async::cancellable(std::move(op));
    } catch (const boost::system::system_error& e) {
        if (e.code() == beast::error::timeout)
            throw StepError(std::string("Timed out ") + doing + " the engine", e.code());
        throw StepError(std::string("Failed ") + doing + " the engine: " + e.code().message(),
                        e.code());
    }
}

}  // namespace

LoopbackClient::LoopbackClient(async::Executor executor, std::string host, int port,
                               Seconds connect_timeout, Seconds io_timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->host = std::move(host);
    impl_->port = port;
    impl_->endpoint = tcp::endpoint(asio::ip::make_address(impl_->host),
                                    static_cast<unsigned short>(port));
    impl_->connect_timeout = connect_timeout;
    impl_->io_timeout = io_timeout;
}

LoopbackClient::~LoopbackClient() = default;

bool LoopbackClient::closed() const { return impl_->closed; }

async::Task<LoopbackResponse> LoopbackClient::get(std::string target) {
    return request(false, std::move(target), {});
}

async::Task<LoopbackResponse> LoopbackClient::post(std::string target, std::string json_body) {
    return request(true, std::move(target), std::move(json_body));
}

async::Task<LoopbackResponse> LoopbackClient::request(bool post, std::string target,
                                                      std::string body) {
    for (int attempt = 0;; ++attempt) {
        if (impl_->closed) throw TransferError("The connection to the engine is closed");
        std::unique_ptr<beast::tcp_stream> stream;
        bool reused = false;
        // A POST (a job submission) always goes on a new connection: sent again after a kept
        // connection failed, it could submit the same job twice.
        if (!post && impl_->idle) {
            stream = std::move(impl_->idle);
            reused = true;
        } else {
            stream = std::make_unique<beast::tcp_stream>(impl_->executor);
            stream->expires_after(to_steady(impl_->connect_timeout));
            auto connecting = stream->async_connect(impl_->endpoint, asio::use_awaitable);
            co_await step(std::move(connecting), "connecting to");
            stream->socket().set_option(tcp::no_delay(true));
        }

        bhttp::request<bhttp::string_body> req{post ? bhttp::verb::post : bhttp::verb::get,
                                               target, 11};
        req.set(bhttp::field::host, impl_->host + ":" + std::to_string(impl_->port));
        req.keep_alive(true);
        if (post) {
            if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
            req.body() = body;
            req.prepare_payload();
        }

        bhttp::response<bhttp::string_body> res;
        try {
            stream->expires_after(to_steady(impl_->io_timeout));
            auto writing = bhttp::async_write(*stream, req, asio::use_awaitable);
            co_await step(std::move(writing), "writing to");
            beast::flat_buffer buffer;
            stream->expires_after(to_steady(impl_->io_timeout));
            auto reading = bhttp::async_read(*stream, buffer, res, asio::use_awaitable);
            co_await step(std::move(reading), "reading from");
        } catch (const StepError& e) {
            if (reused && attempt == 0 && e.stale_connection()) continue;
            throw;
        }
        stream->expires_never();
        // The connection used last is kept (the engine closes the ones that idled too long); the
        // one it replaces is closed as its stream goes.
        if (res.keep_alive() && !impl_->closed) impl_->idle = std::move(stream);
        co_return LoopbackResponse{static_cast<int>(res.result_int()), std::move(res.body())};
    }
}

async::Task<void> LoopbackClient::close() {
    impl_->closed = true;
    if (impl_->idle) {
        boost::system::error_code ec;
        impl_->idle->socket().shutdown(tcp::socket::shutdown_both, ec);
        impl_->idle->socket().close(ec);
        impl_->idle.reset();
    }
    co_return;
}

}  // namespace image_server::net
