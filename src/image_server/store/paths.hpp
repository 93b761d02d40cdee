// The data folder: which folder it is, and the fixed layout inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace image_server {

// What the data-folder rules read from the machine. `current()` is the running process; tests
// pass their own.
struct PathContext {
    // An environment variable's value, or none when it is not set.
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // The running executable's path, links resolved.
    std::filesystem::path executable;
    // The project folder of the source tree this program was built from.
    std::filesystem::path source_dir;

    static PathContext current();
};

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir(const PathContext& context);
// A leading "~" component replaced by the home folder.
std::filesystem::path expand_user(const std::string& text, const PathContext& context);

// True for the delivered program; false for a development run, that is an executable that lives
// inside the source tree it was built from.
bool is_packaged(const PathContext& context);
bool is_packaged();

// The per-user data folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share, followed by
// APP_DIR_NAME. Not expanded, not made absolute, not created.
std::filesystem::path user_data_dir(const PathContext& context);
std::filesystem::path user_data_dir();

// The data folder when none is given: $IMAGE_SERVER_HOME; else, packaged, the executable's folder
// when it is writable; else, in a development run, the source tree's project folder; else the
// per-user folder.
std::filesystem::path default_data_dir(const PathContext& context);
std::filesystem::path default_data_dir();

// The data folder. Everything else is derived from `root` on each access; reading a derived
// path touches nothing.
struct Paths {
    std::filesystem::path root;

    std::filesystem::path config_file() const { return root / "config.json"; }
    std::filesystem::path models() const { return root / "models"; }
    std::filesystem::path bin() const { return root / "bin"; }
    std::filesystem::path outputs() const { return root / "outputs"; }
    std::filesystem::path logs() const { return root / "logs"; }

    // `data_dir` when given and not empty (a leading "~" expanded, made absolute, links resolved
    // as far as the path exists), otherwise `default_data_dir()`. Creates no folder.
    static Paths resolve(const std::optional<std::string>& data_dir = std::nullopt);
    static Paths resolve(const std::optional<std::string>& data_dir, const PathContext& context);

    // Creates `root`, models, bin, outputs and logs (in that order, existing ones are fine) and
    // returns the record. The first folder that cannot be created fails with a RuntimeError that
    // names it and the file system's reason ("Could not create the folder ...: Permission denied").
    const Paths& ensure() const;

    bool operator==(const Paths&) const = default;
};

}  // namespace image_server
