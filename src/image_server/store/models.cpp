#include "image_server/store/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "image_server/platform/file_io.hpp"
#include "image_server/platform/file_lock.hpp"
#include "image_server/platform/folder_watch.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/codec.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

// Feeds `use` with the rest of `in`, one piece of at most CHUNK bytes at a time.
void read_pieces(platform::File& in, const std::function<void(std::string_view)>& use) {
    std::string buffer(CHUNK, '\0');
    while (std::size_t n = in.read_some(buffer.data(), buffer.size()))
        use(std::string_view(buffer.data(), n));
}

// Makes a rename in `folder` durable. A failure here loses nothing already written, and the
// file already stands under its name, so it is not reported.
void sync_folder(const fs::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

ModelError digest_mismatch(const fs::path& candidate, const ModelFile& file) {
    return ModelError(candidate.string() + " does not match the expected checksum for " +
                      file.filename());
}

// Copies `src` into `part` (replacing it), hashing each piece as it is written, and keeps the
// copy only when its digest matches: a read error or a source changed while it is read can
// then never reach the final name. `report` gets the bytes copied so far.
void copy_checked(const fs::path& src, const fs::path& part, const ModelFile& file,
                  const std::function<void(std::uint64_t)>& report) {
    auto discard = [&part] {
        std::error_code ignored;
        fs::remove(part, ignored);
    };
    std::string digest;
    try {
        platform::File in(src, O_RDONLY);
        platform::File out(part, O_WRONLY | O_CREAT | O_TRUNC);
        detail::FileDigest hash;
        read_pieces(in, [&](std::string_view piece) {
            out.write_all(piece);
            hash.add(piece);
            if (report) report(hash.hashed());
        });
        out.close();
        digest = hash.hex();
    } catch (...) {
        discard();  // unchecked bytes; a later download must not resume from them
        throw;
    }
    if (digest != file.sha256) {
        discard();
        throw digest_mismatch(src, file);
    }
}

// True when `a` and `b` lie on the same file system, where a rename can move a file.
bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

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
        if (!ec && actual == size) return here;
    }
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
        if (auto found = find_candidate(it->path(), name, size)) return found;
    }
    return std::nullopt;
}

}  // namespace

// Hashing a piece takes about as long as receiving and writing it; on a thread of its own it
// no longer adds to a download's time. A few recycled buffers carry the pieces over, and a full
// queue holds the writer back.
struct detail::FileDigest::Hasher {
    static constexpr std::size_t MAX_QUEUED = 4;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;   // pieces not yet hashed, in order
    std::vector<std::string> spare;  // buffers to use again
    bool hashing = false;            // the thread holds a piece
    bool stopping = false;
    // Touched by the writer only while the thread is idle (after `drain`).
    std::unique_ptr<util::Digest> digest;
    std::thread thread{[this] { run(); }};  // last: it uses everything above

    ~Hasher() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            std::string piece = std::move(queue.front());
            queue.pop_front();
            hashing = true;
            lock.unlock();
            digest->update(piece);
            lock.lock();
            hashing = false;
            spare.push_back(std::move(piece));
            changed.notify_all();
        }
    }

    void push(std::string_view bytes) {
        std::string buffer;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return queue.size() < MAX_QUEUED; });
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
        }
        buffer.assign(bytes);
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(buffer));
        }
        changed.notify_all();
    }

    // Queues `piece` itself and leaves a spare buffer (or an empty string) in its place.
    void push_buffer(std::string& piece) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return queue.size() < MAX_QUEUED; });
            queue.push_back(std::move(piece));
            piece.clear();
            if (!spare.empty()) {
                piece = std::move(spare.back());
                spare.pop_back();
            }
        }
        changed.notify_all();
    }

    // Waits until every piece pushed is hashed.
    void drain() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return queue.empty() && !hashing; });
    }
};

detail::FileDigest::FileDigest() : hasher_(std::make_unique<Hasher>()) { reset(); }

detail::FileDigest::~FileDigest() = default;

void detail::FileDigest::reset() {
    hasher_->drain();
    hasher_->digest = std::make_unique<util::Digest>(util::Digest::Kind::sha256);
    hashed_ = 0;
}

void detail::FileDigest::add(std::string_view bytes) {
    hasher_->push(bytes);
    hashed_ += bytes.size();
}

void detail::FileDigest::take(std::string& piece) {
    const std::size_t size = piece.size();
    hasher_->push_buffer(piece);
    hashed_ += size;
}

void detail::FileDigest::catch_up(const fs::path& path,
                                  const std::function<void(std::uint64_t)>& progress) {
    platform::File in(path, O_RDONLY);
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0) platform::throw_file_error("cannot read", path, errno);
    if (static_cast<std::uint64_t>(st.st_size) < hashed_) reset();
    if (::lseek(in.fd(), static_cast<off_t>(hashed_), SEEK_SET) < 0)
        platform::throw_file_error("cannot read", path, errno);
    read_pieces(in, [&](std::string_view piece) {
        add(piece);
        if (progress) progress(hashed_);
    });
}

std::string detail::FileDigest::hex() {
    hasher_->drain();
    return hasher_->digest->hex();
}

std::string sha256_of(const fs::path& path, const std::function<void(std::uint64_t)>& progress) {
    detail::FileDigest digest;
    digest.catch_up(path, progress);
    return digest.hex();
}

void detail::replace_with_retry(const fs::path& src, const fs::path& dest, int attempts,
                                Seconds pause_unit,
                                const std::function<void(const fs::path&, const fs::path&)>& rename,
                                const std::function<void(Seconds)>& pause) {
    for (int attempt = 0;; ++attempt) {
        try {
            rename(src, dest);
            return;
        } catch (const fs::filesystem_error& e) {
            if (!is_permission_error(e.code()) || attempt + 1 >= attempts) throw;
        }
        pause(pause_unit * (attempt + 1));
    }
}

void replace_with_retry(const fs::path& src, const fs::path& dest, int attempts,
                        Seconds pause_unit) {
    detail::replace_with_retry(
        src, dest, attempts, pause_unit,
        [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
        platform::pause_unless_interrupted);
}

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

// The installed profiles as last found, and how to tell that they still hold without asking
// the disk about every catalog file: the models folder is watched for changes
// (platform::FolderWatch), so a call costs one stat() of the folder (that it is still the folder
// watched) and one read of the watch. Any change that touches a catalog file's name (added, removed, renamed, written to,
// truncated, its attributes changed), or the folder itself, makes the next call look again, as
// does every call while no watch can be had. The answer is kept only where the watch sees every
// change that matters: a folder on a local file system, and catalog files that are neither
// symbolic links nor hard links (whose content can change under another name).
class ModelStore::InstalledCache {
public:
    explicit InstalledCache(fs::path dir) : dir_(std::move(dir)) {
        for (const ModelProfile& profile : PROFILES)
            for (const ModelFile& file : profile.files) names_.insert(file.filename());
    }
    InstalledCache(const InstalledCache&) = delete;
    InstalledCache& operator=(const InstalledCache&) = delete;

    // The same list object while it holds; a new one once something may have changed.
    std::shared_ptr<const std::vector<ModelProfile>> get(const ModelStore& store) {
        std::lock_guard lock(mutex_);
        const Folder now = folder();
        if (kept_ && now == folder_ && !changed()) return profiles_;
        kept_ = false;
        // Watching first: whatever changes while the folder is looked at is seen next time.
        const bool watched = watch(now);
        bool settled = true;
        auto found = std::make_shared<const std::vector<ModelProfile>>(scan(store, settled));
        if (watched && settled) {
            kept_ = true;
            folder_ = now;
            profiles_ = found;
        }
        return found;
    }

private:
    // The folder that the path names: its device and inode, or none (missing, or no folder:
    // then nothing is present, and the stat tells when that changes).
    using Folder = platform::FolderId;

    Folder folder() const { return platform::folder_id(dir_); }

    // The profiles whose files are all present, in the order and with the answers (failures
    // included) of is_present() asked of each profile's files in turn, each file once: one
    // lstat() per file asked about. `settled` turns false for a file that the watch cannot
    // follow.
    std::vector<ModelProfile> scan(const ModelStore& store, bool& settled) const {
        std::map<std::string, bool, std::less<>> present;
        auto is_present = [&](const ModelFile& file) {
            const std::string name = file.filename();
            if (auto known = present.find(name); known != present.end()) return known->second;
            struct stat st {};
            const fs::path path = store.path_for(file);
            bool here = false;
            if (::lstat(path.c_str(), &st) != 0) {
                const std::error_code ec(errno, std::generic_category());
                if (!is_absent(ec)) throw fs::filesystem_error("cannot read the attributes of", path, ec);
            } else if (S_ISLNK(st.st_mode)) {
                settled = false;
                here = store.is_present(file);
            } else {
                if (S_ISREG(st.st_mode) && st.st_nlink > 1) settled = false;
                here = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size;
            }
            present.emplace(name, here);
            return here;
        };
        std::vector<ModelProfile> out;
        for (const ModelProfile& profile : PROFILES)
            if (std::all_of(profile.files.begin(), profile.files.end(), is_present))
                out.push_back(profile);
        return out;
    }

    // A watch of the folder `now` with nothing pending. True when there is one (or no folder
    // to watch).
    bool watch(const Folder& now) {
        if (!now.exists) {
            watch_.close();
            return true;
        }
        return watch_.watch(dir_, now);
    }

    // True when a pending change may change the answer: to the folder itself, changes lost, or
    // to a catalog file; not to the partial and lock files that a download writes all the time.
    bool changed() {
        return folder_.exists &&
               watch_.changed([this](std::string_view name) { return names_.count(name) != 0; });
    }

    const fs::path dir_;
    std::set<std::string, std::less<>> names_;  // of every catalog file
    std::mutex mutex_;
    bool kept_ = false;  // profiles_ holds the answer while folder_ is the folder, unchanged
    Folder folder_;
    std::shared_ptr<const std::vector<ModelProfile>> profiles_;
    platform::FolderWatch watch_;
};

ModelStore::ModelStore(fs::path models_dir, DownloadSource source)
    : dir_(std::move(models_dir)),
      source_(std::move(source)),
      installed_(std::make_shared<InstalledCache>(dir_)) {}

fs::path ModelStore::path_for(const ModelFile& file) const {
    return dir_ / file.filename();
}

bool ModelStore::is_present(const ModelFile& file) const {
    // Asked often (every status poll): one stat() for the kind and the size, following links,
    // on the path of path_for() written out directly.
    std::string path = dir_.native();
    if (!path.empty() && path.back() != '/') path += '/';
    path += file.filename();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::error_code ec(errno, std::generic_category());
        if (is_absent(ec)) return false;
        throw fs::filesystem_error("cannot read the attributes of", path_for(file), ec);
    }
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size;
}

ProfileStatus ModelStore::status(const ModelProfile& profile) const {
    ProfileStatus result{profile, {}};
    for (const auto& file : profile.files)
        if (!is_present(file)) result.missing.push_back(file);
    return result;
}

std::vector<ModelProfile> ModelStore::installed_profiles() const { return *installed(); }

std::shared_ptr<const std::vector<ModelProfile>> ModelStore::installed() const {
    return installed_->get(*this);
}

std::vector<ModelProfile> ModelStore::find_installed_profiles() const {
    std::vector<ModelProfile> out;
    for (const auto& profile : PROFILES)
        if (std::all_of(profile.files.begin(), profile.files.end(),
                        [this](const ModelFile& file) { return is_present(file); }))
            out.push_back(profile);
    return out;
}

std::vector<std::string> ModelStore::verify(const ModelProfile& profile,
                                            const ProgressFn& progress) const {
    std::vector<std::string> problems;
    for (const auto& file : profile.files) {
        const fs::path path = path_for(file);
        const std::string name = file.filename();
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
        if (progress) report = [&](std::uint64_t done) { progress(file, done, file.size); };
        if (sha256_of(path, report) != file.sha256)
            problems.push_back(name + ": checksum mismatch (corrupted or different file)");
    }
    return problems;
}

void ModelStore::install(const fs::path& part, const fs::path& dest) const {
    // Read-only is enough to flush, and a moved-in source file may not be writable.
    platform::File(part, O_RDONLY).sync();
    replace_with_retry(part, dest, REPLACE_ATTEMPTS, source_.timings.replace_pause_unit);
    sync_folder(dest.parent_path());
}

// An import writes the same partial file as a download of that file would, so it takes the same
// per-file lock; the store's files only ever come to stand under their names by one rename.
std::vector<std::string> ModelStore::import_from(const fs::path& source,
                                                 const ModelProfile& profile, bool move,
                                                 const ProgressFn& progress) const {
    fs::create_directories(dir_);
    std::vector<std::string> not_found;
    for (const auto& file : profile.files) {
        if (is_present(file)) continue;
        const std::string name = file.filename();
        std::optional<fs::path> candidate;
        std::error_code ec;
        if (fs::is_directory(source, ec)) candidate = find_candidate(source, name, file.size);
        if (!candidate) {
            not_found.push_back(name);
            continue;
        }

        const fs::path dest = path_for(file);
        auto lock = platform::FileLock::try_acquire(lock_path(dest));
        if (!lock) throw ModelError(lock_taken_message(name));
        if (is_present(file)) continue;  // another import or download finished it meanwhile

        std::function<void(std::uint64_t)> report;
        if (progress) report = [&](std::uint64_t done) { progress(file, done, file.size); };
        const fs::path part = partial_path(dest);
        if (move && same_file_system(*candidate, dir_)) {
            // The rename keeps the very file that was hashed, so it is read once, here.
            if (sha256_of(*candidate, report) != file.sha256)
                throw digest_mismatch(*candidate, file);
            std::error_code moved;
            fs::rename(*candidate, part, moved);
            if (!moved) {
                install(part, dest);
                continue;
            }
            if (moved != std::errc::cross_device_link)
                throw fs::filesystem_error("cannot move", *candidate, part, moved);
            report = nullptr;  // a bind mount: copied below, and its progress is already told
        }
        copy_checked(*candidate, part, file, report);
        install(part, dest);
        if (move) fs::remove(*candidate);
    }
    return not_found;
}

}  // namespace image_server
