// A desktop for tests: Xvfb on a display number of its own, a session bus without a
// StatusNotifier host, and trayer as the XEmbed tray, all ended with the object (asked to end,
// so that the display's and the bus's sockets in /tmp go with them). Tests skip
// (with the reason) when the programs are not installed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_server/desktop/icon.hpp"
#include "image_server/platform/process.hpp"

namespace test_support {

class DesktopSession {
public:
    // Empty when every program is there; otherwise what is missing.
    static std::string missing_programs();

    DesktopSession();
    ~DesktopSession();

    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_; }

    // `argv` run with the session's environment plus `env` ("NAME=value"), through env(1).
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env = {}) const;
    // xdotool with `args` on this display; its standard output.
    std::string xdotool(const std::vector<std::string>& args) const;
    // The whole screen.
    image_server::desktop::RgbaImage screenshot() const;
    // The text on the clipboard, as another client of the display reads it (UTF-8); none when
    // no client holds the clipboard or it gives no text within `limit`.
    std::optional<std::string> clipboard(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The visible windows named exactly `name`.
    std::vector<std::string> windows_named(const std::string& name) const;
    // Closes the window `id` as a user would: gives it the focus and presses Return.
    void press_return_in(const std::string& id) const;

private:
    void start_session();
    // Ends every program of the session in order, so that none leaves its sockets behind.
    void end_session();

    std::unique_ptr<image_server::platform::ChildProcess> xvfb_;
    // Displays of attempts that did not come up, held until the session ends.
    std::vector<std::unique_ptr<image_server::platform::ChildProcess>> abandoned_;
    std::unique_ptr<image_server::platform::ChildProcess> bus_daemon_;
    std::unique_ptr<image_server::platform::ChildProcess> tray_;
    std::string display_;
    std::string bus_;
};

}  // namespace test_support
