// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3 but are the only way to an XEmbed
// tray, which is what the fallback is for.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "image_server/tray/tray_icon.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "image_server/core/errors.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"

// Last: it brings X11's macros (None, Status, ...), which must not reach the headers above.
#include <gdk/gdkx.h>

// An application indicator whose fallback is our own status icon: the library's own one opens
// the menu on a left click and has no tooltip.
struct TrayIndicator {
    AppIndicator parent;
};
struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};

namespace {

GtkStatusIcon* indicator_fallback(AppIndicator* indicator);
void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* status_icon);

}  // namespace

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

static void tray_indicator_class_init(TrayIndicatorClass* klass) {
    klass->parent_class.fallback = indicator_fallback;
    klass->parent_class.unfallback = indicator_unfallback;
}

static void tray_indicator_init(TrayIndicator*) {}

namespace image_server::tray {

namespace {

constexpr const char* IMPL_KEY = "image-server-tray";

struct Entry {
    MenuItem item;
    GtkWidget* widget = nullptr;
    gulong handler = 0;
    TrayIcon::Impl* impl = nullptr;
};

// Work handed to the toolkit's thread.
struct Posted {
    TrayIcon::Impl* impl;
    std::function<void()> work;
};

// A message dialog with `title` and `text` (bytes that are not UTF-8 replaced), one OK button,
// the error or information icon, in the middle of the screen and above other windows. Not shown
// yet.
GtkWidget* new_message_dialog(const std::string& title, const std::string& text, bool error) {
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), &g_free);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", valid.get());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog;
}

// Only where the caller has no folder for the images to give: one that goes with the icon, and
// stays behind if the program is killed.
std::filesystem::path make_icon_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? runtime : "/tmp";
    std::string templ = (base / "image-server-tray-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        throw RuntimeError("Cannot create a folder for the tray icon's images in " + base.string());
    return templ;
}

}  // namespace

struct TrayIcon::Impl {
    std::string id;
    desktop::RgbaImage image;
    std::string title;
    bool visible = false;
    std::filesystem::path icon_folder;
    // The icon made icon_folder and removes it.
    bool own_icon_folder = false;
    std::string icon_name;
    std::deque<Entry> entries;
    GtkWidget* menu = nullptr;
    GDBusConnection* bus = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;

    std::mutex posted_lock;
    std::set<Posted*> posted;
    // Set once the loop has ended: later work is dropped.
    bool closed = false;
    bool stopping = false;
    std::thread ready_thread;
    std::function<void()> end_signal;
    // The thread that made the icon and runs its loop: every toolkit call happens there.
    const std::thread::id toolkit_thread = std::this_thread::get_id();
    // The message boxes open now (toolkit thread).
    std::set<GtkWidget*> dialogs;
    // The X display that DISPLAY names, opened for the clipboard when the toolkit runs on
    // another (Wayland); kept while the icon lives, so it serves what it holds.
    GdkDisplay* clipboard_display = nullptr;

    void post(std::function<void()> work) {
        std::lock_guard lock(posted_lock);
        if (closed) return;
        auto* p = new Posted{this, std::move(work)};
        posted.insert(p);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Posted*>(data);
                {
                    std::lock_guard lock(p->impl->posted_lock);
                    p->impl->posted.erase(p);
                }
                p->impl->guarded("tray update", p->work);
                return G_SOURCE_REMOVE;
            },
            p, [](gpointer data) { delete static_cast<Posted*>(data); });
    }

    // Drops the work not yet done; nothing is taken afterwards.
    void close() {
        std::lock_guard lock(posted_lock);
        closed = true;
        for (Posted* p : posted) g_idle_remove_by_data(p);
        posted.clear();
    }

    // A message box on the toolkit's thread, until it is closed (a loop of its own meanwhile).
    void run_dialog(const std::string& title, const std::string& text, bool error) {
        GtkWidget* dialog = new_message_dialog(title, text, error);
        dialogs.insert(dialog);
        gtk_dialog_run(GTK_DIALOG(dialog));
        dialogs.erase(dialog);
        gtk_widget_destroy(dialog);
    }

    // A message box shown for another thread, which `closed` tells when it is closed.
    void open_dialog(const std::string& title, const std::string& text, bool error,
                     std::shared_ptr<std::promise<void>> closed) {
        struct Closing {
            Impl* impl;
            std::shared_ptr<std::promise<void>> closed;
        };
        GtkWidget* dialog = new_message_dialog(title, text, error);
        dialogs.insert(dialog);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
                auto* closing = static_cast<Closing*>(data);
                closing->impl->dialogs.erase(GTK_WIDGET(dialog));
                closing->closed->set_value();
                gtk_widget_destroy(GTK_WIDGET(dialog));
            }),
            new Closing{this, std::move(closed)},
            [](gpointer data, GClosure*) { delete static_cast<Closing*>(data); }, GConnectFlags(0));
        gtk_widget_show_all(dialog);
    }

    // Closes every open message box, as its window's close button would.
    void close_dialogs() {
        const std::vector<GtkWidget*> open(dialogs.begin(), dialogs.end());
        for (GtkWidget* dialog : open) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    }

    // The X display whose clipboard takes a copy; none without one.
    GdkDisplay* x_display() {
        GdkDisplay* display = gdk_display_get_default();
        if (display && GDK_IS_X11_DISPLAY(display)) return display;
        if (!clipboard_display) {
            const char* name = std::getenv("DISPLAY");
            if (name && *name) clipboard_display = gdk_display_open(name);
        }
        return clipboard_display && GDK_IS_X11_DISPLAY(clipboard_display) ? clipboard_display : nullptr;
    }

    void guarded(const char* what, const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            log::log_with_error(desktop::logger(), spdlog::level::err,
                                std::string("The ") + what + " failed", std::current_exception());
        }
    }

    void run_entry(Entry& entry) {
        if (entry.item.action) guarded("menu action", entry.item.action);
    }

    Entry* default_entry() {
        for (Entry& e : entries)
            if (e.item.is_default) return &e;
        return nullptr;
    }

    GdkPixbuf* pixbuf() const {
        GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
        g_bytes_unref(bytes);
        return pb;
    }

    // Indicator hosts load images by name from a folder: one file per distinct image.
    void write_icon_file() {
        icon_name = id + "-" + util::sha1_hex(std::string_view(
                                   reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()))
                                   .substr(0, 12);
        auto file = icon_folder / (icon_name + ".png");
        if (!std::filesystem::exists(file)) desktop::save_png(image, file);
    }

    void build_menu() {
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (Entry& e : entries) {
            e.impl = this;
            switch (e.item.kind) {
                case MenuItem::Kind::separator:
                    e.widget = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::check:
                    e.widget = gtk_check_menu_item_new_with_label(e.item.text().c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget),
                                                   e.item.checked && e.item.checked());
                    break;
                case MenuItem::Kind::action:
                    e.widget = gtk_menu_item_new_with_label(e.item.text().c_str());
                    break;
            }
            gtk_widget_set_sensitive(e.widget, e.item.enabled);
            if (e.item.kind != MenuItem::Kind::separator) {
                e.handler = g_signal_connect(e.widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* entry = static_cast<Entry*>(data);
                    entry->impl->run_entry(*entry);
                }), &e);
            }
            gtk_widget_show(e.widget);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), e.widget);
        }
    }

    void refresh() {
        for (Entry& e : entries) {
            if (e.item.kind == MenuItem::Kind::separator) continue;
            gtk_menu_item_set_label(GTK_MENU_ITEM(e.widget), e.item.text().c_str());
            if (e.item.kind == MenuItem::Kind::check) {
                // Setting the mark activates the entry: its action must not run then.
                g_signal_handler_block(e.widget, e.handler);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget),
                                               e.item.checked && e.item.checked());
                g_signal_handler_unblock(e.widget, e.handler);
            }
        }
    }

    GtkStatusIcon* make_status_icon() {
        GdkPixbuf* pb = pixbuf();
        GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pb);
        g_object_unref(pb);
        gtk_status_icon_set_name(icon, id.c_str());
        gtk_status_icon_set_title(icon, title.c_str());
        gtk_status_icon_set_tooltip_text(icon, title.c_str());
        g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            if (Entry* e = self->default_entry()) self->run_entry(*e);
        }), this);
        g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            gtk_menu_popup(GTK_MENU(self->menu), nullptr, nullptr, gtk_status_icon_position_menu,
                           icon, button, time);
        }), this);
        gtk_status_icon_set_visible(icon, visible);
        return icon;
    }

    void show_image() {
        if (indicator) {
            write_icon_file();
            app_indicator_set_icon_full(indicator, icon_name.c_str(), title.c_str());
        }
        if (status_icon) {
            GdkPixbuf* pb = pixbuf();
            gtk_status_icon_set_from_pixbuf(status_icon, pb);
            g_object_unref(pb);
        }
    }

    void show_title() {
        if (indicator) app_indicator_set_title(indicator, title.c_str());
        if (status_icon) {
            gtk_status_icon_set_title(status_icon, title.c_str());
            gtk_status_icon_set_tooltip_text(status_icon, title.c_str());
        }
    }

    void show_visibility() {
        if (indicator)
            app_indicator_set_status(indicator, visible ? APP_INDICATOR_STATUS_ACTIVE
                                                        : APP_INDICATOR_STATUS_PASSIVE);
        if (status_icon) gtk_status_icon_set_visible(status_icon, visible);
    }

    void send_notification(const std::string& text, const std::string& summary) {
        if (!bus) return;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Sent without waiting for an answer: a desktop without a notification service simply
        // shows nothing.
        g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify",
                               g_variant_new("(susssasa{sv}i)", desktop::APP_NAME, 0U, "",
                                             summary.c_str(), text.c_str(), &actions, &hints, -1),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
};

}  // namespace image_server::tray

namespace {

using image_server::tray::TrayIcon;

TrayIcon::Impl* impl_of(AppIndicator* indicator) {
    return static_cast<TrayIcon::Impl*>(g_object_get_data(G_OBJECT(indicator), image_server::tray::IMPL_KEY));
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
    TrayIcon::Impl* impl = impl_of(indicator);
    if (!impl) return nullptr;
    impl->status_icon = impl->make_status_icon();
    return impl->status_icon;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* status_icon) {
    if (TrayIcon::Impl* impl = impl_of(indicator); impl && impl->status_icon == status_icon)
        impl->status_icon = nullptr;
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(status_icon);
}

}  // namespace

namespace image_server::tray {

TrayIcon::TrayIcon(std::string id, desktop::RgbaImage image, std::string title,
                   std::vector<MenuItem> menu, std::filesystem::path image_folder)
    : impl_(std::make_unique<Impl>()) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        throw RuntimeError(std::string("Cannot open the display ") + (display ? display : "") +
                           " for the tray icon");
    }
    Impl& impl = *impl_;
    impl.id = std::move(id);
    impl.image = std::move(image);
    impl.title = std::move(title);
    for (MenuItem& item : menu) impl.entries.push_back(Entry{std::move(item)});
    impl.build_menu();
    impl.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (impl.bus) {
        impl.own_icon_folder = image_folder.empty();
        impl.icon_folder = impl.own_icon_folder ? make_icon_folder() : std::move(image_folder);
        impl.write_icon_file();
        impl.indicator = APP_INDICATOR(g_object_new(
            tray_indicator_get_type(), "id", impl.id.c_str(), "category", "ApplicationStatus",
            "icon-name", impl.icon_name.c_str(), "icon-theme-path", impl.icon_folder.c_str(), nullptr));
        g_object_set_data(G_OBJECT(impl.indicator), IMPL_KEY, &impl);
        app_indicator_set_title(impl.indicator, impl.title.c_str());
        app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
        if (Entry* e = impl.default_entry())
            app_indicator_set_secondary_activate_target(impl.indicator, e->widget);
        app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_PASSIVE);
    } else {
        // No session bus: no indicator host can be reached, only an XEmbed tray.
        impl.status_icon = impl.make_status_icon();
    }
}

TrayIcon::~TrayIcon() {
    Impl& impl = *impl_;
    impl.close();
    if (impl.ready_thread.joinable()) impl.ready_thread.join();
    if (impl.indicator) {
        // The indicator owns the fallback status icon and releases it with itself.
        g_object_set_data(G_OBJECT(impl.indicator), IMPL_KEY, nullptr);
        g_object_unref(impl.indicator);
    } else if (impl.status_icon) {
        g_object_unref(impl.status_icon);
    }
    if (impl.menu) {
        gtk_widget_destroy(impl.menu);
        g_object_unref(impl.menu);
    }
    if (impl.bus) g_object_unref(impl.bus);
    if (impl.clipboard_display) gdk_display_close(impl.clipboard_display);
    if (impl.own_icon_folder) {
        std::error_code ec;
        std::filesystem::remove_all(impl.icon_folder, ec);
    }
}

void TrayIcon::run(std::function<void()> on_ready) {
    Impl& impl = *impl_;
    impl.post([&impl, on_ready = std::move(on_ready)] {
        impl.ready_thread = std::thread([on_ready] { on_ready(); });
    });
    std::vector<guint> signal_sources;
    if (impl.end_signal)
        for (int sig : {SIGINT, SIGTERM})
            signal_sources.push_back(g_unix_signal_add(
                sig,
                [](gpointer data) -> gboolean {
                    auto* impl = static_cast<Impl*>(data);
                    impl->guarded("end on a signal", impl->end_signal);
                    return G_SOURCE_CONTINUE;
                },
                &impl));
    gtk_main();
    for (guint source : signal_sources) g_source_remove(source);
    impl.close();
    impl.close_dialogs();
    impl.visible = false;
    impl.show_visibility();
    // Let the tray see the icon go before the process does.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (impl.ready_thread.joinable()) impl.ready_thread.join();
}

void TrayIcon::on_end_signals(std::function<void()> handler) { impl_->end_signal = std::move(handler); }

void TrayIcon::set_visible(bool visible) {
    impl_->post([impl = impl_.get(), visible] {
        impl->visible = visible;
        impl->show_visibility();
    });
}

void TrayIcon::set_image(const desktop::RgbaImage& image) {
    impl_->post([impl = impl_.get(), image] {
        impl->image = image;
        impl->show_image();
    });
}

void TrayIcon::set_title(const std::string& title) {
    impl_->post([impl = impl_.get(), title] {
        impl->title = title;
        impl->show_title();
    });
}

void TrayIcon::refresh_menu() {
    impl_->post([impl = impl_.get()] { impl->refresh(); });
}

void TrayIcon::notify(const std::string& text, const std::string& title) {
    impl_->post([impl = impl_.get(), text, title] { impl->send_notification(text, title); });
}

void TrayIcon::stop() {
    {
        std::lock_guard lock(impl_->posted_lock);
        if (impl_->stopping) return;
        impl_->stopping = true;
    }
    impl_->post([impl = impl_.get()] {
        // A box open on the toolkit's thread runs a loop of its own, which must end first.
        impl->close_dialogs();
        gtk_main_quit();
    });
}

bool TrayIcon::message_box(const std::string& title, const std::string& text, bool error) {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.posted_lock);
        if (impl.closed) return false;
    }
    if (std::this_thread::get_id() == impl.toolkit_thread) {
        impl.run_dialog(title, text, error);
        return true;
    }
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    impl.post([&impl, title, text, error, closed]() mutable {
        impl.open_dialog(title, text, error, std::move(closed));
    });
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        // The loop ended before the box could be shown.
        return false;
    }
}

bool TrayIcon::copy_text(const std::string& text) {
    Impl& impl = *impl_;
    if (std::this_thread::get_id() != impl.toolkit_thread) return false;
    GdkDisplay* display = impl.x_display();
    if (!display) return false;
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* held = new std::string(text);
    const gboolean taken = gtk_clipboard_set_with_data(
        clipboard, targets, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
            const auto* text = static_cast<const std::string*>(owned);
            gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
        },
        [](GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }, held);
    gtk_target_table_free(targets, count);
    if (!taken) {
        delete held;
        return false;
    }
    // A clipboard manager, where one runs, keeps the text once the program has ended.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return true;
}

bool show_message_dialog(const std::string& title, const std::string& text, bool error) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = new_message_dialog(title, text, error);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window go before the program does.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return true;
}

}  // namespace image_server::tray
