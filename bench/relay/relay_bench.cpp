// The time a synchronous generation spends in image-server beyond the engine's own job time.
// Drives a running server (bench/relay/run.sh starts a release build on the test engine program
// with instant steps) with COUNT generations one after another on one keep-alive connection, in
// base64 and then URL form, and splits each round trip with the wall-clock times that the test
// engine writes to its record file:
//
//   client sends ... engine receives img_gen ... engine's job ends ... engine answers the status
//   poll that shows it completed ... client has the answer
//
//   before  from the client's send to the engine's receipt of the job (HTTP, validation, queue,
//           worker, the engine's request)
//   engine  the engine's own job time: from its receipt of img_gen to the job's end
//   wait    from the job's end to the status poll that finds it (the poll interval, 0.25 s)
//   after   from that poll to the client's answer (image relay, files written, answer built)
//   beyond  the round trip minus the engine's own time (before + wait + after)
//
//   relay-bench PORT API_KEY RECORD_FILE [COUNT]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "image_server/util/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using image_server::Json;

namespace {

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Trip {
    std::string prompt;
    double sent = 0;      // wall-clock seconds
    double answered = 0;  // wall-clock seconds
    double round_trip = 0;  // steady clock, seconds
};

struct Split {
    std::vector<double> before, engine, wait, after, beyond, round_trip;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

std::vector<Trip> run(tcp::socket& socket, const std::string& key, const std::string& format, int count) {
    std::vector<Trip> trips;
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
        Trip trip;
        trip.prompt = "relay " + format + " " + std::to_string(i);
        http::request<http::string_body> request{http::verb::post, "/v1/images/generations", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::authorization, "Bearer " + key);
        request.set(http::field::content_type, "application/json");
        request.body() = Json{{"prompt", trip.prompt}, {"size", "512x512"}, {"steps", 4},
                              {"response_format", format}}.dump();
        request.prepare_payload();
        http::response<http::string_body> response;
        trip.sent = wall_now();
        auto begun = std::chrono::steady_clock::now();
        http::write(socket, request);
        http::read(socket, buffer, response);
        trip.round_trip = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        trip.answered = wall_now();
        if (response.result_int() != 200) {
            std::fprintf(stderr, "generation %d answered %u: %s\n", i, response.result_int(), response.body().c_str());
            std::exit(1);
        }
        trips.push_back(trip);
    }
    return trips;
}

Split split(const std::vector<Trip>& trips, const std::vector<Json>& records) {
    std::map<std::string, double> received;     // prompt -> img_gen receipt
    std::map<std::string, Json> ends;           // prompt -> job end record
    std::map<std::string, std::vector<double>> polls;  // engine job id -> status poll times
    for (const Json& r : records) {
        const std::string event = r.value("event", "");
        if (event == "request" && r["path"] == "/sdcpp/v1/img_gen") {
            Json body = Json::parse(r["body"].get<std::string>());
            received[body.value("prompt", "")] = r["t"].get<double>();
        } else if (event == "request" && r["method"] == "GET") {
            const std::string path = r["path"];
            const std::string prefix = "/sdcpp/v1/jobs/";
            if (path.rfind(prefix, 0) == 0) polls[path.substr(prefix.size())].push_back(r["t"].get<double>());
        } else if (event == "job") {
            ends[r["prompt"].get<std::string>()] = r;
        }
    }
    Split out;
    for (const Trip& trip : trips) {
        auto got = received.find(trip.prompt);
        auto end = ends.find(trip.prompt);
        if (got == received.end() || end == ends.end()) {
            std::fprintf(stderr, "no engine record of '%s'\n", trip.prompt.c_str());
            std::exit(1);
        }
        const double finished = end->second["finished"].get<double>();
        double found = trip.answered;
        for (double t : polls[end->second["id"].get<std::string>()])
            if (t >= finished) {
                found = t;
                break;
            }
        const double engine = finished - got->second;
        out.before.push_back(got->second - trip.sent);
        out.engine.push_back(engine);
        out.wait.push_back(found - finished);
        out.after.push_back(trip.answered - found);
        out.beyond.push_back(trip.round_trip - engine);
        out.round_trip.push_back(trip.round_trip);
    }
    return out;
}

void report(const std::string& format, const Split& s) {
    std::printf("%-9s %8s %8s\n", format.c_str(), "median", "p99");
    auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-7s %8.1f %8.1f ms\n", what, percentile(v, 0.5) * 1e3, percentile(v, 0.99) * 1e3);
    };
    row("trip", s.round_trip);
    row("engine", s.engine);
    row("beyond", s.beyond);
    row("before", s.before);
    row("wait", s.wait);
    row("after", s.after);
    std::vector<double> own;  // beyond, less the wait for the engine's next poll
    for (std::size_t i = 0; i < s.beyond.size(); ++i) own.push_back(s.before[i] + s.after[i]);
    row("own", own);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: relay-bench PORT API_KEY RECORD_FILE [COUNT]\n");
        return 2;
    }
    const std::string port = argv[1];
    const std::string key = argv[2];
    const std::string record_file = argv[3];
    const int count = argc > 4 ? std::atoi(argv[4]) : 200;

    asio::io_context io;
    tcp::socket socket(io);
    asio::connect(socket, tcp::resolver(io).resolve("127.0.0.1", port));
    socket.set_option(tcp::no_delay(true));
    std::map<std::string, std::vector<Trip>> trips;
    for (const std::string format : {"b64_json", "url"}) trips[format] = run(socket, key, format, count);

    std::vector<Json> records;
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) records.push_back(Json::parse(line));

    std::printf("%d synchronous generations per form, one after another, 512x512, one image\n", count);
    for (const std::string format : {"b64_json", "url"}) report(format, split(trips[format], records));
    return 0;
}
