// The settings file "config.json" and the API key.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "image_server/store/engine_builds.hpp"
#include "image_server/store/paths.hpp"
#include "image_server/util/json.hpp"

namespace image_server {

// Three lower-case letters and a hyphen: the start of every generated API key.
inline constexpr std::string_view API_KEY_PREFIX = "tis-";

// The preferred engine build: "auto" or the name of a build of the build table ("cuda",
// "vulkan", "metal", "cpu").
using Backend = std::string;
inline constexpr auto BACKEND_CHOICES = [] {
    std::array<std::string_view, 1 + ALL_BACKENDS.size()> choices{"auto"};
    for (std::size_t i = 0; i < ALL_BACKENDS.size(); ++i)
        choices[i + 1] = ALL_BACKENDS[i];
    return choices;
}();

// A new API key: API_KEY_PREFIX and the URL-safe base64 text (no padding) of 32 secure random
// bytes, 47 characters in all.
std::string generate_api_key();

// A floating-point setting that remembers how the file must show it: a default that the record
// filled in is a whole number and is written without a decimal point ("10"), while a value read
// from a file, or assigned as a floating-point number, is written with one ("10.0").
class FloatSetting {
public:
    constexpr FloatSetting(int whole) : value_(whole), whole_(true) {}      // NOLINT: implicit
    constexpr FloatSetting(double value) : value_(value), whole_(false) {}  // NOLINT: implicit
    constexpr operator double() const { return value_; }                    // NOLINT: implicit
    constexpr double value() const { return value_; }
    // True when the file shows it as a whole number.
    constexpr bool written_whole() const { return whole_; }
    Json to_json() const;

private:
    double value_;
    bool whole_;
};

std::ostream& operator<<(std::ostream& out, const FloatSetting& value);

// The validated contents of "config.json", keys in file order. Assigning a field does not
// validate it; only reading a file does.
struct Settings {
    std::string host = "127.0.0.1";
    int port = 9810;  // 1 to 65535
    std::string api_key = generate_api_key();
    Backend backend = "auto";
    std::optional<std::string> device;  // null: none given
    std::string default_model = "auto";
    FloatSetting idle_unload_minutes = 10;    // 0 or more; 0 never unloads
    int max_queue = 32;                       // 1 or more
    FloatSetting output_ttl_hours = 24;       // 0 or more
    FloatSetting generation_timeout_s = 600;  // more than 0
    std::vector<std::string> cors_origins{"*"};
    std::vector<std::string> engine_args{};

    // False only for exactly "127.0.0.1", "localhost" and "::1".
    bool is_lan_exposed() const;

    // Builds a record from a stored object: keys present must have their type and lie within
    // their bounds, absent keys take their defaults, unknown keys are ignored. InvalidArgument
    // with a report of every rejected key otherwise.
    static Settings from_json(const Json& stored);
    // All twelve keys in file order.
    Json to_json() const;
};

// The exact text of the settings file for `settings`: indented by 2, ASCII only (other
// characters as "\u" escapes), no line break after the closing brace.
std::string settings_text(const Settings& settings);

// A host as it stands in an address: an IPv6 address in brackets ("[::1]"), any other host as it
// is.
std::string url_host(const std::string& host);

// The host that addresses on this machine name (links, the client's server URL): 127.0.0.1 for
// the wildcard hosts "0.0.0.0" and "::", which a browser cannot open; written as `url_host` does.
std::string link_host(const std::string& host);

// "http://HOST:PORT" of the server that `settings` describe, with the host of `link_host`.
std::string local_base_url(const Settings& settings);

// Reads "config.json" (creating it with a new API key when missing) and returns a new record. A
// stored key that is missing or empty is replaced by a new one and the file saved at once.
// An invalid file throws InvalidConfig "Invalid config file {path}: {report}"; an unreadable file
// or bytes that are not UTF-8 fail as ordinary errors.
Settings load_settings(const Paths& paths);

// Writes the record to "config.json", replacing it in one step: a temporary file of its own,
// readable by the owner only, flushed to disk and renamed into place.
void save_settings(const Paths& paths, const Settings& settings);

}  // namespace image_server
