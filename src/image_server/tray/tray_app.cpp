/*
 * Runs the desktop tray icon around an HTTP server. Once the icon shows, `on_ready` starts up to
 * three threads: `serve` runs the server, `watch` polls its status and repaints the icon, and a
 * timer may open the studio. `stop_` is the shared signal: `quit` sets it, asks the server to
 * exit, waits a bounded time and stops the icon, and every thread checks it so that a server
 * ending after Quit shows no message. The status text is shared between the watcher and the menu
 * under `status_lock_`; `end_` records why `run` returned.
 */
#include "image_server/tray/tray_app.hpp"

#include <cstdio>
#include <future>
#include <system_error>

#include "image_server/core/errors.hpp"
#include "image_server/core/version.hpp"
#include "image_server/platform/process.hpp"

namespace image_server::tray {

namespace {

// What a thread without anyone to report to says before it ends.
void report(const std::string& what, std::exception_ptr failure) {
    // Written straight to stderr and flushed, since nothing remains to show or log it.
    std::string line = what + ": " + log::describe_error(failure) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void StopEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    // Waiters are woken after the lock is released; each rechecks the flag through its predicate.
    changed_.notify_all();
}

bool StopEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopEvent::wait_for(Seconds limit) const {
    std::unique_lock lock(mutex_);
    // True at once when already set, true as soon as it is set, false only after the full limit;
    // the predicate absorbs spurious wakeups.
    return changed_.wait_for(lock, limit, [this] { return set_; });
}

TrayApp::TrayApp(std::unique_ptr<desktop::TrayServer> server, Paths paths, TrayOptions options)
    : server_(std::move(server)), paths_(std::move(paths)), options_(std::move(options)) {
    // Each of the four dot colours gets its icon once; `apply` looks them up with `at`, which
    // throws for any other colour.
    base_icon_ = desktop::load_icon(options_.icon_file);
    for (desktop::Rgb colour : {desktop::GREEN, desktop::AMBER, desktop::RED, desktop::BLUE})
        icons_.emplace(colour, desktop::icon_with_dot(base_icon_, colour));
    status_ = desktop::starting_status().text;
    icon_ = std::make_unique<TrayIcon>("TessivraneImageServer", icons_.at(desktop::AMBER),
                                       desktop::APP_NAME, menu(), options_.icon_images_folder);
}

TrayApp::~TrayApp() {
    // The watcher would poll until the process ends: it ends with the application instead.
    stop_.set();
    // `stop_` is set first, so the watcher and the timer return within one wait and these joins
    // finish.
    if (status_thread_.joinable()) status_thread_.join();
    if (studio_timer_.joinable()) studio_timer_.join();
    if (server_thread_.joinable()) {
        if (server_done_.is_set()) {
            server_thread_.join();
        } else {
            // It still uses the server: both are left to the end of the process.
            server_thread_.detach();
            (void)server_.release();
        }
    }
    icon_.reset();
}

TrayEnd TrayApp::run() {
    // Ctrl+C in a terminal and the session's end stop the server in order, as Quit does.
    icon_->on_end_signals([this] { quit(); });
    // Blocks until the icon stops; `end_` is read only after that.
    icon_->run([this] { on_ready(); });
    return end_.load();
}

void TrayApp::on_ready() {
    icon_->set_visible(true);
    // Set before the thread starts so that `quit` and `server_running` see it.
    server_thread_started_ = true;
    server_thread_ = std::thread([this] { serve(); });
    status_thread_ = std::thread([this] { watch(); });
    if (options_.open_browser) {
        studio_timer_ = std::thread([this] {
            // A Quit before then opens nothing.
            if (stop_.wait_for(options_.timings.tray_studio_delay)) return;
            try {
                open_studio();
            } catch (...) {
                report("Could not open the studio", std::current_exception());
            }
        });
    } else {
        try {
            icon_->notify(NOTIFICATION_TEXT, desktop::APP_NAME);
        } catch (...) {
            // A notification is a courtesy; the tray runs without it.
        }
    }
}

void TrayApp::serve() {
    platform::set_thread_name("http-server");
    try {
        server_->run();
    } catch (...) {
        log::log_with_error(desktop::logger(), spdlog::level::err, "Server crashed",
                            std::current_exception());
    }
    server_done_.set();
    // `stop_` set means Quit asked for this end: no message, and `end_` is left as it was.
    if (stop_.is_set()) return;
    message_box(SERVER_STOPPED_TEXT);
    end_ = TrayEnd::server_stopped;
    // Stopping the icon returns `run`, which then reports `server_stopped`.
    icon_->stop();
}

void TrayApp::quit() {
    stop_.set();
    set_status("Stopping\u2026");
    server_->request_exit();
    // A bounded wait: if the server is still running when it ends, the icon stops anyway and the
    // destructor detaches the thread.
    if (server_thread_started_) server_done_.wait_for(options_.timings.tray_quit_wait);
    icon_->stop();
}

bool TrayApp::server_running() const { return server_thread_started_ && !server_done_.is_set(); }

void TrayApp::open_studio() { options_.open_studio(options_.studio_link(settings())); }

std::string TrayApp::api_url() const { return desktop::api_url(settings()); }

std::string TrayApp::status() const {
    std::lock_guard lock(status_lock_);
    return status_;
}

void TrayApp::set_status(const std::string& text) {
    std::lock_guard lock(status_lock_);
    status_ = text;
}

desktop::TrayStatus TrayApp::state() {
    // Until the server has started there is nothing to ask it.
    if (!server_->started()) return desktop::starting_status();
    // The rest belongs to the server's loop: it is computed there, in one go.
    auto answer = std::make_shared<std::promise<desktop::TrayStatus>>();
    auto result = answer->get_future();
    server_->call_soon([answer, &services = server_->services()] {
        try {
            answer->set_value(desktop::services_status(services));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    });
    // `watch` catches this timeout and simply tries again at the next interval.
    if (result.wait_for(options_.timings.tray_status_answer_wait) != std::future_status::ready)
        throw TimeoutError("The server did not answer the status poll in time");
    return result.get();
}

void TrayApp::apply(const desktop::TrayStatus& status) {
    set_status(status.text);
    icon_->set_image(icons_.at(status.colour));
    icon_->set_title(std::string(desktop::APP_NAME) + ": " + status.text);
    icon_->refresh_menu();
    desktop::logger()->info("Status: {}", status.text);
}

void TrayApp::watch() {
    platform::set_thread_name("tray-status");
    std::optional<desktop::TrayStatus> last;
    // Polls once per interval; setting `stop_` ends the loop during any wait.
    while (!stop_.wait_for(options_.timings.tray_status_interval)) {
        desktop::TrayStatus now;
        try {
            now = state();
        } catch (...) {
            continue;  // the next poll tries again
        }
        // `last` starts empty, so the first answered poll always applies; after that only a change
        // repaints the icon and writes a log line.
        if (last == now) continue;
        last = now;
        try {
            apply(now);
        } catch (...) {
            // A failed repaint ends the watcher for good; the icon keeps its last status.
            report("The tray status watcher stopped", std::current_exception());
            return;
        }
    }
}

void TrayApp::toggle_autostart() {
    try {
        // Flips the current setting; only system errors become a message, anything else reaches
        // the menu's caller.
        desktop::set_autostart(!desktop::autostart_enabled());
    } catch (const std::system_error& e) {
        message_box(std::string("Could not change the login startup setting: ") + e.what());
    }
    // Refreshed even after a failure, so the check mark shows the real setting.
    icon_->refresh_menu();
}

void TrayApp::copy(const std::string& what, const std::string& text) {
    try {
        // Without a clipboard program, the toolkit's own clipboard, which the icon serves.
        desktop::copy(text, [this](const std::string& t) { return icon_->copy_text(t); });
    } catch (const std::exception& e) {
        log::log_with_error(desktop::logger(), spdlog::level::err, "Could not copy " + what,
                            std::current_exception());
        message_box("Could not copy " + what + ": " + e.what());
    }
}

void TrayApp::message_box(const std::string& text) {
    desktop::message_box(text, true, [this](const std::string& title, const std::string& body, bool error) {
        return icon_->message_box(title, body, error);
    });
}

std::vector<MenuItem> TrayApp::menu() {
    using Kind = MenuItem::Kind;
    // Turns a fixed label into the label function a menu item expects.
    auto text = [](std::string t) { return [t] { return t; }; };
    return {
        {Kind::action, [] { return std::string(desktop::APP_NAME) + " " + __version__; }, false},
        {Kind::action, [this] { return status(); }, false},
        {Kind::separator},
        {Kind::action, text("Open studio"), true, true, {}, [this] { open_studio(); }},
        {Kind::action, text("Copy server URL"), true, false, {}, [this] { copy("the server URL", api_url()); }},
        {Kind::action, text("Copy API key"), true, false, {},
         [this] { copy("the API key", settings().api_key); }},
        {Kind::separator},
        {Kind::check, text("Start at login"), true, false, [] { return desktop::autostart_enabled(); },
         [this] { toggle_autostart(); }},
        {Kind::action, text("Open data folder"), true, false, {},
         [this] { desktop::open_folder(paths_.root); }},
        {Kind::action, text("Open logs"), true, false, {}, [this] { desktop::open_folder(paths_.logs()); }},
        {Kind::separator},
        {Kind::action, text("Quit"), true, false, {}, [this] { quit(); }},
    };
}

}  // namespace image_server::tray
