// Downloads of the model store: one file at a time under its lock, into a partial file that a
// later attempt (or run) resumes with a byte-range request, checked by size and SHA-256 before
// it takes its name. The digest is taken as the bytes arrive (after the bytes already on disk
// when resuming), so a finished file of several gigabytes is not read again to check it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>

#include "image_server/core/log.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/platform/file_lock.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/text.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

log::Logger logger() {
    return log::get("image_server.models");
}

// Carries a failure that is not the transfer's through an attempt, so that it is not mistaken
// for a transfer failure and retried: a progress callback's own, or one while hashing what the
// partial file already holds. It is thrown again unchanged.
struct PassThrough {
    std::exception_ptr error;
};

// Written bytes are handed to the disk in windows of this size, without waiting: the flush
// before the rename then finds little left to write (it would otherwise wait for the whole file
// at the end, a fifth of a 2 GiB download's time), and a download of many gigabytes never holds
// them all as unwritten pages.
constexpr std::uint64_t WRITEBACK_WINDOW = 8 * CHUNK;

// The size of each write of a received chunk. The page cache takes a new file's bytes fastest in
// writes of a few pages: a large write is given large page-cache blocks, and on a machine whose
// memory was just freed in small pages (another download's file removed, say) 2 GiB written in
// 1 MiB writes took 4.7 s against 0.6 s in writes of 32 KiB (the whole download 6 s against 2 s).
constexpr std::size_t WRITE_PIECE = 32 * 1024;

// Writes `bytes` at the end of `file` in pieces of WRITE_PIECE bytes.
void write_in_pieces(platform::File& file, std::string_view bytes) {
    for (; !bytes.empty(); bytes.remove_prefix(std::min(bytes.size(), WRITE_PIECE)))
        file.write_all(bytes.substr(0, WRITE_PIECE));
}

// Starts writing a range of the file to the disk without waiting for it. Only a hint.
void start_writeback(const platform::File& file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    ::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)length;
#endif
}

}  // namespace

net::ClientOptions ModelStore::client_options() const {
    net::ClientOptions options;
    options.allowed_schemes = source_.allowed_schemes;
    options.connect_timeout = source_.timings.download_connect_timeout;
    options.read_timeout = source_.timings.download_read_timeout;
    options.chunk_size = CHUNK;
    return options;
}

void ModelStore::download(const ModelProfile& profile, const ProgressFn& progress) const {
    fs::create_directories(dir_);
    for (const auto& file : profile.files) {
        if (is_present(file)) {
            logger()->info("{} already present", file.filename());
            continue;
        }
        download_file(file, progress);
    }
}

void ModelStore::download_file(const ModelFile& file, const ProgressFn& progress,
                               int retries) const {
    const fs::path dest = path_for(file);
    auto lock = platform::FileLock::try_acquire(lock_path(dest));
    if (!lock) throw ModelError(lock_taken_message(file.filename()));
    // A downloader that held the lock a moment ago may have finished the file.
    if (is_present(file)) return;
    download_locked(file, dest, progress, retries);
}

void ModelStore::download_locked(const ModelFile& file, const fs::path& dest,
                                 const ProgressFn& progress, int retries) const {
    const fs::path part = partial_path(dest);
    const std::string name = file.filename();
    detail::FileDigest digest;  // of the partial file's content, kept across attempts
    for (int attempt = 1; attempt <= retries; ++attempt) {
        std::string failure;
        try {
            stream_to(file, part, progress, digest);
            break;
        } catch (const PassThrough& other) {
            std::rethrow_exception(other.error);
        } catch (const TransferError& e) {
            if (attempt == retries)
                std::throw_with_nested(ModelError("Download of " + name + " failed: " + e.what()));
            failure = e.what();
        } catch (const std::system_error& e) {
            if (attempt == retries)
                std::throw_with_nested(ModelError("Download of " + name + " failed: " + e.what()));
            failure = e.what();
        }
        const Seconds pause = source_.timings.download_retry_pause_base * std::pow(2.0, attempt);
        logger()->warn("Download of {} interrupted ({}); retrying in {}s", name, failure,
                       util::number_text(pause.count()));
        // Ctrl+C in a command ends the pause at once; the partial file stays for the next run.
        platform::pause_unless_interrupted(pause);
    }

    const auto received = fs::file_size(part);
    if (received != file.size) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw ModelError(name + ": downloaded " + std::to_string(received) + " bytes, expected " +
                         std::to_string(file.size) +
                         "; the partial file was removed, so try again");
    }
    digest.catch_up(part);  // reads nothing unless the file holds bytes the digest has not seen
    if (digest.hex() != file.sha256) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw ModelError(name + ": checksum mismatch after download; the partial file was removed");
    }
    install(part, dest);
}

void ModelStore::stream_to(const ModelFile& file, const fs::path& part,
                           const ProgressFn& progress, detail::FileDigest& digest) const {
    std::uint64_t done = 0;
    if (fs::exists(part)) done = fs::file_size(part);
    if (done > file.size) {
        fs::remove(part);
        done = 0;
    }
    try {
        if (done > 0)
            digest.catch_up(part);
        else
            digest.reset();
    } catch (...) {
        throw PassThrough{std::current_exception()};
    }
    if (done == file.size) return;

    net::HeaderList headers;
    if (done > 0) headers.emplace_back("Range", "bytes=" + std::to_string(done) + "-");

    std::optional<platform::File> out;  // the partial file, opened once the answer is known
    std::uint64_t writeback_from = 0;    // where the bytes not yet handed to the disk begin
    auto on_head = [&](const net::ResponseHead& head) {
        if (head.status == 200 && done > 0) {
            done = 0;  // the range was ignored: the whole file comes again
            digest.reset();
        } else if (head.status != 200 && head.status != 206) {
            net::raise_for_status(head);
        }
        out.emplace(part, O_WRONLY | O_CREAT | (done > 0 ? O_APPEND : O_TRUNC));
        writeback_from = done;
    };
    auto on_chunk = [&](std::string& chunk) {
        // Never grow past the catalog size; the digest check decides about the rest.
        const auto keep =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), file.size - done));
        chunk.resize(keep);
        write_in_pieces(*out, chunk);
        digest.take(chunk);  // the digest's thread hashes this very buffer, no copy
        done += keep;
        if (done - writeback_from >= WRITEBACK_WINDOW) {
            start_writeback(*out, writeback_from, done - writeback_from);
            writeback_from = done;
        }
        if (progress) {
            try {
                progress(file, done, file.size);
            } catch (...) {
                throw PassThrough{std::current_exception()};
            }
        }
        return done < file.size;
    };
    net::stream_get(file.url_with_base(source_.hub_base), headers, on_head, on_chunk,
                     client_options());
    if (out) out->close();
}

}  // namespace image_server
