/*
 * Keeps a folder of model files in line with profiles that give each file's name, size and
 * SHA-256. Presence is judged by name and size, and verification adds the checksum. An import
 * looks under a source folder for a file of the right name and size and takes that file's lock,
 * then checks the checksum. It then writes the file to a partial path beside its destination and
 * renames that path into place, retrying permission errors. The store's files therefore reach
 * their final names only through that rename.
 */
#include "image_server/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "image_server/platform/file_io.hpp"
#include "image_server/platform/file_lock.hpp"
#include "image_server/util/codec.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

// Copies the content (not the permissions) of `src` to `dest`, replacing `dest`.
void copy_content(const fs::path& src, const fs::path& dest) {
    platform::File in(src, O_RDONLY);
    // O_TRUNC cuts an existing destination to zero first, so a shorter source leaves no stale tail
    // behind it.
    platform::File out(dest, O_WRONLY | O_CREAT | O_TRUNC);
    std::string buffer(CHUNK, '\0');
    while (std::size_t n = in.read_some(buffer.data(), buffer.size()))
        out.write_all(std::string_view(buffer.data(), n));
    // Syncs before the caller renames the partial file into place, so the content is flushed
    // before the final name appears.
    out.sync();
}

// Moves `src` to `dest`: a rename where the file system allows it, else a copy and a delete.
void move_file(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    fs::rename(src, dest, ec);
    if (!ec) return;
    // Only a rename across file systems falls back to copying; any other error, such as a missing
    // source or a permission problem, is thrown.
    if (ec != std::errc::cross_device_link)
        throw fs::filesystem_error("cannot move", src, dest, ec);
    copy_content(src, dest);
    // This remove has no error_code, so a failed delete throws even though the destination already
    // holds the full copy.
    fs::remove(src);
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A path component that is a regular file gives not_a_directory, which counts as absent, since
// nothing can stand under it.
bool is_absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// The first entry named `name` of exactly `size` bytes: in `folder` itself, then in its
// subfolders depth first, each in the order the system lists them. Links to folders are not
// entered; folders that cannot be read are passed over.
std::optional<fs::path> find_candidate(const fs::path& folder, const std::string& name,
                                       std::uint64_t size) {
    std::error_code ec;
    const fs::path here = folder / name;
    if (fs::is_regular_file(here, ec)) {
        auto actual = fs::file_size(here, ec);
        // A same-named file of the wrong size, or one whose size cannot be read, does not end the
        // search; subfolders are still tried.
        if (!ec && actual == size) return here;
    }
    fs::directory_iterator it(folder, ec);
    // Stops at the first error in opening or advancing the listing, so an unreadable folder
    // contributes nothing past the entries already seen.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        // An entry whose type cannot be read makes is_directory false, so it is skipped.
        if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
        if (auto found = find_candidate(it->path(), name, size)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::string sha256_of(const fs::path& path, const std::function<void(std::uint64_t)>& progress) {
    platform::File file(path, O_RDONLY);
    util::Digest digest(util::Digest::Kind::sha256);
    std::string buffer(CHUNK, '\0');
    std::uint64_t done = 0;
    // A read of zero bytes ends the loop. The progress callback gets the running total, for
    // example 2 × CHUNK after two full reads.
    while (std::size_t n = file.read_some(buffer.data(), buffer.size())) {
        digest.update(buffer.data(), n);
        done += n;
        if (progress) progress(done);
    }
    return digest.hex();
}

void detail::replace_with_retry(const fs::path& src, const fs::path& dest, int attempts,
                                Seconds pause_unit,
                                const std::function<void(const fs::path&, const fs::path&)>& rename,
                                const std::function<void(Seconds)>& pause) {
    // The pause grows linearly. With attempts 4 and a pause unit of 2 s, it waits 2, 4 and 6 s and
    // then rethrows the fourth failure. With attempts of 1 or less, the first failure is rethrown.
    for (int attempt = 0;; ++attempt) {
        try {
            rename(src, dest);
            return;
        } catch (const fs::filesystem_error& e) {
            // Only permission errors are retried; any other failure is rethrown at once.
            if (!is_permission_error(e.code()) || attempt + 1 >= attempts) throw;
        }
        pause(pause_unit * (attempt + 1));
    }
}

void replace_with_retry(const fs::path& src, const fs::path& dest, int attempts,
                        Seconds pause_unit) {
    // The detail overload takes the rename and the pause as parameters; here they are the real
    // rename and a thread sleep.
    detail::replace_with_retry(
        src, dest, attempts, pause_unit,
        [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
        [](Seconds pause) { std::this_thread::sleep_for(pause); });
}

// Appends to the whole name rather than replacing the extension: "model.bin" becomes
// "model.bin.part".
fs::path partial_path(const fs::path& dest) {
    fs::path out = dest;
    out += ".part";
    return out;
}

fs::path lock_path(const fs::path& dest) {
    fs::path out = dest;
    out += ".lock";
    return out;
}

std::string lock_taken_message(const std::string& filename) {
    return filename +
           " is already being downloaded by another program (the studio's setup page or another "
           "'models download'). Wait for it to finish.";
}

ModelStore::ModelStore(fs::path models_dir, DownloadSource source)
    : dir_(std::move(models_dir)), source_(std::move(source)) {}

fs::path ModelStore::path_for(const ModelFile& file) const {
    return dir_ / file.filename();
}

bool ModelStore::is_present(const ModelFile& file) const {
    const fs::path path = path_for(file);
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Errors other than absence throw, so an unreadable folder is not taken for a missing file.
    if (ec) {
        if (is_absent(ec)) return false;
        throw fs::filesystem_error("cannot read the attributes of", path, ec);
    }
    if (!fs::is_regular_file(status)) return false;
    // Only the size is compared; checksums are left to verify.
    return fs::file_size(path) == file.size;
}

ProfileStatus ModelStore::status(const ModelProfile& profile) const {
    ProfileStatus result{profile, {}};
    for (const auto& file : profile.files)
        if (!is_present(file)) result.missing.push_back(file);
    return result;
}

std::vector<ModelProfile> ModelStore::installed_profiles() const {
    std::vector<ModelProfile> out;
    for (const auto& profile : PROFILES)
        if (status(profile).installed()) out.push_back(profile);
    return out;
}

std::vector<std::string> ModelStore::verify(const ModelProfile& profile,
                                            const ProgressFn& progress) const {
    std::vector<std::string> problems;
    for (const auto& file : profile.files) {
        const fs::path path = path_for(file);
        const std::string name = file.filename();
        // Problems are collected rather than thrown. The checksum is computed only when the size
        // already matches.
        if (!fs::is_regular_file(path)) {
            problems.push_back(name + ": missing");
            continue;
        }
        const auto actual = fs::file_size(path);
        if (actual != file.size) {
            problems.push_back(name + ": wrong size (" + std::to_string(actual) +
                               " bytes, expected " + std::to_string(file.size) + ")");
            continue;
        }
        std::function<void(std::uint64_t)> report;
        // The lambda captures file by reference and is used only within this iteration's sha256_of
        // call.
        if (progress) report = [&](std::uint64_t done) { progress(file, done, file.size); };
        if (sha256_of(path, report) != file.sha256)
            problems.push_back(name + ": checksum mismatch (corrupted or different file)");
    }
    return problems;
}

// An import writes the same partial file as a download of that file would, so it takes the same
// per-file lock; the store's files only ever come to stand under their names by one rename.
std::vector<std::string> ModelStore::import_from(const fs::path& source,
                                                 const ModelProfile& profile, bool move,
                                                 const ProgressFn& progress) const {
    // The folder must exist before the lock and partial files can be created in it.
    fs::create_directories(dir_);
    std::vector<std::string> not_found;
    for (const auto& file : profile.files) {
        if (is_present(file)) continue;
        const std::string name = file.filename();
        std::optional<fs::path> candidate;
        std::error_code ec;
        // A source that is not a folder, or cannot be checked, reports every missing file as not
        // found instead of throwing.
        if (fs::is_directory(source, ec)) candidate = find_candidate(source, name, file.size);
        if (!candidate) {
            not_found.push_back(name);
            continue;
        }

        const fs::path dest = path_for(file);
        auto lock = platform::FileLock::try_acquire(lock_path(dest));
        // A lock held elsewhere aborts the whole import; files already imported in earlier
        // iterations stay in place.
        if (!lock) throw ModelError(lock_taken_message(name));
        // Checked again under the lock, since the first check ran before it was taken.
        if (is_present(file)) continue;  // another import or download finished it meanwhile

        std::function<void(std::uint64_t)> report;
        if (progress) report = [&](std::uint64_t done) { progress(file, done, file.size); };
        // The checksum is checked before any move, so a mismatched candidate is left where it was
        // found.
        if (sha256_of(*candidate, report) != file.sha256)
            throw ModelError(candidate->string() + " does not match the expected checksum for " +
                             name);

        const fs::path part = partial_path(dest);
        if (move)
            move_file(*candidate, part);
        else
            copy_content(*candidate, part);
        replace_with_retry(part, dest, REPLACE_ATTEMPTS, source_.timings.replace_pause_unit);
    }
    // Lists only names for which no candidate was found; a checksum mismatch throws instead.
    return not_found;
}

}  // namespace image_server
