/*
 * Builds and prints the console banner of a started server. `lan_addresses` finds the local IPv4
 * address by connecting a datagram socket and reading back the address the system bound it to.
 * `banner_text` gathers the lines (the LAN URL only when the server is exposed), measures them in
 * code points and frames them with rules of '='; the set-up hint comes after the frame.
 * `print_banner` writes that text to the standard output and then logs the exposure warning.
 */
#include "image_server/cli/banner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "image_server/core/log.hpp"
#include "image_server/core/version.hpp"
#include "image_server/platform/unique_fd.hpp"
#include "image_server/util/text.hpp"

namespace image_server::cli {

std::vector<std::string> lan_addresses() {
    // Connecting a datagram socket sends nothing: the system only picks the interface, and so
    // the local address, it would use for that destination.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // When no socket can be made, there is no address to report and the list is empty.
    if (fd.get() < 0) return {};
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    // The port only has to be set for the connect; nothing is sent to it.
    remote.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &remote.sin_addr);
    // The connect fails when the system has no route for the destination, as without a network,
    // and the list stays empty.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        return {};
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
    std::vector<std::string> found;
    // A loopback address is not reachable from other machines, so it is left out and the list is
    // empty.
    if (!std::string_view(text).starts_with("127.")) found.emplace_back(text);
    std::sort(found.begin(), found.end());
    return found;
}

std::string banner_text(const Settings& settings, const HardwareInfo& hw,
                        const std::string& backend, const std::string& model, const Paths& paths,
                        bool ready, bool opens_browser) {
    // Only the first detected GPU is named; with none the banner says CPU.
    const std::string gpu = hw.gpus.empty() ? "none detected (CPU)" : hw.gpus.front().name;
    const std::string base = local_base_url(settings);

    std::vector<std::string> lines{std::string(DISPLAY_NAME) + " " + __version__, "",
                                   "  Server URL : " + base + "/v1"};
    // One LAN URL per address found, with the configured port; lines are added only when the
    // settings expose the server beyond this machine.
    if (settings.is_lan_exposed())
        for (const std::string& address : lan_addresses())
            lines.push_back("  LAN URL    : http://" + address + ":" +
                            std::to_string(settings.port) + "/v1");
    // The elements of an initializer list are const, so each one is copied into `line` and that
    // copy is moved into `lines`.
    for (std::string line : {
             "  API key    : " + settings.api_key,
             std::string(),
             "  Model      : " + model,
             "  Engine     : " + backend + "   GPU: " + gpu,
             "  Data dir   : " + paths.root.string(),
             "  Test studio: " + base + "/ui",
             "  API docs   : " + base + "/docs",
             std::string(),
             std::string("  In Tessivrane: Settings > Image providers > Local GPU Server,"),
             std::string("  then paste the Server URL and API key above."),
             std::string(),
             std::string("  Press Ctrl+C to stop."),
         })
        lines.push_back(std::move(line));

    // Measured in code points so that multi-byte characters do not widen the frame. The rule is
    // four longer than the widest line: two leading spaces on every line and two beyond the end.
    // For a widest line of 40 characters the rule is 44 '='.
    std::size_t width = 0;
    for (const std::string& line : lines) width = std::max(width, util::code_points(line));
    const std::string rule(width + 4, '=');
    std::string text = "\n" + rule + "\n";
    for (const std::string& line : lines) text += "  " + line + "\n";
    text += rule + "\n";
    // The hint sits after the closing rule, outside the frame.
    if (!ready) {
        text += "\n  SETUP NEEDED: open " + base +
                "/ui to choose and download the engine\n"
                "  and model.\n";
        if (opens_browser) text += "  (It opens in your browser automatically.)\n";
    }
    return text + "\n";
}

void print_banner(const Settings& settings, const HardwareInfo& hw, const std::string& backend,
                  const std::string& model, const Paths& paths, bool ready, bool opens_browser) {
    const std::string text =
        banner_text(settings, hw, backend, model, paths, ready, opens_browser);
    // Flushed at once so the banner comes out whole before the warning and any later output.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (settings.is_lan_exposed())
        log::get("image_server")
            ->warn("Listening on all network interfaces: anyone on your network with the API "
                   "key can use this GPU.");
}

}  // namespace image_server::cli
