#include "image_server/platform/desktop_shell.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "image_server/platform/process.hpp"
#include "image_server/platform/unique_fd.hpp"

namespace image_server::platform {

namespace {

bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// A sealed in-memory file holding `bytes`, read from its start: a child's standard input that
// never blocks the writer, however long the text.
UniqueFd memory_file(const std::string& bytes) {
    UniqueFd fd(::memfd_create("input", MFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::system_category(), "Cannot create a memory file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::system_category(), "Cannot write a memory file");
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::system_category(), "Cannot rewind a memory file");
    return fd;
}

std::optional<std::vector<std::string>> clipboard_command() {
    if (env_set("WAYLAND_DISPLAY") && find_program("wl-copy")) return std::vector<std::string>{"wl-copy"};
    if (find_program("xclip")) return std::vector<std::string>{"xclip", "-selection", "clipboard", "-in"};
    if (find_program("xsel")) return std::vector<std::string>{"xsel", "--clipboard", "--input"};
    return std::nullopt;
}

// The box through `argv`; false when it could not be shown (the program is missing, cannot
// start, or ends with a status other than closed-by-the-user).
bool run_dialog(const std::vector<std::string>& argv) {
    if (!find_program(argv.front())) return false;
    try {
        SpawnOptions options;
        options.argv = argv;
        options.output = Output::discard;
        ChildProcess dialog(options);
        int status = dialog.wait();
        // 0: OK; 1: closed with Escape or the window's close button.
        return status == 0 || status == 1;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

bool display_available() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

void open_with_desktop(const std::string& target) {
    SpawnOptions options;
    options.argv = {"xdg-open", target};
    options.output = Output::discard;
    // The browser or file manager it starts belongs to the user's session, not to us.
    options.bind_to_parent = false;
    options.leave_descendants = true;
    auto opener = std::make_shared<ChildProcess>(options);
    // xdg-open may wait for what it started; someone must still reap it when it ends.
    std::thread([opener] { opener->wait(); }).detach();
}

bool copy_to_clipboard(const std::string& text) {
    auto command = clipboard_command();
    if (!command) return false;
    UniqueFd input = memory_file(text);
    SpawnOptions options;
    options.argv = *command;
    options.output = Output::discard;
    options.input_fd = input.get();
    // The clipboard's owner stays behind once the program has ended; it must survive us.
    options.bind_to_parent = false;
    options.leave_descendants = true;
    ChildProcess copier(options);
    copier.wait();
    return true;
}

bool show_message_box(const std::string& title, const std::string& text, bool error) {
    return run_dialog({"zenity", error ? "--error" : "--info", "--no-markup", "--title=" + title,
                       "--text=" + text}) ||
           run_dialog({"kdialog", "--title", title, error ? "--error" : "--msgbox", text});
}

}  // namespace image_server::platform
