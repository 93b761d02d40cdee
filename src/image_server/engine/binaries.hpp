// Engine builds: the builds of the stable-diffusion.cpp server program, one per backend, kept in
// the data folder's engine-builds folder as bin/<backend>/sd-server ("sd-server.exe" on
// Windows). This module knows the engine release the system installs and its archives per
// platform, tells which builds are installed or installable, asks a build for its devices, and
// downloads, checks and installs a build.
//
// Everything here is synchronous and blocks the calling thread: the installer calls `install` on
// its own thread, and the engine awaits `list_devices` on a worker, never on the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_server/core/timings.hpp"
#include "image_server/net/download_client.hpp"
#include "image_server/store/engine_builds.hpp"

namespace image_server::engine {

// The release tag of the engine project whose builds are installed.
inline constexpr const char* ENGINE_RELEASE = "master-929-3f8527a";

// The engine project's public release endpoints. An archive is fetched from
// DOWNLOAD_BASE + ENGINE_RELEASE + "/" + archive name; the release's description, which lists
// the SHA-256 digest of every archive, from RELEASE_API_BASE + ENGINE_RELEASE.
inline constexpr const char* DEFAULT_DOWNLOAD_BASE =
    "https://github.com/leejet/stable-diffusion.cpp/releases/download/";
inline constexpr const char* DEFAULT_RELEASE_API_BASE =
    "https://api.github.com/repos/leejet/stable-diffusion.cpp/releases/tags/";

// One row of the archive table: the ZIP archives that together make the build of `backend` for
// the platform `platform`, in download (and unpacking) order.
struct EngineAssetRow {
    std::string platform;
    std::string backend;
    std::vector<std::string> archives;
};

// The archive table, from the build table (store/engine_builds.hpp) with the release's commit
// filled in: Windows rows first, then macOS, then Linux, each platform's in build order (which
// is the order of `installable_backends`).
const std::vector<EngineAssetRow>& engine_assets();

// The platform key of the running system in the archive table: "linux", "win32" or "darwin".
std::string current_platform();

// Where builds come from and which platform's builds are meant. The defaults suit this machine;
// tests point the endpoints at a local server and can pick another platform's rows.
struct EngineBuilds {
    std::string platform = current_platform();
    std::string download_base = DEFAULT_DOWNLOAD_BASE;
    std::string release_api_base = DEFAULT_RELEASE_API_BASE;
    net::ClientOptions client;
    Timings timings;
    // Folder in which the temporary download folder is made; the system's when empty.
    std::filesystem::path temp_root;

    // The server program's file name on `platform`: "sd-server.exe" on "win32", else "sd-server".
    std::string program_name() const;
};

// The path bin_dir/<backend>/<program>; computed only, the disk is not looked at.
std::filesystem::path server_binary(const std::filesystem::path& bin_dir, const std::string& backend,
                                    const EngineBuilds& builds = {});

// The names of ALL_BACKENDS, in that order, whose server program is an existing regular file.
// A missing bin_dir gives an empty list.
std::vector<std::string> installed_backends(const std::filesystem::path& bin_dir,
                                            const EngineBuilds& builds = {});

// The backends with archives for the platform, in table order.
std::vector<std::string> installable_backends(const EngineBuilds& builds = {});

// The compute devices a build reports, as (device id, description) pairs in output order: the
// program is run with "--list-devices" in its own folder, for at most the list_devices
// time-out; each output line with a TAB is split at its first TAB and both parts trimmed. The
// exit code is not looked at. Never fails: a program that cannot run or times out logs the
// warning "Could not list engine devices: ..." and gives an empty list.
std::vector<std::pair<std::string, std::string>> list_devices(const std::filesystem::path& binary,
                                                              const EngineBuilds& builds = {});

// Called after each downloaded chunk: (archive file name, bytes of it written so far, its
// Content-Length or 0 when the answer has none). It may throw to abort the install; the
// exception comes out of `install` unchanged.
using InstallProgress =
    std::function<void(const std::string& asset, std::uint64_t done, std::uint64_t total)>;

// Downloads and installs the build of `backend` for the platform and gives the path of its
// server program. Every archive is checked against the SHA-256 digest that the release
// publishes for it before anything is unpacked; the archives are unpacked in order into the
// staging folder bin_dir/.<backend>.staging (entries that would land outside it are refused),
// the staging folder is flattened and must hold the server program, and only then does it
// replace bin_dir/<backend>. Any failure leaves the installed build as it was; the temporary
// download folder is removed whatever happens.
std::filesystem::path install(const std::filesystem::path& bin_dir, const std::string& backend,
                              const InstallProgress& progress = {}, const EngineBuilds& builds = {});

// When `folder` holds exactly one entry and it is a folder, moves that folder's entries up into
// `folder` and removes it; otherwise changes nothing. One level only.
void flatten(const std::filesystem::path& folder);

}  // namespace image_server::engine
