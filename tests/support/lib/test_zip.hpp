// ZIP archives made in tests (libarchive's writer), including malformed and hostile ones.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ZipEntry {
    enum class Kind { file, folder, symlink };
    std::string name;            // stored exactly as given ("../x" and "/x" included)
    std::string data;            // file contents
    int mode = 0644;             // permission bits
    Kind kind = Kind::file;
    std::string link_target;     // for symlinks

    static ZipEntry file(std::string name, std::string data, int mode = 0644) {
        return {std::move(name), std::move(data), mode, Kind::file, {}};
    }
    static ZipEntry folder(std::string name) { return {std::move(name), {}, 0755, Kind::folder, {}}; }
    static ZipEntry symlink(std::string name, std::string target) {
        return {std::move(name), {}, 0777, Kind::symlink, std::move(target)};
    }
};

// The bytes of a ZIP archive holding `entries` in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace test_support
