/*
 * Starts and ends a throwaway X desktop for tests, made of an Xvfb server, a session D-Bus daemon
 * and a trayer panel. Each is a child process, and the first output line of each (the display
 * number, the bus address) is read before the next one starts. If the constructor's start-up
 * throws, it ends whatever did start before rethrowing. `command` wraps any argv in env(1) with
 * the session's display and bus, and `xdotool`, `windows_named` and `press_return_in` all run
 * through it. `clipboard` and `screenshot` open their own Xlib connection to the display and close
 * it before returning.
 */
#include "desktop_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

#include "image_server/util/text.hpp"
#include "served_app.hpp"
#include "test_helpers.hpp"

namespace test_support {

using namespace image_server;
using namespace std::chrono_literals;

namespace {

// Reads the child's output until a newline shows up or 60 seconds pass. Anything after the first
// newline is dropped, and output with no newline throws.
std::string first_line(platform::ChildProcess& child) {
    std::string text = read_until(child.output_fd(), [](const std::string& s) { return s.find('\n') != std::string::npos; },
                                  std::chrono::seconds(60));
    auto end = text.find('\n');
    if (end == std::string::npos) throw std::runtime_error("no answer from a desktop program");
    return text.substr(0, end);
}

std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& argv) {
    platform::SpawnOptions options;
    options.argv = argv;
    options.output = platform::Output::separate;
    return std::make_unique<platform::ChildProcess>(options);
}

// Asks the program to end and waits for it (killed only when it does not end in time): the
// display server and the bus remove their sockets in /tmp only when they end by themselves.
void end(std::unique_ptr<platform::ChildProcess>& child) {
    // A null pointer is skipped, so `end_session` can run after a start that failed partway.
    if (!child) return;
    child->terminate();
    child->wait_for(Seconds(30));
    // Resetting leaves the pointer null, so ending the same program a second time does nothing.
    child.reset();
}

}  // namespace

std::string DesktopSession::missing_programs() {
    std::vector<std::string> missing;
    for (const char* program : {"Xvfb", "trayer", "xdotool", "dbus-daemon"})
        if (!platform::find_program(program)) missing.push_back(program);
    // Joined with ", ", which gives an empty string when nothing is missing.
    return util::join(missing, ", ");
}

DesktopSession::DesktopSession() {
    try {
        start_session();
    } catch (...) {
        // Ends whichever programs had started before the throw, so none outlives the failed
        // constructor.
        end_session();
        throw;
    }
}

void DesktopSession::start_session() {
    // A display number that another test's server has just given up can still be in the middle
    // of being torn down (its socket not yet gone) when the next server takes it; the session
    // then never comes up. Such a start is given up and made again, on another display.
    for (int attempt = 1;; ++attempt) {
        // Xvfb picks a free display itself and names it on the descriptor given.
        xvfb_ = start({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        // Xvfb writes only the number, so "1" becomes ":1".
        display_ = ":" + first_line(*xvfb_);
        bus_daemon_ = start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        bus_ = first_line(*bus_daemon_);
        tray_ = start(command({"trayer", "--edge", "top", "--align", "left", "--widthtype",
                               "pixel", "--width", "200", "--heighttype", "pixel", "--height",
                               "32", "--SetDockType", "false", "--transparent", "false"}));
        // The session counts as up once xdotool finds a window named exactly "panel" on this
        // display. Each attempt waits up to 30 seconds for it.
        if (eventually([&] { return !xdotool({"search", "--name", "^panel$"}).empty(); }, 30s))
            return;
        // On the third failure the exception reaches the constructor, which ends every program
        // still held, the abandoned displays included.
        if (attempt == 3) throw std::runtime_error("the tray did not come up on " + display_);
        // Keep this display taken while the next attempt picks another.
        auto stuck = std::move(xvfb_);
        end(tray_);
        end(bus_daemon_);
        abandoned_.push_back(std::move(stuck));
    }
}

DesktopSession::~DesktopSession() { end_session(); }

void DesktopSession::end_session() {
    // The tray before the display it shows on.
    end(tray_);
    end(bus_daemon_);
    end(xvfb_);
    // The displays of failed attempts are ended last, after the current session's programs.
    for (auto& display : abandoned_) end(display);
}

std::vector<std::string> DesktopSession::command(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env) const {
    // Removing WAYLAND_DISPLAY leaves the X display as the only one the program can find. The
    // `env` words come after the session's own, and env(1) applies assignments in order, so a
    // later word with the same name wins.
    std::vector<std::string> out{"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + display_,
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_, "NO_AT_BRIDGE=1"};
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string DesktopSession::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only the command's standard output is returned.
    return platform::run_command(command(argv), Seconds(30)).out;
}

std::optional<std::string> DesktopSession::clipboard(std::chrono::milliseconds limit) const {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) throw std::runtime_error("cannot open " + display_);
    const Atom selection = XInternAtom(x, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    const Atom property = XInternAtom(x, "IMAGE_SERVER_TEST_CLIPBOARD", False);
    // A 1×1 window that is never mapped. It only serves as the place where the selection owner
    // stores the converted text.
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    std::optional<std::string> text;
    // With no owner there is nothing to wait for, and the result is empty at once.
    if (XGetSelectionOwner(x, selection) != None) {
        XConvertSelection(x, selection, utf8, property, window, CurrentTime);
        XFlush(x);
        bool answered = false;
        eventually([&] {
            // Each poll drains the queued events and stops at the first SelectionNotify. Any other
            // event is thrown away.
            while (!answered && XPending(x) > 0) {
                XEvent event;
                XNextEvent(x, &event);
                if (event.type != SelectionNotify) continue;
                answered = true;
                // A None property means the owner refused the conversion: the request counts as
                // answered, but the text stays empty.
                if (event.xselection.property == None) break;
                Atom type = None;
                int format = 0;
                unsigned long items = 0;
                unsigned long left = 0;
                unsigned char* data = nullptr;
                // The length is given in 4-byte units, so 1 << 20 asks for up to 4 MiB. Passing
                // True deletes the property as it is read. Only 8-bit data is kept, and then
                // `items` is its byte count.
                if (XGetWindowProperty(x, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                       &items, &left, &data) == Success &&
                    data && format == 8)
                    text = std::string(reinterpret_cast<const char*>(data), items);
                if (data) XFree(data);
            }
            return answered;
        }, limit);
    }
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    return text;
}

std::vector<std::string> DesktopSession::windows_named(const std::string& name) const {
    // The ^ and $ anchors make the name match in full. Each output line is one window id.
    return util::split_lines(xdotool({"search", "--onlyvisible", "--name", "^" + name + "$"}));
}

void DesktopSession::press_return_in(const std::string& id) const {
    // --sync waits until the window really has the focus, so the key press goes to it.
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "--clearmodifiers", "Return"});
}

desktop::RgbaImage DesktopSession::screenshot() const {
    Display* x = XOpenDisplay(display_.c_str());
    if (!x) throw std::runtime_error("cannot open " + display_);
    const Window root = DefaultRootWindow(x);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, root, &attributes);
    XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    // Row-major pixels, 4 bytes each, so a 640×480 screen gives 1,228,800 bytes.
    desktop::RgbaImage out{attributes.width, attributes.height, {}};
    out.pixels.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
    for (int y = 0; y < out.height; ++y) {
        for (int x_pos = 0; x_pos < out.width; ++x_pos) {
            const unsigned long p = XGetPixel(image, x_pos, y);
            // Red, green and blue come from bits 16–23, 8–15 and 0–7, and alpha is always 255. For
            // example, 0x20c040 becomes 32, 192, 64, 255.
            out.pixels.push_back(static_cast<std::uint8_t>((p >> 16) & 0xff));
            out.pixels.push_back(static_cast<std::uint8_t>((p >> 8) & 0xff));
            out.pixels.push_back(static_cast<std::uint8_t>(p & 0xff));
            out.pixels.push_back(255);
        }
    }
    XDestroyImage(image);
    XCloseDisplay(x);
    return out;
}

}  // namespace test_support
