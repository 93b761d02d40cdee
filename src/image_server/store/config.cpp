/*
 * Reads, validates and writes the settings file, and derives host and URL text from the settings.
 * `load_settings` reads the file, first cutting its mode to 0600 if other users can open it. It
 * rejects text that is not UTF-8 or that starts with a byte-order mark. It validates every known
 * key through Reader, so one error lists all problems. When the stored API key is absent or empty,
 * it saves the file again. A missing file is created from a default Settings. Every save goes
 * through `replace_file`, a temporary file then a rename, so the file is replaced whole.
 */
#include "image_server/store/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <filesystem>
#include <system_error>

#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/text.hpp"

namespace image_server {

namespace fs = std::filesystem;

// 32 random bytes give 43 base64url characters without padding after the prefix.
std::string generate_api_key() {
    return std::string(API_KEY_PREFIX) +
           util::base64url_encode_nopad(util::secure_random_bytes(32));
}

Json FloatSetting::to_json() const {
    // A value flagged whole is written as an integer, so 30 stays 30 rather than 30.0.
    if (whole_) return Json(static_cast<long long>(value_));
    return Json(value_);
}

std::ostream& operator<<(std::ostream& out, const FloatSetting& value) {
    return out << (value.written_whole() ? util::number_text(value.value())
                                         : util::float_text(value.value()));
}

bool Settings::is_lan_exposed() const {
    return !(host == "127.0.0.1" || host == "localhost" || host == "::1");
}

std::string url_host(const std::string& host) {
    // A host name or an IPv4 address never holds a colon; an IPv6 address always does.
    if (host.find(':') == std::string::npos || host.starts_with('[')) return host;
    // For example, "::1" becomes "[::1]" so a ":port" can follow, while "[::1]" is kept as is.
    return "[" + host + "]";
}

std::string link_host(const std::string& host) {
    return url_host(host == "0.0.0.0" || host == "::" ? std::string("127.0.0.1") : host);
}

std::string local_base_url(const Settings& settings) {
    return "http://" + link_host(settings.host) + ":" + std::to_string(settings.port);
}

namespace {

// Reads the stored object key by key, collecting one problem per rejected key.
class Reader {
public:
    explicit Reader(const Json& object) : object_(object) {}

    // Null for an absent key, so every reader then leaves its field at the Settings default.
    const Json* member(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    void text(const char* key, std::string& out) {
        const Json* v = member(key);
        if (!v) return;
        if (!v->is_string()) return reject(key, "Input should be a valid string");
        out = v->get<std::string>();
    }

    void optional_text(const char* key, std::optional<std::string>& out) {
        const Json* v = member(key);
        if (!v) return;
        if (v->is_null()) {
            out.reset();
            return;
        }
        if (!v->is_string()) return reject(key, "Input should be a valid string or null");
        out = v->get<std::string>();
    }

    void choice(const char* key, std::string& out) {
        const Json* v = member(key);
        if (!v) return;
        // A non-string value falls through to the same rejection as an unknown string.
        if (v->is_string()) {
            auto value = v->get<std::string>();
            for (auto c : BACKEND_CHOICES)
                if (value == c) {
                    out = value;
                    return;
                }
        }
        reject(key, "Input should be " +
                        util::choice_list({BACKEND_CHOICES.begin(), BACKEND_CHOICES.end()}));
    }

    // A whole number (a floating-point number without a fraction counts) within [min, max].
    // Without a maximum of its own, the largest `int` is the bound: a larger number would not
    // survive the conversion.
    void integer(const char* key, int& out, double min, std::optional<double> max) {
        if (!max) max = std::numeric_limits<int>::max();
        const Json* v = member(key);
        if (!v) return;
        if (!v->is_number() || v->is_boolean())
            return reject(key, "Input should be a valid integer");
        double x = v->get<double>();
        // Only floats need the fraction check: 80.0 is accepted as 80, while 80.5 and infinities
        // fail.
        if (v->is_number_float() && (!std::isfinite(x) || x != std::floor(x)))
            return reject(key,
                          "Input should be a valid integer, got a number with a fractional part");
        // Bounds are checked on the double before the cast, so a port of 70000 is rejected as
        // "less than or equal to 65535" instead of being converted.
        if (!bounded(key, x, min, false, max)) return;
        out = static_cast<int>(x);
    }

    // Any number (a whole number counts) of at least `min` (more than `min` when
    // `exclusive`). Read values are held as floating-point numbers.
    void number(const char* key, FloatSetting& out, double min, bool exclusive) {
        const Json* v = member(key);
        if (!v) return;
        if (!v->is_number() || v->is_boolean())
            return reject(key, "Input should be a valid number");
        double x = v->get<double>();
        if (!bounded(key, x, min, exclusive, std::nullopt)) return;
        out = FloatSetting(x);
    }

    void text_list(const char* key, std::vector<std::string>& out) {
        const Json* v = member(key);
        if (!v) return;
        if (!v->is_array()) return reject(key, "Input should be a valid list");
        std::vector<std::string> items;
        // The first non-string element rejects the whole list under a key such as "cors_origins.2"
        // and keeps the old list. Later elements are not checked.
        for (size_t i = 0; i < v->size(); ++i) {
            if (!(*v)[i].is_string())
                return reject(key + std::string(".") + std::to_string(i),
                              "Input should be a valid string");
            items.push_back((*v)[i].get<std::string>());
        }
        out = std::move(items);
    }

    const std::vector<std::string>& problems() const { return problems_; }

private:
    bool bounded(const std::string& key, double x, double min, bool exclusive,
                 std::optional<double> max) {
        // With `exclusive`, `min` itself fails: a `generation_timeout_s` of 0 gets "greater than
        // 0".
        if (exclusive && !(x > min)) {
            reject(key, "Input should be greater than " + util::number_text(min));
            return false;
        }
        if (!exclusive && x < min) {
            reject(key, "Input should be greater than or equal to " + util::number_text(min));
            return false;
        }
        if (max && x > *max) {
            reject(key, "Input should be less than or equal to " + util::number_text(*max));
            return false;
        }
        return true;
    }

    // Problems are collected instead of thrown, so one error reports every bad key.
    void reject(const std::string& key, const std::string& problem) {
        problems_.push_back(key + ": " + problem);
    }

    const Json& object_;
    std::vector<std::string> problems_;
};

// The settings hold the API key: a file that other users may open (written by hand or copied
// under a lax umask) is made its owner's alone again, with one warning.
void restrict_to_owner(const platform::File& file) {
    struct stat st {};
    // Only the group and other bits matter: 0600 and 0400 return silently, while 0644 is changed.
    if (::fstat(file.fd(), &st) != 0 || (st.st_mode & 077) == 0) return;
    // The logged mode is the one before the change, e.g. 0644.
    const unsigned mode = st.st_mode & 07777;
    auto log = log::get("image_server.config");
    // A failed fchmod only warns; the read still goes ahead.
    if (::fchmod(file.fd(), S_IRUSR | S_IWUSR) == 0)
        log->warn("{} was open to other users (mode {:04o}) and holds the API key; its mode is now 0600",
                  file.path().string(), mode);
    else
        log->warn("{} is open to other users (mode {:04o}) and holds the API key; it could not be "
                  "set to mode 0600: {}",
                  file.path().string(), mode, std::generic_category().message(errno));
}

std::string read_bytes(const fs::path& path) {
    platform::File file(path, O_RDONLY);
    // Works on the open descriptor, so the mode is cut on the very file that is then read.
    restrict_to_owner(file);
    return file.read_all();
}

// Replaces `path` with `bytes` in one step. The temporary file has a name of its own, so saves
// that meet (threads of this process or another process) never write into each other's file;
// it is created readable by the owner only, since the settings hold the API key.
void replace_file(const fs::path& path, std::string_view bytes) {
    // mkostemps fills in the six X's and keeps the 4-character ".tmp" suffix. The file sits in the
    // target's folder, so the rename stays on one file system.
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX.tmp")).string();
    platform::UniqueFd fd(::mkostemps(temp.data(), 4, O_CLOEXEC));
    if (!fd) platform::throw_file_error("cannot create a temporary settings file", temp, errno);
    try {
        // Sets 0600 whatever mode mkostemps gave, before any byte of the key is written.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
            platform::throw_file_error("cannot restrict", temp, errno);
        platform::File file(temp, std::move(fd));
        file.write_all(bytes);
        // Syncing before the rename means a crash never leaves the settings name on a partly
        // written file.
        file.sync();
        file.close();
        if (::rename(temp.c_str(), path.c_str()) != 0)
            platform::throw_file_error("cannot replace the settings file", path, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        // On any failure the temporary file is removed and the error passed on; the old settings
        // file stays as it was.
        throw;
    }
    // Make the rename itself durable; a failure here loses nothing that is not already written.
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

Settings Settings::from_json(const Json& stored) {
    if (!stored.is_object()) throw InvalidArgument("Input should be a JSON object");
    Settings s;
    // Absent keys keep the Settings defaults and unknown keys are ignored. All problems go into
    // one error, e.g. "2 invalid settings: port: ...; max_queue: ...".
    Reader r(stored);
    r.text("host", s.host);
    // `port` is limited to 1 to 65535, while `max_queue` below is limited only by 1 and the int
    // maximum.
    r.integer("port", s.port, 1, 65535);
    r.text("api_key", s.api_key);
    r.choice("backend", s.backend);
    r.optional_text("device", s.device);
    r.text("default_model", s.default_model);
    r.number("idle_unload_minutes", s.idle_unload_minutes, 0, false);
    r.integer("max_queue", s.max_queue, 1, std::nullopt);
    r.number("output_ttl_hours", s.output_ttl_hours, 0, false);
    // Here zero is invalid, while zero idle minutes and zero TTL hours pass, since those two
    // bounds are inclusive.
    r.number("generation_timeout_s", s.generation_timeout_s, 0, true);
    r.text_list("cors_origins", s.cors_origins);
    r.text_list("engine_args", s.engine_args);
    if (!r.problems().empty()) {
        const auto& problems = r.problems();
        std::string report = std::to_string(problems.size()) +
                             (problems.size() == 1 ? " invalid setting: " : " invalid settings: ");
        throw InvalidArgument(report + util::join(problems, "; "));
    }
    return s;
}

Json Settings::to_json() const {
    Json out = Json::object();
    out["host"] = host;
    out["port"] = port;
    out["api_key"] = api_key;
    out["backend"] = backend;
    // An absent device is written as null, which `optional_text` reads back as an empty optional.
    out["device"] = device ? Json(*device) : Json(nullptr);
    out["default_model"] = default_model;
    out["idle_unload_minutes"] = idle_unload_minutes.to_json();
    out["max_queue"] = max_queue;
    out["output_ttl_hours"] = output_ttl_hours.to_json();
    out["generation_timeout_s"] = generation_timeout_s.to_json();
    out["cors_origins"] = cors_origins;
    out["engine_args"] = engine_args;
    return out;
}

std::string settings_text(const Settings& settings) {
    // Texts assigned in code (not read from a file) may hold bytes that are not UTF-8; they are
    // written with replacement characters rather than failing the save.
    return settings.to_json().dump(2, ' ', true, Json::error_handler_t::replace);
}

void save_settings(const Paths& paths, const Settings& settings) {
    // The folder must exist before `replace_file` creates its temporary file in it.
    fs::create_directories(paths.root);
    replace_file(paths.config_file(), settings_text(settings));
}

Settings load_settings(const Paths& paths) {
    const fs::path path = paths.config_file();
    std::error_code ec;
    // "Not found" errors only mean there is no file, which is then created below. Any other status
    // error is thrown as `filesystem_error`.
    auto status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("cannot read the settings file", path, ec);

    if (fs::exists(status)) {
        const std::string bytes = read_bytes(path);
        // Checked before parsing, so invalid bytes give this plain Error rather than an
        // InvalidConfig parser message.
        if (!util::is_valid_utf8(bytes))
            throw Error("Cannot read " + path.string() + ": the file is not valid UTF-8 text");
        Settings settings;
        bool key_missing = false;
        try {
            // The byte-order-mark check sits inside the try, so its InvalidArgument is rewrapped
            // as InvalidConfig like the parser's errors.
            if (util::starts_with(bytes, "\xEF\xBB\xBF"))
                throw InvalidArgument(
                    "unexpected UTF-8 byte-order mark at line 1, column 1; save the file as UTF-8 "
                    "without a byte-order mark");
            Json stored = Json::parse(bytes);
            settings = Settings::from_json(stored);
            auto key = stored.find("api_key");
            // `get<std::string>` cannot throw here, because `from_json` has already rejected a
            // non-string `api_key`.
            key_missing = key == stored.end() || key->get<std::string>().empty();
        } catch (const Json::exception& e) {
            throw InvalidConfig("Invalid config file " + path.string() + ": " + e.what());
        } catch (const InvalidArgument& e) {
            throw InvalidConfig("Invalid config file " + path.string() + ": " + e.what());
        }
        // An absent key leaves the Settings default, and a new key is made only if that is empty.
        // Either way the file is rewritten, so later runs read the same key.
        if (key_missing) {
            if (settings.api_key.empty()) settings.api_key = generate_api_key();
            save_settings(paths, settings);
        }
        return settings;
    }

    Settings settings;
    // A missing file is written straight away from the default Settings, so later runs read these
    // same values.
    save_settings(paths, settings);
    log::get("image_server.config")->info("Created {} with a new API key", path.string());
    return settings;
}

}  // namespace image_server
