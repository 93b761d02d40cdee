/*
 * Decides which folder holds the program's data and builds the fixed layout inside it. Every rule
 * reads the machine through a PathContext: `current()` supplies the live environment, the
 * executable's resolved link and the compiled-in source folder, and tests pass their own.
 * `resolve` takes a given folder or falls back to `default_data_dir`, which picks in turn the
 * environment override, the packaged executable's folder, a development run's project folder and
 * the per-user folder, and the result is made absolute. `ensure` creates the folders; the
 * `writable` probe also creates its candidate and writes a file there.
 */
#include "image_server/store/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "image_server/core/version.hpp"
#include "image_server/platform/file_io.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

// Whether a file can be written to `folder` and removed again. Any failure means "no"; a probe
// file that could be written but not removed stays behind.
bool writable(const fs::path& folder) {
    // An existing folder gives no error here; only a folder that cannot be made counts as not
    // writable.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    const fs::path probe = folder / ".write-test";
    {
        // Truncating overwrites a probe left behind by an earlier run instead of failing on it.
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "ok";
        out.close();
        // Closing flushes the buffer, so a write that fails only then (a full disk, say) sets the
        // stream's failure state and is caught here.
        if (!out) return false;
    }
    // `remove` returns false when the probe is already gone; that also counts as not writable.
    return fs::remove(probe, ec) && !ec;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    // An empty value counts as unset, so HOME="" falls through to the password database.
    if (value && !value->empty()) return value;
    return std::nullopt;
}

// Compares component by component: true when each component of `outer` equals the one at the same
// position in `inner`, so "/a/b/c" and "/a" itself are within "/a" but "/ab" is not. Components
// compare as stored, so callers canonicalize both paths first.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

PathContext PathContext::current() {
    PathContext context;
    context.getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    std::error_code ec;
    // On failure the path stays empty and `is_packaged` then answers true.
    context.executable = fs::read_symlink("/proc/self/exe", ec);
    context.source_dir = IMAGE_SERVER_SOURCE_DIR;
    return context;
}

fs::path home_dir(const PathContext& context) {
    if (auto home = non_empty(context.getenv("HOME"))) return *home;
    // Scratch space for the entry's strings; if it is too small the call fails and "/" is
    // returned.
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir)
        return result->pw_dir;
    return "/";
}

fs::path expand_user(const std::string& text, const PathContext& context) {
    if (text == "~") return home_dir(context);
    // A prefix test: only "~" alone or "~/..." is expanded; "~name" and a "~" in the middle stay
    // as written.
    if (text.rfind("~/", 0) == 0) return home_dir(context) / text.substr(2);
    return text;
}

bool is_packaged(const PathContext& context) {
    // Without both paths a development run cannot be shown, so the program counts as packaged.
    if (context.executable.empty() || context.source_dir.empty()) return true;
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(context.executable, ec);
    if (ec) exe = context.executable;
    fs::path source = fs::weakly_canonical(context.source_dir, ec);
    if (ec) source = context.source_dir;
    // Example: "/home/u/proj/build/app" lies inside "/home/u/proj", so it is a development run and
    // this returns false.
    return !is_within(exe, source);
}

bool is_packaged() {
    return is_packaged(PathContext::current());
}

fs::path user_data_dir(const PathContext& context) {
    if (auto local = non_empty(context.getenv("LOCALAPPDATA")))
        return fs::path(*local) / APP_DIR_NAME;
    if (auto xdg = non_empty(context.getenv("XDG_DATA_HOME"))) return fs::path(*xdg) / APP_DIR_NAME;
    return home_dir(context) / ".local" / "share" / APP_DIR_NAME;
}

fs::path user_data_dir() {
    return user_data_dir(PathContext::current());
}

fs::path default_data_dir(const PathContext& context) {
    // The override is expanded here but made absolute only by `resolve`.
    if (auto home = non_empty(context.getenv("IMAGE_SERVER_HOME")))
        return expand_user(*home, context);
    std::error_code ec;
    if (is_packaged(context)) {
        fs::path exe = fs::weakly_canonical(context.executable, ec);
        if (ec) exe = context.executable;
        fs::path candidate = exe.parent_path();
        // An executable path without a parent folder skips the probe and goes to the per-user
        // folder.
        if (!candidate.empty() && writable(candidate)) return candidate;
        return user_data_dir(context);
    }
    fs::path project = fs::weakly_canonical(fs::absolute(context.source_dir, ec), ec);
    // The project's CMakeLists.txt marks the folder; a moved or removed source tree falls back to
    // the per-user folder.
    if (!ec && fs::is_regular_file(project / "CMakeLists.txt", ec)) return project;
    return user_data_dir(context);
}

fs::path default_data_dir() {
    return default_data_dir(PathContext::current());
}

Paths Paths::resolve(const std::optional<std::string>& data_dir) {
    return resolve(data_dir, PathContext::current());
}

namespace {
// The engine program runs in its build's folder, so a relative data folder (from
// IMAGE_SERVER_HOME, XDG_DATA_HOME or --data-dir) would name another place for it.
fs::path absolute_folder(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    // When links cannot be resolved, the absolute path is still tidied: "/x/./y/../z" becomes
    // "/x/z".
    return ec ? absolute.lexically_normal() : resolved;
}
}  // namespace

Paths Paths::resolve(const std::optional<std::string>& data_dir, const PathContext& context) {
    // An empty `--data-dir` counts as not given.
    if (auto given = non_empty(data_dir)) return Paths{absolute_folder(expand_user(*given, context))};
    return Paths{absolute_folder(default_data_dir(context))};
}

const Paths& Paths::ensure() const {
    // The root comes first, so its failure is reported before any subfolder's.
    for (const fs::path& folder : {root, models(), bin(), outputs(), logs()})
        platform::create_folders(folder);
    return *this;
}

}  // namespace image_server
