/*
 * Writes, detects and deletes an XDG autostart desktop entry. The Exec value is built in three
 * passes: quote each argument, double each percent sign, then apply the string escapes. A reader
 * undoing these in the reverse order gets the argument vector back. write_autostart_entry writes
 * through a temporary file that is renamed over the target.
 */
#include "image_server/platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image_server/platform/file_io.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

namespace {

// One argument in double quotes, with the four characters that stay special inside them escaped.
std::string quoted_argument(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        // Inside double quotes these four characters keep a meaning, so each gets a backslash;
        // spaces and other characters need none.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::filesystem::path autostart_folder(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::filesystem::path& home) {
    // The base directory rules ignore a relative value.
    auto config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME falls through to home/.config, just as an unset one does.
    if (config && std::filesystem::path(*config).is_absolute())
        return std::filesystem::path(*config) / "autostart";
    return home / ".config" / "autostart";
}

std::string desktop_string_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            // Each character is handled once, so the backslashes this pass adds are never escaped
            // again.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktop_exec_value(const std::vector<std::string>& argv) {
    // Readers undo the string escapes first, then split the quoted arguments, then expand
    // field codes: so the writer quotes first, doubles each "%" and escapes the string last.
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += quoted_argument(arg);
    }
    std::string codes;
    for (char c : line) {
        codes += c;
        // Example: argv {"a\b", "50%"} becomes "a\\b" "50%" after quoting and "50%%" after
        // doubling; the string pass then doubles the backslashes again, giving "a\\\\b".
        if (c == '%') codes += '%';
    }
    return desktop_string_value(codes);
}

bool autostart_entry_present(const std::filesystem::path& file) {
    std::error_code ec;
    // symlink_status examines the link itself, so a dangling link still counts as present.
    return std::filesystem::exists(std::filesystem::symlink_status(file, ec)) && !ec;
}

void write_autostart_entry(const std::filesystem::path& file, const std::string& name,
                           const std::vector<std::string>& argv) {
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=" + desktop_string_value(name) + "\n"
                             "Exec=" + desktop_exec_value(argv) + "\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    std::filesystem::create_directories(file.parent_path());
    // The temporary file sits in the target's folder, so the rename stays on one file system and
    // replaces the entry in one step.
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) throw_file_error("cannot write the autostart entry", file, errno);
    // From here on, any failure removes the temporary file before the exception passes on, so no
    // stray dot-file stays in the folder.
    try {
        File out(temp, std::move(fd));
        // mkostemp creates the file readable by its owner only; the entry gets ordinary 0644
        // rights instead.
        if (::fchmod(out.fd(), 0644) != 0) throw_file_error("cannot write", temp, errno);
        out.write_all(text);
        // Syncing and closing before the rename means the name never leads to a partly written
        // entry; close also reports a write that failed late.
        out.sync();
        out.close();
        if (::rename(temp.c_str(), file.c_str()) != 0)
            throw_file_error("cannot write the autostart entry", file, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

void remove_autostart_entry(const std::filesystem::path& file) {
    // An absent entry (ENOENT) is already the wanted state and is not an error.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw_file_error("cannot remove the autostart entry", file, errno);
}

}  // namespace image_server::platform
