// The tray application: the HTTP server on a thread of its own ("http-server"), the icon whose
// dot and title show the server's status, the status watcher ("tray-status") that recomputes
// that status every 2 seconds, the menu with its actions, and the orders of start and Quit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_server/core/timings.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/desktop/icon.hpp"
#include "image_server/desktop/server_thread.hpp"
#include "image_server/desktop/status.hpp"
#include "image_server/store/paths.hpp"
#include "image_server/tray/tray_icon.hpp"

namespace image_server::tray {

// A flag that is set once and can be waited for with a time limit, from any thread.
class StopEvent {
public:
    void set();
    bool is_set() const;
    // True when the flag is set, at once or within `limit`.
    bool wait_for(Seconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

struct TrayOptions {
    // Open the studio once the icon is ready; otherwise show a notification.
    bool open_browser = true;
    // The studio's address with the API key, for the live settings.
    std::function<std::string(const Settings&)> studio_link;
    // Opens a studio link in the browser (through the program's forwarding pages).
    std::function<void(const std::string&)> open_studio;
    Timings timings{};
    std::filesystem::path icon_file = desktop::assets_dir() / "icon.png";
    // A private folder, held by the caller, for the files of the icon's images (a temporary
    // folder of the icon's own when empty).
    std::filesystem::path icon_images_folder;
};

// How a run of the tray ended.
enum class TrayEnd { quit, server_stopped };

inline constexpr const char* NOTIFICATION_TEXT =
    "Running in the background. Click the tray icon to open the studio.";
inline constexpr const char* SERVER_STOPPED_TEXT =
    "The image server stopped unexpectedly. See the logs folder for details.";

class TrayApp {
public:
    // Loads the icon (a missing or unreadable file fails here) and builds the hidden tray icon;
    // starts no thread.
    TrayApp(std::unique_ptr<desktop::TrayServer> server, Paths paths, TrayOptions options);
    // Ends the status watcher and waits for the threads that are done or about to be.
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Runs the tray on the calling thread until Quit (the menu's, or SIGINT or SIGTERM) or the
    // server's own end.
    TrayEnd run();

    // The menu's actions.
    void quit();
    void open_studio();

    // The server's API base URL for clients.
    std::string api_url() const;
    std::string status() const;
    // The server thread is still running (Quit stopped waiting for it).
    bool server_running() const;

private:
    void on_ready();
    void serve();
    void watch();
    desktop::TrayStatus state();
    void apply(const desktop::TrayStatus& status);
    std::vector<MenuItem> menu();
    void toggle_autostart();
    // Puts `text` on the clipboard; a failure is logged and shown in a message box that names
    // `what` was copied.
    void copy(const std::string& what, const std::string& text);
    // An error message box: a dialog program's, else the toolkit's own, else the error stream.
    void message_box(const std::string& text);
    void set_status(const std::string& text);
    const Settings& settings() const { return server_->services().settings; }

    std::unique_ptr<desktop::TrayServer> server_;
    const Paths paths_;
    const TrayOptions options_;
    desktop::RgbaImage base_icon_;
    std::map<desktop::Rgb, desktop::RgbaImage> icons_;
    mutable std::mutex status_lock_;
    std::string status_;
    StopEvent stop_;
    StopEvent server_done_;
    std::atomic<bool> server_thread_started_{false};
    std::atomic<TrayEnd> end_{TrayEnd::quit};
    std::unique_ptr<TrayIcon> icon_;
    std::thread server_thread_;
    std::thread status_thread_;
    std::thread studio_timer_;
};

}  // namespace image_server::tray
