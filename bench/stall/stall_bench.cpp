// How long the slowest answer to GET /healthz takes while the server takes heavy or hostile work:
// one client polls every 5 ms over one keep-alive connection while, one case after another,
//
//   idle       nothing else, for 2 s (the median of this case is the floor)
//   edit       POST /v1/images/edits with the key: one flat 9000x9000 PNG (81 million pixels)
//   uploads    16 clients without a key, each sending a 129 MiB form to POST /v1/images/edits
//   json       one client without a key: a 100 MiB JSON body to POST /v1/jobs (an array of
//              zeros, the costliest JSON to parse per byte)
//   json+key   the same size with the key: one base64 "image" of 100 MiB in a JSON job body
//   shapes     with the key, JSON job bodies of the largest size the key admits (POST /v1/jobs's
//              limit) made of the values that cost most to hold: lists of empty lists at the
//              top, empty objects in "images", lists nested to the end in an undeclared member
//   crowd      1,500 clients without a key at once, each sending a JSON job body of just under
//              1 MiB (the most a request without the key may send)
//   long ...   with the key, a JSON job body of that size with all of it one text in a declared
//              field (a value a message repeats, or a check reads); blank and zero paddings of
//              values that are valid after all; and the other routes with the longest values
//              they admit (bodies under 1 MiB, path parameters within the head)
//   4 ...      with the key, a job body of four image texts of 33.5 MiB that fail: not base64,
//              or base64 of just under 25 MiB of zeros; then ten such bodies in a row
//   slow       200 connections that each send a request head one byte every 2 s, for 20 s
//              (one the server ends is opened again), and a probe on a new connection every
//              100 ms
//   form       with the key, edit forms near the edit route's limit that the server must split:
//              four image parts of 25 MiB, five of them (one more than an edit takes), and one
//              part of 126 MiB made of lines that begin like the boundary
//
// and the server's peak resident memory in each case: its VmHWM, reset through clear_refs when
// the case begins (the highest VmRSS sampled every 5 ms when it cannot be reset), beside its
// VmRSS when the case began. After the JSON cases and the crowd, the server is left idle for
// 10 s and its VmRSS then is shown too: the memory these loads took must have gone back.
// Every load is bounded in size and time, and goes to 127.0.0.1 only.
//
// Last, two cases of large edits measure the memory the server gives back (run_memory_cases).
//
//   stall-bench PORT API_KEY SERVER_PID [NAME...]
// With names, only the cases whose names begin with one of them run (after the idle case).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;
// The largest body POST /v1/jobs takes with the key: four images of 25 MiB in base64 and room
// besides (IMAGE_BODY_LIMIT in src/image_server/api/request_rules.hpp).
constexpr std::size_t KEYED_JOB_BYTES = 4 * (4 * ((26214400 + 2) / 3) + 256) + MiB;

int g_port = 0;
std::string g_key;
int g_pid = 0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// A connected socket to the server, or -1.
int connect_server() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(g_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends every byte before `deadline`; false when the peer closed or the time ran out.
bool send_all(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(int fd, const std::string& bytes, Clock::time_point deadline) {
    return send_all(fd, bytes.data(), bytes.size(), deadline);
}

struct Answer {
    int status = 0;  // 0: no whole answer (closed, reset or out of time)
    bool keep_alive = true;
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one answer with a Content-Length body (or none) before `deadline`.
Answer read_answer(int fd, Clock::time_point deadline) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    Answer answer;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::string head = lower(data.substr(0, head_end + 2));
                if (head.size() < 12 || head.compare(0, 5, "http/") != 0) return {};
                answer.status = std::atoi(head.c_str() + 9);
                answer.keep_alive = head.find("\r\nconnection: close\r\n") == std::string::npos;
                std::size_t length = 0;
                auto at = head.find("\r\ncontent-length:");
                if (at != std::string::npos) length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
                need = head_end + 4 + length;
            }
        }
        if (head_end != std::string::npos && data.size() >= need) return answer;
        if (Clock::now() >= deadline) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return {};
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// One request on a new connection: the head (and the first part of the body) as given, then
// `filler` repeated up to `body_size` bytes of body in all, then the answer. A server that answers
// early and closes ends the sending; its answer is still read.
std::string exchange(const std::string& head, const std::string& body_start, std::size_t body_size,
                     const std::string& filler, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int fd = connect_server();
    if (fd < 0) return "refused";
    bool sent = send_all(fd, head, deadline) && send_all(fd, body_start, deadline);
    std::size_t left = body_size - body_start.size();
    while (sent && left > 0) {
        std::size_t n = std::min(left, filler.size());
        sent = send_all(fd, filler.data(), n, deadline);
        left -= n;
    }
    Answer answer = read_answer(fd, deadline);
    ::close(fd);
    std::string text = answer.status ? std::to_string(answer.status) : std::string("no answer");
    if (!sent) text += " (cut after " + std::to_string((body_size - left) / MiB) + " MiB)";
    return text;
}

std::string request_head(const std::string& target, const std::string& content_type,
                         std::size_t length, bool with_key) {
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (with_key) head += "Authorization: Bearer " + g_key + "\r\n";
    head += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(length) +
            "\r\n\r\n";
    return head;
}

// Texts of several clients' results, counted: "16x 401".
std::string tally(const std::vector<std::string>& results) {
    std::map<std::string, int> counts;
    for (const auto& r : results) ++counts[r];
    std::string out;
    for (const auto& [text, count] : counts)
        out += (out.empty() ? "" : ", ") + std::to_string(count) + "x " + text;
    return out;
}

// ---- the server's memory

std::optional<long> status_kb(const char* field) {
    std::ifstream in("/proc/" + std::to_string(g_pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    return std::nullopt;
}

bool reset_peak() {
    std::ofstream out("/proc/" + std::to_string(g_pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Samples the server's VmRSS every 5 ms while it lives; keeps the highest.
class RssSampler {
public:
    RssSampler()
        : thread_([this] {
              while (!stop_) {
                  if (auto kb = status_kb("VmRSS")) peak_kb_ = std::max(peak_kb_.load(), *kb);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    long peak_kb() const { return peak_kb_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_kb_{0};
    std::thread thread_;
};

// ---- the poller

class Poller {
public:
    Poller() : thread_([this] { run(); }) {}
    ~Poller() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<double>& times() const { return times_; }
    int failures() const { return failures_; }

private:
    void run() {
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int fd = -1;
        while (!stop_) {
            auto begun = Clock::now();
            // A stalled answer is what is measured: it is waited for up to 5 minutes.
            auto deadline = begun + 300s;
            if (fd < 0) fd = connect_server();
            Answer answer;
            if (fd >= 0 && send_all(fd, request, deadline)) answer = read_answer(fd, deadline);
            times_.push_back(ms_since(begun));
            if (answer.status != 200) ++failures_;
            if ((answer.status == 0 || !answer.keep_alive) && fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::vector<double> times_;
    int failures_ = 0;
    std::thread thread_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- the cases

struct Case {
    std::string name;
    bool unauthenticated;
    std::function<std::string()> load;
    bool settle = false;  // then idle for 10 s, for the memory after
    long peak_rise_goal_mb = 0;  // when set: the peak stays under the case's start plus this
};

std::string idle() {
    std::this_thread::sleep_for(2s);
    return "-";
}

std::string flat_png(int side) {
    vips::VImage flat = (vips::VImage::black(side, side, vips::VImage::option()->set("bands", 3)) + 180)
                            .cast(VIPS_FORMAT_UCHAR)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    size_t size = 0;
    flat.write_to_buffer(".png", &buffer, &size, vips::VImage::option()->set("compression", 9));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

std::string form_field(const std::string& boundary, const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

std::string edit_with(const std::string& png) {
    const std::string boundary = "stall-bench-boundary";
    std::string body = form_field(boundary, "prompt", "stall bench edit") +
                       form_field(boundary, "size", "256x256") + form_field(boundary, "steps", "1") +
                       form_field(boundary, "response_format", "url") + "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"flat.png\"\r\n"
                       "Content-Type: image/png\r\n\r\n" +
                       png + "\r\n--" + boundary + "--\r\n";
    std::string head = request_head("/v1/images/edits", "multipart/form-data; boundary=" + boundary,
                                    body.size(), true);
    return exchange(head, body, body.size(), "", 300s);
}

std::string uploads() {
    constexpr int CLIENTS = 16;
    constexpr std::size_t SIZE = 129 * MiB;
    const std::string boundary = "stall-bench-boundary";
    const std::string start = "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"big.png\"\r\n"
                              "Content-Type: image/png\r\n\r\n";
    const std::string filler(MiB, '\0');
    std::vector<std::string> results(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&, i] {
            std::string head = request_head("/v1/images/edits",
                                            "multipart/form-data; boundary=" + boundary, SIZE, false);
            results[static_cast<std::size_t>(i)] = exchange(head, start, SIZE, filler, 120s);
        });
    for (auto& c : clients) c.join();
    return tally(results);
}

// A JSON body of exactly `size` bytes: `before`, then `unit` repeated, then `after`; spaces after
// `before` make up what the units leave over.
std::string json_body(std::size_t size, const std::string& before, const std::string& unit,
                      const std::string& after) {
    std::size_t fill = size - before.size() - after.size();
    std::string body = before + std::string(fill % unit.size(), ' ');
    body.reserve(size);
    for (std::size_t i = 0; i < fill / unit.size(); ++i) body += unit;
    return body + after;
}

std::string json_job(const std::string& body, bool with_key) {
    return exchange(request_head("/v1/jobs", "application/json", body.size(), with_key), body,
                    body.size(), "", 240s);
}

// A JSON job body of exactly `size` bytes whose member "junk" holds lists nested to its end.
std::string nested_job(std::size_t size) {
    const std::string before = R"({"prompt":"stall bench","junk":)";
    const std::size_t depth = (size - before.size() - 1) / 2;
    std::string body = before + std::string(size - before.size() - 1 - 2 * depth, ' ');
    body.reserve(size);
    body.append(depth, '[');
    body.append(depth, ']');
    return body + "}";
}

// 1,500 clients without a key at once, each sending a JSON job body of just under 1 MiB, driven
// by a few threads that each keep their share of the connections going (a thread per client
// would load the machine more than the server). Each sends all but the last byte, and only 3 s
// after every client has (or has been answered) do they send their last bytes: the server has
// all the bodies before it at once.
std::string keyless_crowd() {
    constexpr std::size_t CLIENTS = 1500;
    constexpr std::size_t THREADS = 6;
    constexpr std::size_t SIZE = MiB - 1024;
    const std::string request =
        request_head("/v1/jobs", "application/json", SIZE, false) + std::string(SIZE, '0');
    std::vector<std::string> results(CLIENTS, "no answer");
    std::atomic<std::size_t> held{0};  // clients that have sent all but their last byte, or ended
    std::atomic<Clock::rep> all_held_at{0};  // since the clock's epoch; 0: not yet
    const auto release_by = Clock::now() + 60s;
    struct Client {
        std::size_t index;
        int fd;
        std::size_t sent = 0;
        bool sending = true;
        bool holding = false;
        std::string received;
    };
    auto drive = [&](std::size_t first) {
        std::vector<Client> clients;
        for (std::size_t i = first; i < CLIENTS; i += THREADS) {
            int fd = connect_server();
            if (fd < 0) {
                results[i] = "refused";
                ++held;
            } else {
                clients.push_back({i, fd});
            }
        }
        const auto deadline = Clock::now() + 120s;
        auto hold = [&](Client& c) {
            if (!c.holding) ++held;
            c.holding = true;
        };
        auto finish = [&](Client& c) {
            hold(c);
            const bool answered = c.received.size() >= 12 && c.received.find("\r\n\r\n") != std::string::npos;
            std::string text = answered ? c.received.substr(9, 3) : std::string("no answer");
            if (c.sent < request.size()) text += " (cut after " + std::to_string(c.sent / MiB) + " MiB)";
            results[c.index] = text;
            ::close(c.fd);
            c.fd = -1;
        };
        while (Clock::now() < deadline) {
            Clock::rep none = 0;
            if (held == CLIENTS) all_held_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            const Clock::time_point since{Clock::duration(all_held_at.load())};
            const bool released = (all_held_at != 0 && Clock::now() - since >= 3s) || Clock::now() >= release_by;
            const std::size_t upto = released ? request.size() : request.size() - 1;
            std::vector<pollfd> polled;
            std::vector<Client*> owners;
            for (Client& c : clients) {
                if (c.fd < 0) continue;
                const bool more = c.sending && c.sent < upto;
                polled.push_back({c.fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
                owners.push_back(&c);
            }
            if (polled.empty()) break;
            if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
            for (std::size_t k = 0; k < polled.size(); ++k) {
                Client& c = *owners[k];
                if (c.sending && c.sent < upto && (polled[k].revents & POLLOUT)) {
                    ssize_t n = ::send(c.fd, request.data() + c.sent, upto - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) c.sent += static_cast<std::size_t>(n);
                    else if (errno != EAGAIN && errno != EINTR) c.sending = false;
                    if (c.sent == request.size() - 1) hold(c);
                    if (c.sent == request.size()) c.sending = false;
                }
                if (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[4096];
                    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) c.received.append(buffer, static_cast<std::size_t>(n));
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                        c.received.find("\r\n\r\n") != std::string::npos)
                        finish(c);
                }
            }
        }
        for (Client& c : clients)
            if (c.fd >= 0) finish(c);
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) threads.emplace_back(drive, t);
    for (auto& t : threads) t.join();
    return tally(results);
}

// One /healthz on a new connection every 100 ms until `stop`, tallied by answer: what a client
// that is not already connected meets (a refusal once the connection cap is full).
std::string fresh_probes(const std::atomic<bool>& stop) {
    std::vector<std::string> results;
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    while (!stop) {
        const auto deadline = Clock::now() + 2s;
        int fd = connect_server();
        Answer answer;
        if (fd >= 0 && send_all(fd, request, deadline)) answer = read_answer(fd, deadline);
        if (fd >= 0) ::close(fd);
        results.push_back(answer.status ? std::to_string(answer.status) : "no answer");
        std::this_thread::sleep_for(100ms);
    }
    return tally(results);
}

// 200 connections, each sending a request head one byte every 2 s, for 20 s (twice the time a
// head may take); one that the server ends is opened again at once, so 200 stay open.
std::string slow_heads() {
    constexpr std::size_t CONNECTIONS = 200;
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 'a');
    std::vector<int> fds(CONNECTIONS, -1);
    std::vector<std::size_t> sent(CONNECTIONS, 0);
    std::vector<std::string> ended;  // how the server ended each connection it ended
    int refused = 0;
    std::atomic<bool> stop{false};
    std::string probes;
    std::thread prober([&] { probes = fresh_probes(stop); });
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
        for (std::size_t i = 0; i < CONNECTIONS; ++i) {
            if (fds[i] >= 0) {
                // Anything the server says (a refusal, a time-out), or its close, ends this one.
                pollfd p{fds[i], POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    char said[64] = {};
                    ssize_t n = ::recv(fds[i], said, sizeof said - 1, MSG_DONTWAIT);
                    ended.push_back(n >= 12 ? "answered " + std::string(said + 9, 3) : "closed");
                    ::close(fds[i]);
                    fds[i] = -1;
                }
            }
            if (fds[i] < 0) {
                fds[i] = connect_server();
                sent[i] = 0;
                if (fds[i] < 0) {
                    ++refused;
                    continue;
                }
            }
            ::send(fds[i], &head[sent[i]++ % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(2s, end - Clock::now()));
    }
    stop = true;
    prober.join();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    std::string out = "new-connection probes: " + probes;
    if (!ended.empty()) out += "; slow ones ended by the server: " + tally(ended);
    if (refused) out += "; " + std::to_string(refused) + " connects refused";
    return out;
}

// ---- keyed edit forms

// The largest reference image an edit takes (MAX_UPLOAD_BYTES in
// src/image_server/api/request_rules.hpp).
constexpr std::size_t UPLOAD_BYTES = 26214400;

// A keyed POST /v1/images/edits of a prompt and `count` image parts holding `bytes` each; its
// answer. The body is made here, so that only one of these forms is held at a time.
std::string keyed_form(std::size_t count, const std::string& bytes) {
    const std::string boundary = "stall-bench-boundary";
    std::string body = form_field(boundary, "prompt", "stall bench form");
    const std::string image_head = "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"part.png\"\r\n"
                                   "Content-Type: image/png\r\n\r\n";
    body.reserve(body.size() + count * (image_head.size() + bytes.size() + 2) + boundary.size() + 6);
    for (std::size_t i = 0; i < count; ++i) body += image_head + bytes + "\r\n";
    body += "--" + boundary + "--\r\n";
    const std::string head = request_head("/v1/images/edits", "multipart/form-data; boundary=" + boundary,
                                          body.size(), true);
    return exchange(head, body, body.size(), "", 300s);
}

// `size` bytes of lines that each begin like the form's delimiter but for its last character,
// which a search for the delimiter must look at closely.
std::string boundary_like_lines(std::size_t size) {
    const std::string line = "\r\n--stall-bench-boundar";
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() + line.size() <= size) bytes += line;
    bytes.append(size - bytes.size(), 'x');
    return bytes;
}

// ---- long values and kept texts, with the key
//
// One JSON body with one long text in a declared field: a value that a message repeats, or that
// a check reads, must cost the event loop nothing in proportion to its length. And job bodies of
// four long image texts that fail (not base64; base64 of bytes that are no image): the texts
// must be held about once, and given back once the answer has gone.

// A keyed request on a connection of its own that the server closes after its answer: its
// status and the size of its answer ("400, 187 B").
std::string keyed_exchange(const std::string& method, const std::string& target, const std::string& body) {
    const auto deadline = Clock::now() + 240s;
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + g_key +
                       "\r\nConnection: close\r\n";
    if (!body.empty())
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    int fd = connect_server();
    if (fd < 0) return "refused";
    const bool sent = send_all(fd, head, deadline) && send_all(fd, body, deadline);
    std::string answer;
    char buffer[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    if (answer.size() < 12 || head_end == std::string::npos) return sent ? "no answer" : "cut, no answer";
    return answer.substr(9, 3) + ", " + std::to_string(answer.size() - head_end - 4) + " B";
}

// A JSON body of exactly `size` bytes: `before`, then `unit` repeated (and spaces) as one text
// value, then `after`.
std::string long_value_body(std::size_t size, const std::string& before, char unit, const std::string& after) {
    std::string body = before;
    body.reserve(size);
    body.append(size - before.size() - after.size(), unit);
    return body + after;
}

// POST /v1/jobs with `field` holding one text that fills the largest body the key admits:
// `unit` repeated, then `end` (a value that is valid after all, or not).
std::string long_job_field(const std::string& field, char unit, const std::string& end = "") {
    const std::string before = R"({"prompt":"stall bench","steps":1,")" + field + R"(":")";
    return keyed_exchange("POST", "/v1/jobs", long_value_body(KEYED_JOB_BYTES, before, unit, end + "\"}"));
}

// The other routes that repeat or read a client's text, each with the longest value it admits:
// bodies under 1 MiB, path parameters within the 16 KiB head.
std::string long_values_elsewhere() {
    const std::size_t BODY = MiB - 256;
    const std::string in_head(10000, 'a');
    std::vector<std::string> results;
    results.push_back("generations model " +
                      keyed_exchange("POST", "/v1/images/generations",
                                     long_value_body(BODY, R"({"prompt":"stall bench","model":")", 'a', "\"}")));
    results.push_back("setup/model " + keyed_exchange("POST", "/v1/setup/model",
                                                      long_value_body(BODY, R"({"model":")", 'a', "\"}")));
    results.push_back("setup/engine " + keyed_exchange("POST", "/v1/setup/engine",
                                                       long_value_body(BODY, R"({"backend":")", 'a', "\"}")));
    results.push_back("models load " + keyed_exchange("POST", "/v1/models/" + in_head + "/load", ""));
    results.push_back("job " + keyed_exchange("GET", "/v1/jobs/" + in_head, ""));
    std::string out;
    for (const auto& r : results) out += (out.empty() ? "" : "; ") + r;
    return out;
}

// A job body of four image texts as long as the key admits (`image` makes each from its length).
std::string four_images_job(const std::function<std::string(std::size_t)>& image, std::size_t length) {
    std::string body = R"({"prompt":"stall bench","images":[)";
    for (int i = 0; i < 4; ++i) body += (i ? ",\"" : "\"") + image(length) + "\"";
    return keyed_exchange("POST", "/v1/jobs", body + "]}");
}

// Four texts of 33.5 MiB that are not base64: each ends with a character outside its alphabet.
constexpr std::size_t LONG_IMAGE_TEXT = (KEYED_JOB_BYTES - 256) / 4 / 4 * 4;
std::string not_base64(std::size_t length) { return std::string(length - 1, 'A') + "!"; }
// Four of 33.3 MiB that are base64 of just under 25 MiB of zeros: read whole, then no image.
constexpr std::size_t ZEROS_IMAGE_TEXT = 26214399 / 3 * 4;
std::string zeros_base64(std::size_t length) { return std::string(length, 'A'); }

std::string ten_bodies_of_zeros() {
    std::vector<std::string> results;
    for (int i = 0; i < 10; ++i) results.push_back(four_images_job(zeros_base64, ZEROS_IMAGE_TEXT));
    return tally(results);
}

struct Result {
    std::string name;
    std::size_t polls = 0;
    double median_ms = 0;
    double slowest_ms = 0;
    int failed = 0;
    long start_mb = 0;
    long peak_mb = 0;
    long settled_mb = -1;  // VmRSS after 10 s idle (-1: not measured)
    bool peak_exact = false;
    double seconds = 0;
    std::string load;
    bool unauthenticated = false;
    long peak_rise_goal_mb = 0;
};

Result run_case(const Case& c) {
    Result r;
    r.name = c.name;
    r.unauthenticated = c.unauthenticated;
    r.peak_rise_goal_mb = c.peak_rise_goal_mb;
    r.start_mb = status_kb("VmRSS").value_or(0) / 1024;
    r.peak_exact = reset_peak();
    auto begun = Clock::now();
    {
        RssSampler sampler;
        Poller poller;
        std::this_thread::sleep_for(200ms);
        r.load = c.load();
        // The server may still be busy with what the load left behind.
        std::this_thread::sleep_for(500ms);
        poller.finish();
        r.polls = poller.times().size();
        r.median_ms = median(poller.times());
        r.slowest_ms = poller.times().empty() ? 0 : *std::max_element(poller.times().begin(), poller.times().end());
        r.failed = poller.failures();
        long peak_kb = r.peak_exact ? status_kb("VmHWM").value_or(0) : 0;
        r.peak_mb = std::max(peak_kb, sampler.peak_kb()) / 1024;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (c.settle) {
        std::this_thread::sleep_for(10s);
        r.settled_mb = status_kb("VmRSS").value_or(0) / 1024;
    }
    return r;
}

// ---- memory given back after large edits
//
//   5 edits 9000x9000     five edits one after another, each of a flat 9000x9000 16-bit RGBA PNG
//   20 edits 13000x13000  twenty edits at once, each of a flat 13000x13000 16-bit RGBA PNG
//
// The server's VmRSS when the case began (idle), its peak (VmHWM, reset then), and its VmRSS at
// the last answer and 30 s after it: what the decodes held must have gone back by then.

struct MemoryCase {
    std::string name;
    int side;
    int edits;
    bool at_once;
};

// A flat PNG of 16-bit RGBA: compressed to little, decoded to 8 bytes a pixel.
std::string flat_rgba16_png(int side) {
    std::vector<double> pixel = {30000, 40000, 50000, 65535};
    vips::VImage flat = (vips::VImage::black(side, side, vips::VImage::option()->set("bands", 4)) + pixel)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    VipsBlob* blob = flat.pngsave_buffer(vips::VImage::option()->set("compression", 9)->set("bitdepth", 16));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string png(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return png;
}

void run_memory_cases(const std::vector<std::string>& only) {
    const MemoryCase cases[] = {
        {"5 edits 9000x9000", 9000, 5, false},
        {"20 edits 13000x13000", 13000, 20, true},
    };
    constexpr auto SETTLE = 30s;
    std::printf("\n%-24s %9s %8s %11s %9s %7s  %s\n", "memory after large edits", "start MB", "peak MB",
                "at end MB", "30 s MB", "secs", "edits' answers");
    int missed = 0;
    for (const MemoryCase& c : cases) {
        auto named = [&c](const std::string& name) { return c.name.compare(0, name.size(), name) == 0; };
        if (!only.empty() && std::none_of(only.begin(), only.end(), named)) continue;
        const std::string png = flat_rgba16_png(c.side);
        const long start_mb = status_kb("VmRSS").value_or(0) / 1024;
        const bool exact = reset_peak();
        std::vector<std::string> answers(static_cast<std::size_t>(c.edits));
        const auto begun = Clock::now();
        long peak_kb = 0;
        {
            RssSampler sampler;
            if (c.at_once) {
                std::vector<std::thread> clients;
                for (std::size_t i = 0; i < answers.size(); ++i)
                    clients.emplace_back([&, i] { answers[i] = edit_with(png); });
                for (auto& client : clients) client.join();
            } else {
                for (auto& answer : answers) answer = edit_with(png);
            }
            peak_kb = std::max(exact ? status_kb("VmHWM").value_or(0) : 0, sampler.peak_kb());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        const long end_mb = status_kb("VmRSS").value_or(0) / 1024;
        std::this_thread::sleep_for(SETTLE);
        const long settled_mb = status_kb("VmRSS").value_or(0) / 1024;
        std::printf("%-24s %9ld %7ld%s %11ld %9ld %7.1f  %s\n", c.name.c_str(), start_mb, peak_kb / 1024,
                    exact ? " " : "~", end_mb, settled_mb, seconds, tally(answers).c_str());
        std::fflush(stdout);
        if (settled_mb - start_mb >= 50) {
            std::printf("  missed: %s, %ld MB 30 s later (%ld MB at its start)\n", c.name.c_str(), settled_mb,
                        start_mb);
            ++missed;
        }
    }
    std::printf("goal: 30 s after the last answer, within 50 MB of the case's start\n");
    if (!missed) std::printf("  every goal met\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: stall-bench PORT API_KEY SERVER_PID [NAME...]\n");
        return 2;
    }
    const std::vector<std::string> only(argv + 4, argv + argc);
    g_port = std::atoi(argv[1]);
    g_key = argv[2];
    g_pid = std::atoi(argv[3]);
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "libvips did not start\n");
        return 1;
    }
    // 1,500 connections at once need as many descriptors.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::string png = flat_png(9000);
    const std::string zeros = json_body(100 * MiB, R"({"prompt":"stall bench","images":[)", "0,", "0]}");
    const std::string image = json_body(100 * MiB, R"({"prompt":"stall bench","images":[")", "AAAA", "\"]}");
    std::printf("flat 9000x9000 PNG: %zu KB; JSON bodies: %zu MiB\n\n", png.size() / 1024, zeros.size() / MiB);

    const std::vector<Case> cases = {
        {"idle", false, idle},
        {"edit 9000x9000 PNG", false, [&] { return edit_with(png); }},
        {"16 uploads of 129 MiB", true, uploads},
        {"100 MiB JSON job", true, [&] { return json_job(zeros, false); }, true},
        {"100 MiB JSON job, key", false, [&] { return json_job(image, true); }, true},
        {"[[],...] at top, key", false,
         [] { return json_job(json_body(KEYED_JOB_BYTES, "[", "[],", "[]]"), true); }, true},
        {"[{},...] in images, key", false,
         [] { return json_job(json_body(KEYED_JOB_BYTES, R"({"prompt":"stall bench","images":[)", "{},", "{}]}"), true); },
         true},
        {"nested in junk, key", false, [] { return json_job(nested_job(KEYED_JOB_BYTES), true); }, true},
        {"long model, key", false, [] { return long_job_field("model", 'a'); }},
        {"long size, key", false, [] { return long_job_field("size", 'a'); }},
        {"long prompt, key", false, [] { return long_job_field("prompt", 'a'); }},
        {"long negative_prompt, key", false, [] { return long_job_field("negative_prompt", 'a'); }},
        {"long sampler, key", false, [] { return long_job_field("sampler", 'a'); }},
        {"long response_format, key", false, [] { return long_job_field("response_format", 'a'); }},
        {"long output_format, key", false, [] { return long_job_field("output_format", 'a'); }},
        {"long blank model, key", false, [] { return long_job_field("model", ' ', "auto"); }},
        {"long zeros size, key", false, [] { return long_job_field("size", '0', "256x256"); }},
        {"long blank size, key", false, [] { return long_job_field("size", ' ', "auto "); }},
        {"long values elsewhere, key", false, long_values_elsewhere},
        {"4 not-base64 images, key", false, [] { return four_images_job(not_base64, LONG_IMAGE_TEXT); }, true, 400},
        {"4 base64 non-images, key", false, [] { return four_images_job(zeros_base64, ZEROS_IMAGE_TEXT); }, true,
         400},
        {"10 x 4 non-images, key", false, ten_bodies_of_zeros, true},
        {"200 slow heads", true, slow_heads},
        {"1500 keyless 1 MiB bodies", true, keyless_crowd, true},
        {"form 4x25 MiB images, key", false, [] { return keyed_form(4, std::string(UPLOAD_BYTES, '\0')); }},
        {"form 5x25 MiB images, key", false, [] { return keyed_form(5, std::string(UPLOAD_BYTES, '\0')); }},
        {"form 126 MiB of lines, key", false, [] { return keyed_form(1, boundary_like_lines(126 * MiB)); }},
    };
    std::printf("keyed JSON shapes: %zu bytes\n\n", KEYED_JOB_BYTES);
    std::printf("%-28s %6s %10s %11s %6s %9s %8s %9s %7s  %s\n", "case (* without a key)", "polls",
                "median ms", "slowest ms", "failed", "start MB", "peak MB", "10 s MB", "secs",
                "load's answers");
    std::vector<Result> results;
    for (const Case& c : cases) {
        auto named = [&c](const std::string& name) { return c.name.compare(0, name.size(), name) == 0; };
        if (c.name != "idle" && !only.empty() && std::none_of(only.begin(), only.end(), named)) continue;
        Result r = run_case(c);
        const std::string settled = r.settled_mb < 0 ? "-" : std::to_string(r.settled_mb);
        std::printf("%-28s %6zu %10.2f %11.1f %6d %9ld %7ld%s %9s %7.1f  %s\n",
                    (r.name + (r.unauthenticated ? " *" : "")).c_str(), r.polls, r.median_ms,
                    r.slowest_ms, r.failed, r.start_mb, r.peak_mb, r.peak_exact ? " " : "~",
                    settled.c_str(), r.seconds, r.load.c_str());
        std::fflush(stdout);
        results.push_back(r);
    }
    std::printf("\npeak MB: VmHWM reset when the case began (~: sampled VmRSS, the reset was refused)\n");
    std::printf("10 s MB: VmRSS after 10 s idle once the case ended\n");
    std::printf("goal: slowest under 50 ms in every case; peak under 300 MB in the cases without a key,\n"
                "under 600 MB in the JSON cases with it (the four image texts: under the start + 400 MB);\n"
                "10 s later, within 50 MB of the case's start\n");
    int missed = 0;
    for (const Result& r : results) {
        if (r.slowest_ms >= 50) {
            std::printf("  missed: %s, slowest %.1f ms\n", r.name.c_str(), r.slowest_ms);
            ++missed;
        }
        // The JSON cases with the key are those measured after 10 s as well.
        const long peak_goal = r.unauthenticated ? 300 : r.settled_mb >= 0 ? 600 : 0;
        if (peak_goal && r.peak_mb >= peak_goal) {
            std::printf("  missed: %s, peak %ld MB\n", r.name.c_str(), r.peak_mb);
            ++missed;
        }
        if (r.peak_rise_goal_mb && r.peak_mb - r.start_mb >= r.peak_rise_goal_mb) {
            std::printf("  missed: %s, peak %ld MB (%ld MB at its start)\n", r.name.c_str(), r.peak_mb, r.start_mb);
            ++missed;
        }
        if (r.settled_mb >= 0 && r.settled_mb - r.start_mb >= 50) {
            std::printf("  missed: %s, %ld MB 10 s later (%ld MB at its start)\n", r.name.c_str(),
                        r.settled_mb, r.start_mb);
            ++missed;
        }
    }
    if (!missed) std::printf("  every goal met\n");
    run_memory_cases(only);
    return 0;
}
