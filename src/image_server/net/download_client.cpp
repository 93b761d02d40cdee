#include "image_server/net/download_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "image_server/core/errors.hpp"
#include "image_server/core/version.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/util/text.hpp"

namespace image_server::net {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's own receive buffer is 16 KiB: one system call and one write callback per 16 KiB
// leaves a multi-gigabyte model download far behind curl's own pace on a fast link.
constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Keeps an easy handle in a multi handle for one transfer; libcurl wants it removed before
// either handle is cleaned up.
class Attached {
public:
    Attached(CURLM* multi, CURL* curl) : multi_(multi), curl_(curl) {
        if (curl_multi_add_handle(multi_, curl_) != CURLM_OK)
            throw TransferError("Cannot start an HTTP transfer");
    }
    ~Attached() { curl_multi_remove_handle(multi_, curl_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    CURLM* multi_;
    CURL* curl_;
};

// The state of one transfer, shared with libcurl's callbacks. Exceptions never cross libcurl's
// C frames: a callback that fails keeps the exception here, makes libcurl abort, and the
// exception is thrown again once curl_easy_perform has returned.
struct Transfer {
    CURL* curl = nullptr;
    const ClientOptions* options = nullptr;
    const std::function<void(const ResponseHead&)>* on_head = nullptr;
    const ChunkSink* on_chunk = nullptr;

    std::map<std::string, std::string> headers;  // of the answer being received
    bool head_delivered = false;
    std::string pending;  // decoded body not yet handed out, always less than one chunk
    std::exception_ptr failure;
    bool stopped = false;      // on_chunk asked to stop
    bool interrupted = false;  // Ctrl+C in a command

    // Read time-out: measured from the moment a connection stands, reset by every byte.
    bool connected = false;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_received = -1;
    bool timed_out = false;

    ResponseHead head() const {
        ResponseHead h;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        h.status = static_cast<int>(status);
        char* url = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
        if (url) h.url = url;
        h.headers = headers;
        auto it = headers.find("content-length");
        long long length = 0;
        if (it != headers.end() && util::parse_int(it->second, length) && length >= 0)
            h.content_length = static_cast<std::uint64_t>(length);
        return h;
    }

    void deliver_head() {
        if (head_delivered) return;
        head_delivered = true;
        if (*on_head) (*on_head)(head());
    }

    // Gathers `data` into `pending` and hands out every chunk it completes. libcurl's pieces
    // (at most RECEIVE_BUFFER_BYTES) are smaller than a download's chunk, so this one copy is
    // all a byte costs here: the receiver may keep the filled buffer and leave a spare one.
    // False when on_chunk asked to stop.
    bool deliver(std::string_view data) {
        const std::size_t size = options->chunk_size == 0 ? 1 : options->chunk_size;
        while (!data.empty()) {
            if (pending.capacity() < size) pending.reserve(size);
            const std::size_t take = std::min(size - pending.size(), data.size());
            pending.append(data.data(), take);
            data.remove_prefix(take);
            if (pending.size() < size) break;
            const bool go_on = (*on_chunk)(pending);
            pending.clear();
            if (!go_on) return false;
        }
        return true;
    }
};

size_t on_header_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        t->last_activity = Clock::now();
        std::string_view line = util::trim_right(std::string_view(data, length));
        if (util::starts_with(line, "HTTP/")) {
            t->headers.clear();  // a new answer (after a redirect or an interim answer)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string name = util::to_lower(util::trim(line.substr(0, colon)));
            std::string value(util::trim(line.substr(colon + 1)));
            auto [it, added] = t->headers.emplace(name, value);
            if (!added) it->second += ", " + value;
        }
        return length;
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        t->last_activity = Clock::now();
        t->deliver_head();
        if (!t->deliver(std::string_view(data, length))) {
            t->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    } catch (...) {
        t->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called by libcurl before it sends a request on a connection that stands.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Watchdog of the read time-out and of Ctrl+C; libcurl calls it often while a transfer runs, at
// least about once per second when nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    if (platform::interrupted()) {
        t->interrupted = true;
        return 1;
    }
    const auto now = Clock::now();
    if (received + sent != t->last_received) {
        t->last_received = received + sent;
        t->last_activity = now;
    }
    if (t->connected && now - t->last_activity > t->options->read_timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

std::string describe(CURLcode code, const char* detail) {
    std::string text = (detail && *detail) ? detail : curl_easy_strerror(code);
    return text;
}

// Runs the transfer of `curl` to its end and gives its result, as curl_easy_perform does, but
// its waits for the network also watch for Ctrl+C: a command's download that receives nothing
// (a server that accepted and went quiet) ends at once rather than at the read time-out. Sets
// `t.interrupted` and returns early then.
CURLcode perform(CURL* curl, Transfer& t) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) throw TransferError("Cannot start an HTTP transfer");
    Attached attached(multi.get(), curl);
    curl_waitfd interrupt{platform::interrupt_descriptor(), CURL_WAIT_POLLIN, 0};
    while (true) {
        int running = 0;
        CURLMcode status = curl_multi_perform(multi.get(), &running);
        if (status == CURLM_OK && running == 0) break;
        if (status == CURLM_OK) status = curl_multi_poll(multi.get(), &interrupt, 1, 1000, nullptr);
        if (status != CURLM_OK)
            throw TransferError(std::string("HTTP transfer failed: ") +
                                curl_multi_strerror(status));
        if (platform::interrupted()) {
            t.interrupted = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            return message->data.result;
    return CURLE_OK;
}

using HeaderSlist = std::unique_ptr<curl_slist, ListDeleter>;

// The request headers as libcurl takes them, "Name: value" each.
HeaderSlist header_lines(const HeaderList& headers) {
    HeaderSlist list;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw TransferError("Cannot build the request headers");
        (void)list.release();
        list.reset(next);
    }
    return list;
}

// Sets up a GET of `url` that reports to `t`: the allowed schemes (on redirects too), TLS
// checks, compressed bodies, the connect time-out, and the callbacks. `header_list` and
// `error_text` must outlive the transfer; libcurl copies the text options.
void configure(CURL* c, const std::string& url, curl_slist* header_list, char* error_text,
               const ClientOptions& options, Transfer& t) {
    const std::string schemes = util::join(options.allowed_schemes, ",");
    const std::string agent = std::string("image-server/") + __version__;
    const auto connect_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout).count());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "zstd, gzip, deflate");
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms < 1 ? 1L : connect_ms);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_data);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

// Throws what ended a transfer that neither a callback's failure nor the caller stopped: the
// read time-out, a refused address or libcurl's own error. Returns for one that ran to its end.
void raise_for_transfer(CURL* c, CURLcode code, const Transfer& t, const std::string& url,
                        const char* error_text, const ClientOptions& options) {
    if (t.timed_out)
        throw TransferError("Read timed out: no data from " + url + " for " +
                        util::number_text(options.read_timeout.count()) + " s");
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        char* last = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last);
        char* next = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
        std::string refused = next ? next : (last ? last : url);
        throw TransferError("Refused address '" + refused + "': only " +
                        util::join(options.allowed_schemes, ", ") + " addresses are allowed");
    }
    if (code != CURLE_OK) throw TransferError(describe(code, error_text));
}

}  // namespace

void stream_get(const std::string& url, const HeaderList& headers,
                const std::function<void(const ResponseHead&)>& on_head,
                const ChunkSink& on_chunk,
                const ClientOptions& options) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw TransferError("Cannot start an HTTP transfer");

    Transfer t;
    t.curl = curl.get();
    t.options = &options;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    const HeaderSlist header_list = header_lines(headers);
    char error_text[CURL_ERROR_SIZE] = {0};
    configure(curl.get(), url, header_list.get(), error_text, options, t);

    const CURLcode code = perform(curl.get(), t);
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.interrupted) throw platform::Interrupted{};
    if (t.stopped) return;
    raise_for_transfer(curl.get(), code, t, url, error_text, options);

    // Out of libcurl's frames from here on: callbacks may throw straight to the caller.
    t.deliver_head();
    if (!t.pending.empty()) on_chunk(t.pending);
}

void raise_for_status(const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) throw HttpStatusError(head.status, head.url);
}

}  // namespace image_server::net
