/*
 * Builds ZIP bytes in memory by running libarchive's ZIP writer with a callback that appends each
 * written block to a std::string. make_zip writes one header per entry, adds contents for files,
 * then closes the writer before returning the string.
 */
#include "test_zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace test_support {

namespace {

// `out` is the std::string given as client data to archive_write_open. Returning the full length
// tells libarchive that the whole block was taken.
la_ssize_t append(archive*, void* out, const void* buffer, size_t length) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // With 1, libarchive does not pad the final block with zeros, so the output holds only the
    // archive's own bytes.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot start a ZIP archive");
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        switch (e.kind) {
        case ZipEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case ZipEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link_target.c_str());
            break;
        }
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        archive_write_header(a, entry);
        if (e.kind == ZipEntry::Kind::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the ZIP's trailing central directory through the callback, so `out` is
    // complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace test_support
