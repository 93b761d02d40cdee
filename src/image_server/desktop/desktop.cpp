#include "image_server/desktop/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "image_server/core/errors.hpp"
#include "image_server/platform/autostart.hpp"
#include "image_server/platform/desktop_shell.hpp"
#include "image_server/platform/file_io.hpp"
#include "image_server/platform/standard_streams.hpp"
#include "image_server/store/shipped.hpp"
#include "image_server/util/codec.hpp"
#include "image_server/util/json.hpp"
#include "image_server/util/text.hpp"

namespace image_server::desktop {

namespace {

std::filesystem::path autostart_file(const PathContext& context) {
    return platform::autostart_folder(context.getenv, home_dir(context)) / AUTOSTART_FILE;
}

// Unicode lower case of UTF-8 text; text that is not UTF-8 has only its ASCII letters lowered.
std::string lower_case(const std::string& text) {
    if (!util::is_valid_utf8(text)) return util::to_lower(text);
    std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lowered ? std::string(lowered.get()) : util::to_lower(text);
}

}  // namespace

std::filesystem::path assets_dir() { return shipped_dir() / "assets"; }

log::Logger logger() { return log::get("image_server.desktop"); }

void message_box(const std::string& text, bool error, const MessageBoxFallback& fallback) {
    if (platform::show_message_box(APP_NAME, text, error)) return;
    if (fallback && fallback(APP_NAME, text, error)) return;
    const std::string line = std::string(APP_NAME) + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string folder_suffix(const std::filesystem::path& root) {
    return util::sha1_hex(lower_case(root.string())).substr(0, 12);
}

InstanceLocks single_instance(const Paths& paths) {
    // Whether the program-wide name existed is not looked at: only the data folder decides.
    platform::NamedMutex program(MUTEX_NAME);
    platform::NamedMutex folder(std::string(MUTEX_NAME) + "-" + folder_suffix(paths.root));
    InstanceLocks locks{std::move(program), std::move(folder), std::nullopt};
    // Always in this order, and the data folder's lock only after the other was free: two
    // starts that meet in the runtime folder then never each take one of the two and both give
    // way. The first start makes the data folder here, a moment before its server start-up
    // would, so that its lock is there for every later start.
    if (!locks.folder.already_exists()) {
        std::error_code error;
        std::filesystem::create_directories(paths.root, error);
        locks.in_data_folder.emplace(platform::NamedMutex::at(paths.root / INSTANCE_LOCK_FILE));
    }
    return locks;
}

void redirect_stdio(const Paths& paths) {
    platform::redirect_streams_without_terminal(paths.logs() / "console.log");
}

std::vector<std::string> launch_command(const PathContext& context) {
    return {context.executable.string(), "--no-browser"};
}

bool autostart_enabled(const PathContext& context) {
    try {
        return platform::autostart_entry_present(autostart_file(context));
    } catch (const std::exception&) {
        return false;
    }
}

void set_autostart(bool enabled, const PathContext& context) {
    const auto file = autostart_file(context);
    if (enabled)
        platform::write_autostart_entry(file, APP_NAME, launch_command(context));
    else
        platform::remove_autostart_entry(file);
}

void copy(const std::string& text, const std::function<bool(const std::string&)>& fallback) {
    if (platform::copy_to_clipboard(text)) return;
    if (fallback && fallback(text)) return;
    throw RuntimeError(platform::NO_CLIPBOARD_PROGRAM_TEXT);
}

void open_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    platform::open_with_desktop(path.string());
}

void open_url(const std::string& url) { platform::open_with_desktop(url); }

namespace {

// The page of `link` in the pages' folder.
std::string page_name(const std::string& link) {
    return "studio-" + util::sha1_hex(link).substr(0, 12) + ".html";
}

}  // namespace

// A JavaScript string literal that cannot end the script element it stands in.
static std::string script_string(const std::string& text) {
    std::string out;
    for (char c : Json(text).dump()) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

std::string forwarding_page(const std::string& link) {
    const std::string attribute = util::html_escape(link);
    // The script form keeps the fragment exactly; the refresh is there for browsers without
    // scripts.
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"refresh\" content=\"0;url=" + attribute + "\">"
           "<title>" + APP_NAME + "</title></head><body>"
           "<script>location.replace(" + script_string(link) + ");</script>"
           "<a href=\"" + attribute + "\">Open the studio</a></body></html>\n";
}

std::string studio_pages_name(const std::filesystem::path& root) {
    return "image-server-studio-" + folder_suffix(root);
}

std::string tray_images_name(const std::filesystem::path& root) {
    return "image-server-tray-" + folder_suffix(root);
}

StudioPages::StudioPages(const std::filesystem::path& root) {
    runtime_.emplace(studio_pages_name(root));
    if (runtime_->held()) return;
    runtime_.reset();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    in_data_folder_.emplace(root / DATA_FOLDER_PAGES);
    if (!in_data_folder_->held()) in_data_folder_.reset();
}

int StudioPages::folder_fd() const {
    return runtime_ ? runtime_->fd() : in_data_folder_ ? in_data_folder_->fd() : -1;
}

std::filesystem::path StudioPages::folder_path() const {
    return runtime_ ? runtime_->path() : in_data_folder_ ? in_data_folder_->path() : std::filesystem::path();
}

void StudioPages::open(const std::string& link) const {
    // The key stands in the fragment: without a private page, the studio opens without it.
    const std::string without_key = link.substr(0, link.find('#'));
    if (folder_fd() < 0) return open_url(without_key);
    const std::string name = page_name(link);
    int fd = ::openat(folder_fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return open_url(without_key);
    const std::filesystem::path page = folder_path() / name;
    platform::File file(page, platform::UniqueFd(fd));
    ::fchmod(fd, 0600);
    file.write_all(forwarding_page(link));
    file.close();
    open_url(page.string());
}

std::string api_url(const Settings& settings) { return local_base_url(settings) + "/v1"; }

}  // namespace image_server::desktop
