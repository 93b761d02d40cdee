// The model store: the catalog's model files in the flat models folder. Presence, verification,
// import from a folder, and resumable, checked downloads from the model hub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image_server/core/errors.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/net/download_client.hpp"
#include "image_server/store/catalog.hpp"

namespace image_server {

// Progress of downloads, hashing and imports: the file, its bytes done so far (counting up from
// 0 over the whole file) and its catalog size. It may throw to abort the operation; the store
// passes such an exception on unchanged.
using ProgressFn = std::function<void(const ModelFile&, std::uint64_t, std::uint64_t)>;

// The read size of hashing and the piece size of downloads.
inline constexpr std::size_t CHUNK = 1048576;

// Attempts of one file's download; pause after failed attempt n: 2^n times the pause base.
inline constexpr int DOWNLOAD_ATTEMPTS = 5;
// Attempts of the final rename of a model file.
inline constexpr int REPLACE_ATTEMPTS = 20;

struct ProfileStatus {
    ModelProfile profile;
    std::vector<ModelFile> missing;  // not present, in the profile's file order

    bool installed() const { return missing.empty(); }
};

// The SHA-256 digest of a file's content as 64 lower-case hexadecimal characters. `progress`,
// when given, gets the bytes hashed so far after each piece.
std::string sha256_of(const std::filesystem::path& path,
                      const std::function<void(std::uint64_t)>& progress = {});

// Renames `src` onto `dest` in one step. A permission error (another program holds a file open)
// is tried again, pausing `pause_unit` times the attempt number (0.5, 1.0, ... 9.5 s); the last
// attempt's permission error is thrown unchanged, any other error at once. Ctrl+C in a command
// ends a pause at once with `platform::Interrupted`.
void replace_with_retry(const std::filesystem::path& src, const std::filesystem::path& dest,
                        int attempts = REPLACE_ATTEMPTS, Seconds pause_unit = Seconds(0.5));

namespace detail {
// replace_with_retry with the rename and the pause as parameters (tests stand in for both).
void replace_with_retry(
    const std::filesystem::path& src, const std::filesystem::path& dest, int attempts,
    Seconds pause_unit,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& rename,
    const std::function<void(Seconds)>& pause);

// The SHA-256 of a file's content, fed with each piece as it is written, so that a finished
// file is never read a second time to check it. Pieces are hashed on a thread of the digest's
// own, side by side with the receiving and writing of the next ones; one writer thread uses it.
class FileDigest {
public:
    FileDigest();
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // Starts over, as for an empty file.
    void reset();
    // Adds bytes just appended to the file (a copy of them; waits while a few pieces are
    // still queued for hashing).
    void add(std::string_view bytes);
    // The same without the copy: keeps the string that holds them and leaves a spare buffer
    // (of any content) in its place.
    void take(std::string& piece);
    // Reads and adds what `path` holds beyond the bytes hashed so far: a resumed file's earlier
    // bytes, or the part of a piece that a failed write still left there. Starts over when the
    // file is shorter than that. `progress` gets the running total after each piece.
    void catch_up(const std::filesystem::path& path,
                  const std::function<void(std::uint64_t)>& progress = {});
    // The bytes added so far.
    std::uint64_t hashed() const { return hashed_; }
    // The digest as 64 lower-case hexadecimal characters, once every piece is hashed; nothing
    // may be added afterwards.
    std::string hex();

private:
    struct Hasher;
    std::unique_ptr<Hasher> hasher_;
    std::uint64_t hashed_ = 0;
};
}  // namespace detail

// Where downloads come from and how they wait. Production uses the defaults; tests pass a local
// hub over plain http and shortened timings.
struct DownloadSource {
    std::string hub_base{HUB_BASE};
    std::vector<std::string> allowed_schemes{"https"};
    Timings timings{};
};

class ModelStore {
public:
    explicit ModelStore(std::filesystem::path models_dir, DownloadSource source = {});

    const std::filesystem::path& dir() const { return dir_; }

    // dir / filename; touches nothing.
    std::filesystem::path path_for(const ModelFile& file) const;
    // A regular file (or a link to one) of exactly the catalog size under its name.
    bool is_present(const ModelFile& file) const;
    ProfileStatus status(const ModelProfile& profile) const;
    // The catalog's profiles, in catalog order, whose every file is present. Asked on every
    // status poll: the answer is kept and given again while the folder is known not to have
    // changed (see models.cpp); copies of the store share it.
    std::vector<ModelProfile> installed_profiles() const;
    // The same list, shared: the same object for as long as the store knows it still holds.
    std::shared_ptr<const std::vector<ModelProfile>> installed() const;

    // One problem text per bad file, in file order; empty when every file is good. Changes
    // nothing.
    std::vector<std::string> verify(const ModelProfile& profile,
                                    const ProgressFn& progress = {}) const;

    // Copies (or, with `move`, moves) the profile's missing files from the first good candidate
    // under `source` into the store. Gives the names of the files not found, in profile order.
    // A copy is hashed as it is written, in one read of the source, and takes its name only when
    // its digest matches. A move renames the file after hashing it where the file system allows;
    // across file systems it is such a checked copy, and the source goes only once the copy
    // stands under its name.
    std::vector<std::string> import_from(const std::filesystem::path& source,
                                         const ModelProfile& profile, bool move = false,
                                         const ProgressFn& progress = {}) const;

    // Downloads every file of the profile that is not present, in order, each under its lock,
    // resuming its partial file and checking size and digest before it takes its name.
    void download(const ModelProfile& profile, const ProgressFn& progress = {}) const;

private:
    void download_file(const ModelFile& file, const ProgressFn& progress,
                       int retries = DOWNLOAD_ATTEMPTS) const;
    void download_locked(const ModelFile& file, const std::filesystem::path& dest,
                         const ProgressFn& progress, int retries) const;
    void stream_to(const ModelFile& file, const std::filesystem::path& part,
                   const ProgressFn& progress, detail::FileDigest& digest) const;
    // Gives a complete partial file whose digest matched its final name, durably: a crash must
    // never leave a file of the right size ("present") without its content.
    void install(const std::filesystem::path& part, const std::filesystem::path& dest) const;
    net::ClientOptions client_options() const;
    std::vector<ModelProfile> find_installed_profiles() const;

    class InstalledCache;

    std::filesystem::path dir_;
    DownloadSource source_;
    std::shared_ptr<InstalledCache> installed_;
};

// The partial file and the lock file beside a model file.
std::filesystem::path partial_path(const std::filesystem::path& dest);
std::filesystem::path lock_path(const std::filesystem::path& dest);

// The message of a file whose lock another downloader or import holds.
std::string lock_taken_message(const std::string& filename);

}  // namespace image_server
