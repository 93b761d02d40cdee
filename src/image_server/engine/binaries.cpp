#include "image_server/engine/binaries.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/core/version.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/json.hpp"
#include "image_server/util/text.hpp"

namespace image_server::engine {

namespace fs = std::filesystem;

namespace {

log::Logger logger() { return log::get("image_server.engine.binaries"); }

// The release description is a few hundred kilobytes at most; anything far larger is not it.
constexpr std::size_t MAX_RELEASE_DESCRIPTION_BYTES = 8 * 1024 * 1024;

std::string commit() {
    std::string release = ENGINE_RELEASE;
    return release.substr(release.rfind('-') + 1);
}

// An archive name of the build table with the release's commit in place of "{commit}".
std::string release_file(std::string_view name) {
    std::string file(name);
    if (auto at = file.find("{commit}"); at != std::string::npos) file.replace(at, 8, commit());
    return file;
}

// A new temporary folder, removed with everything in it when the object goes.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& root) {
        fs::path base = root.empty() ? fs::temp_directory_path() : root;
        std::string pattern = (base / "image-server-engine-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw fs::filesystem_error("cannot create a temporary folder", base,
                                       std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    ~TemporaryFolder() { remove(); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }
    void remove() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
        path_.clear();
    }

private:
    fs::path path_;
};

// The published SHA-256 digest (lower-case hex) of each of `archives`, from the release's
// description. An archive without a well-formed digest there cannot be checked, so the whole
// install is refused before anything is downloaded.
std::map<std::string, std::string> published_digests(const std::vector<std::string>& archives,
                                                      const EngineBuilds& builds) {
    std::string url = builds.release_api_base + ENGINE_RELEASE;
    std::string text;
    try {
        net::stream_get(
            url,
            {{"Accept", "application/vnd.github+json"},
             {"User-Agent", std::string("image-server/") + __version__}},
            [](const net::ResponseHead& head) { net::raise_for_status(head); },
            [&text](std::string_view chunk) {
                if (text.size() + chunk.size() > MAX_RELEASE_DESCRIPTION_BYTES)
                    throw RuntimeError("the release description is too large");
                text.append(chunk);
                return true;
            },
            builds.client);
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Could not fetch the published SHA-256 digests of engine release ") +
                           ENGINE_RELEASE + " (" + e.what() + "); nothing was installed");
    }
    Json release = Json::parse(text, nullptr, false);
    std::map<std::string, std::string> digests;
    if (release.is_object() && release.contains("assets") && release["assets"].is_array()) {
        for (const Json& asset : release["assets"]) {
            if (!asset.is_object() || !asset.contains("name") || !asset["name"].is_string()) continue;
            if (!asset.contains("digest") || !asset["digest"].is_string()) continue;
            std::string digest = asset["digest"].get<std::string>();
            if (!util::starts_with(digest, "sha256:")) continue;
            std::string hex = util::to_lower(digest.substr(7));
            if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
            digests[asset["name"].get<std::string>()] = hex;
        }
    }
    std::map<std::string, std::string> wanted;
    for (const auto& archive : archives) {
        auto it = digests.find(archive);
        if (it == digests.end())
            throw RuntimeError("No published SHA-256 digest for engine archive " + archive +
                               "; refusing to install it");
        wanted[archive] = it->second;
    }
    return wanted;
}

// Streams one archive into `file`, reporting each chunk; gives its SHA-256 (lower-case hex).
std::string download(const std::string& url, const std::string& asset, const fs::path& file,
                     const InstallProgress& progress, const EngineBuilds& builds) {
    platform::File out(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    util::Digest digest;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    net::stream_get(
        url, {},
        [&total](const net::ResponseHead& head) {
            net::raise_for_status(head);
            total = head.content_length.value_or(0);
        },
        [&](std::string_view chunk) {
            out.write_all(chunk);
            digest.update(chunk);
            done += chunk.size();
            if (progress) progress(asset, done, total);
            return true;
        },
        builds.client);
    out.close();
    return digest.hex();
}

// True when the relative entry name `name` stays inside the folder it is unpacked into.
bool stays_inside(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    int depth = 0;
    for (const auto& part : util::split(name, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

// True when a link stored at `name` and pointing at `target` points inside the folder.
bool link_stays_inside(const std::string& name, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    auto slash = name.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    return stays_inside(folder + target);
}

[[noreturn]] void refuse_entry(const std::string& asset, const std::string& name) {
    throw RuntimeError("Engine archive " + asset + " holds an entry that would land outside its folder (" +
                       name + "); refusing to install it");
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

// Unpacks the ZIP archive `file` into `folder` (an absolute path free of links), keeping each
// file's permission bits. Entries with an absolute name, a ".." that climbs out, or a link that
// points out are refused (libarchive's secure-extraction flags guard the same ground), as are
// entries that are neither files, folders nor links.
void unpack(const fs::path& file, const std::string& asset, const fs::path& folder) {
    ArchiveReader reader;
    DiskWriter writer;
    archive_read_support_format_zip(reader.a);
    // The names are made absolute below, so only the ".." and link guards of libarchive apply;
    // absolute names in the archive are refused by our own check first.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    auto fail = [&](archive* a) {
        const char* why = archive_error_string(a);
        throw RuntimeError("Engine archive " + asset + " could not be unpacked: " +
                           (why ? why : "unknown error"));
    };
    if (archive_read_open_filename(reader.a, file.c_str(), 65536) != ARCHIVE_OK) fail(reader.a);
    while (true) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) fail(reader.a);
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        if (!stays_inside(name)) refuse_entry(asset, name);
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(name, target)) refuse_entry(asset, name);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse_entry(asset, name);
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            if (!stays_inside(hardlink)) refuse_entry(asset, name);
            archive_entry_copy_hardlink(entry, (folder / hardlink).c_str());
        }
        archive_entry_copy_pathname(entry, (folder / name).c_str());
        if (archive_write_header(writer.a, entry) < ARCHIVE_WARN) fail(writer.a);
        const void* block;
        size_t size;
        la_int64_t offset;
        while ((rc = archive_read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(writer.a, block, size, offset) < ARCHIVE_WARN) fail(writer.a);
        }
        if (rc != ARCHIVE_EOF) fail(reader.a);
        if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN) fail(writer.a);
    }
    if (archive_write_close(writer.a) < ARCHIVE_WARN) fail(writer.a);
}

// An archive made on a system without permission bits gives a program that cannot run; give it
// the execute bits its read bits allow.
void make_runnable(const fs::path& program) {
    auto perms = fs::status(program).permissions();
    using fs::perms;
    if ((perms & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none) return;
    auto add = perms::owner_exec;
    if ((perms & perms::group_read) != perms::none) add |= perms::group_exec;
    if ((perms & perms::others_read) != perms::none) add |= perms::others_exec;
    fs::permissions(program, add, fs::perm_options::add);
}

// Puts the checked staging folder in place of the build. The old build is moved aside first
// and only removed once the new one stands, so a failed rename brings it back whole (a running
// server program does not stop the move on this platform).
void replace_build(const fs::path& staging, const fs::path& target, const fs::path& aside) {
    std::error_code ec;
    fs::remove_all(aside, ec);
    bool moved_aside = false;
    if (fs::exists(fs::symlink_status(target))) {
        fs::rename(target, aside, ec);
        if (ec) {
            // Cannot move it aside: fall back to removing it, as far as that goes.
            fs::remove_all(target, ec);
        } else {
            moved_aside = true;
        }
    }
    try {
        fs::rename(staging, target);
    } catch (...) {
        if (moved_aside) fs::rename(aside, target, ec);
        throw;
    }
    fs::remove_all(aside, ec);
}

}  // namespace

const std::vector<EngineAssetRow>& engine_assets() {
    static const std::vector<EngineAssetRow> rows = [] {
        std::vector<EngineAssetRow> out;
        for (std::string_view platform : {"win32", "darwin", "linux"}) {
            for (const EngineBuild& build : ENGINE_BUILDS) {
                for (const BuildArchives& archives : build.archives) {
                    if (archives.platform != platform) continue;
                    EngineAssetRow row{std::string(platform), std::string(build.name), {}};
                    for (std::string_view file : archives.files)
                        if (!file.empty()) row.archives.push_back(release_file(file));
                    out.push_back(std::move(row));
                }
            }
        }
        return out;
    }();
    return rows;
}

std::string current_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

std::string EngineBuilds::program_name() const { return platform == "win32" ? "sd-server.exe" : "sd-server"; }

fs::path server_binary(const fs::path& bin_dir, const std::string& backend, const EngineBuilds& builds) {
    return bin_dir / backend / builds.program_name();
}

std::vector<std::string> installed_backends(const fs::path& bin_dir, const EngineBuilds& builds) {
    std::vector<std::string> out;
    for (std::string_view backend : ALL_BACKENDS) {
        std::error_code ec;
        if (fs::is_regular_file(server_binary(bin_dir, std::string(backend), builds), ec))
            out.emplace_back(backend);
    }
    return out;
}

std::vector<std::string> installable_backends(const EngineBuilds& builds) {
    std::vector<std::string> out;
    for (const auto& row : engine_assets())
        if (row.platform == builds.platform && !row.archives.empty()) out.push_back(row.backend);
    return out;
}

std::vector<std::pair<std::string, std::string>> list_devices(const fs::path& binary,
                                                              const EngineBuilds& builds) {
    std::string text;
    try {
        // An absolute program path keeps the program from being looked up on PATH.
        fs::path program = fs::absolute(binary);
        auto result = platform::run_command({program.string(), "--list-devices"},
                                            builds.timings.list_devices_timeout, program.parent_path());
        text = util::decode_utf8_replace(result.out);
    } catch (const std::exception& e) {
        logger()->warn("Could not list engine devices: {}", e.what());
        return {};
    }
    std::vector<std::pair<std::string, std::string>> devices;
    for (const auto& line : util::split_lines(text)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        devices.emplace_back(std::string(util::trim(std::string_view(line).substr(0, tab))),
                             std::string(util::trim(std::string_view(line).substr(tab + 1))));
    }
    return devices;
}

void flatten(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    if (entries.size() != 1) return;
    auto status = fs::symlink_status(entries.front());
    if (!fs::is_directory(status)) return;
    // Move the inner folder to a name of its own first, so an entry inside it that has the
    // inner folder's own name can take that name.
    std::string aside = ".flatten";
    while (fs::exists(fs::symlink_status(entries.front() / aside))) aside += "_";
    fs::path inner = folder / aside;
    fs::rename(entries.front(), inner);
    for (const auto& entry : fs::directory_iterator(inner)) {
        fs::rename(entry.path(), folder / entry.path().filename());
    }
    fs::remove(inner);
}

fs::path install(const fs::path& bin_dir, const std::string& backend, const InstallProgress& progress,
                 const EngineBuilds& builds) {
    const std::vector<std::string>* archives = nullptr;
    for (const auto& row : engine_assets())
        if (row.platform == builds.platform && row.backend == backend) archives = &row.archives;
    if (!archives || archives->empty())
        throw RuntimeError("No '" + backend + "' engine build for this platform. Options: " +
                           util::join(installable_backends(builds), ", "));

    // Nothing is touched on disk until the release has said what every archive must hash to.
    auto digests = published_digests(*archives, builds);

    fs::path target = bin_dir / backend;
    fs::path staging = bin_dir / ("." + backend + ".staging");
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(bin_dir);
    if (!fs::create_directory(staging))
        throw fs::filesystem_error("cannot create the staging folder", staging,
                                   std::make_error_code(std::errc::file_exists));
    // Unpacking goes through the real path, so no link in the data folder's path trips the
    // guard against unpacking through links.
    fs::path staging_real = fs::canonical(staging);

    TemporaryFolder downloads(builds.temp_root);
    for (const auto& asset : *archives) {
        std::string url = builds.download_base + ENGINE_RELEASE + "/" + asset;
        std::string actual = download(url, asset, downloads.path() / asset, progress, builds);
        const std::string& expected = digests.at(asset);
        if (actual != expected)
            throw RuntimeError("Engine archive " + asset +
                               " does not match the SHA-256 digest its release publishes (expected " +
                               expected + ", got " + actual + "); refusing to install it");
    }
    for (const auto& asset : *archives) unpack(downloads.path() / asset, asset, staging_real);
    downloads.remove();

    flatten(staging);
    fs::path program = staging / builds.program_name();
    if (!fs::is_regular_file(fs::symlink_status(program)))
        throw RuntimeError("Engine archive did not contain " + builds.program_name());
    make_runnable(program);

    replace_build(staging, target, bin_dir / ("." + backend + ".old"));
    return server_binary(bin_dir, backend, builds);
}

}  // namespace image_server::engine
