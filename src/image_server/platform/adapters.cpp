/*
 * Reads machine facts from the kernel and from text files: the architecture through uname,
 * physical memory through sysinfo, single keys from a cpuinfo file, DRM cards from a sysfs tree,
 * and device names from pci.ids databases. read_drm_cards lists class/drm and keeps only the cardN
 * entries. It sorts them by number, resolves each to its device folder and hands each new device
 * to read_card, which reads its sysfs attributes one by one. When a file is missing or unreadable,
 * a reader returns an empty or absent value rather than failing.
 */
#include "image_server/platform/adapters.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>

#include "image_server/util/text.hpp"

namespace image_server::platform {

namespace fs = std::filesystem;

std::string os_name() { return "linux"; }

std::string machine_name() {
    struct utsname names {};
    // A failing uname gives the empty string, which the header promises.
    if (uname(&names) != 0) return {};
    return names.machine;
}

std::uint64_t total_physical_memory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes; widening to 64 bits before the product keeps a
    // large machine's total from overflowing a 32-bit unsigned long.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::string> cpuinfo_value(const fs::path& cpuinfo, const std::string& key) {
    std::ifstream in(cpuinfo);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Only the key side is trimmed before comparing, so a line "model name\t: X" matches the
        // key "model name"; the first matching line wins even when its value is empty.
        if (util::trim(std::string_view(line).substr(0, colon)) == key)
            return std::string(util::trim(std::string_view(line).substr(colon + 1)));
    }
    return std::nullopt;
}

namespace {

// The first line of a small sysfs attribute, trimmed; none when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    // An empty file gives none; a last line without a line break is still read, since getline then
    // sets only the end-of-file flag.
    if (!std::getline(in, line) && line.empty()) return std::nullopt;
    return std::string(util::trim(line));
}

std::optional<unsigned> parse_hex(std::string_view text) {
    text = util::trim(text);
    // "0x002a" and "2a" both give 42; "0x" alone is left empty and gives none.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    unsigned value = 0;
    if (text.empty()) return std::nullopt;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Characters after the digits reject the whole text, so "2a g" gives none rather than 42.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int> card_index(const std::string& name) {
    // "card0" and the like; "card0-HDMI-A-1" (a connector) and "renderD128" are not cards.
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    int index = 0;
    // "card12" gives 12; for "card0-HDMI-A-1" the parse stops at the dash, short of the end, so it
    // is rejected.
    auto res = std::from_chars(name.data() + 4, name.data() + name.size(), index);
    if (res.ec != std::errc() || res.ptr != name.data() + name.size()) return std::nullopt;
    return index;
}

DrmCard read_card(const fs::path& sysfs_root, int index, const fs::path& device) {
    DrmCard card;
    card.index = index;
    card.device = device;
    if (auto v = read_attribute(device / "vendor")) card.vendor_id = parse_hex(*v);
    if (auto v = read_attribute(device / "device")) card.device_id = parse_hex(*v);
    if (auto v = read_attribute(device / "label")) card.label = *v;
    std::error_code ec;
    // The driver link's last path component is taken as the driver's name; a device without the
    // link keeps an empty driver.
    fs::path driver = fs::read_symlink(device / "driver", ec);
    if (!ec) card.driver = driver.filename().string();
    if (auto v = read_attribute(device / "mem_info_vram_total")) {
        long long bytes = 0;
        // A negative or unparsable size leaves vram_bytes absent.
        if (util::parse_int(*v, bytes) && bytes >= 0)
            card.vram_bytes = static_cast<std::uint64_t>(bytes);
    }
    if (!card.driver.empty()) {
        // The module folder is found through the driver's name, so without a driver no version is
        // looked up; an empty version file also leaves it absent.
        auto version = read_attribute(sysfs_root / "module" / card.driver / "version");
        if (version && !version->empty()) card.driver_version = *version;
    }
    return card;
}

}  // namespace

DrmListing read_drm_cards(const fs::path& sysfs_root) {
    DrmListing listing;
    const fs::path folder = sysfs_root / "class" / "drm";
    std::error_code ec;
    // A missing folder, or one whose existence cannot be checked, yields an empty listing with no
    // error.
    if (!fs::exists(folder, ec)) return listing;

    std::vector<std::pair<int, fs::path>> found;
    fs::directory_iterator it(folder, ec);
    // increment(ec) ends the loop on the first error instead of throwing, so the cards found so
    // far are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto index = card_index(name)) found.emplace_back(*index, it->path());
    }
    if (ec) listing.error = folder.string() + ": " + ec.message();

    // Directory order is not numeric; sorting by the parsed index puts card2 before card10 and
    // makes the lowest-numbered card the one kept for a shared device.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Two cards can stand for one device (a display-only node beside the full one); the
    // device is listed once, under its first card.
    std::set<fs::path> seen;
    for (const auto& [index, path] : found) {
        std::error_code device_ec;
        // canonical resolves the device link so that two cards of one device compare equal in
        // seen; a card whose link cannot be resolved is skipped.
        fs::path device = fs::canonical(path / "device", device_ec);
        if (device_ec || !seen.insert(device).second) continue;
        listing.cards.push_back(read_card(sysfs_root, index, device));
    }
    return listing;
}

std::optional<std::string> pci_device_name(const std::vector<fs::path>& databases,
                                           unsigned vendor_id, unsigned device_id) {
    for (const auto& database : databases) {
        std::ifstream in(database);
        if (!in) continue;
        // Vendors are lines "vvvv  Name"; their devices follow as "\tdddd  Name"; subsystems
        // ("\t\t...") and the device classes at the end ("C ...") are not needed.
        std::optional<std::string> vendor_name;
        std::string line;
        while (std::getline(in, line)) {
            // Only the right side is trimmed, since the leading tabs tell vendor, device and
            // subsystem lines apart.
            std::string_view text = util::trim_right(line);
            if (text.empty() || text[0] == '#') continue;
            if (!vendor_name) {
                // A vendor line "abcd  Name" has four hex digits, two spaces and the name from
                // offset 6.
                if (text.size() > 6 && text[0] != '\t' && text.substr(4, 2) == "  " &&
                    parse_hex(text.substr(0, 4)) == vendor_id)
                    vendor_name = std::string(util::trim(text.substr(6)));
                continue;
            }
            // A vendor's devices follow it directly, so the first unindented line ends the search.
            if (text[0] != '\t') break;  // the next vendor: the device is not listed
            // A device line "\tabcd  Name" has its id at offsets 1 to 4 and its name from 7;
            // requiring text[1] not to be a tab skips subsystem lines.
            if (text.size() > 7 && text[1] != '\t' && text.substr(5, 2) == "  " &&
                parse_hex(text.substr(1, 4)) == device_id)
                return *vendor_name + " " + std::string(util::trim(text.substr(7)));
        }
        // The first readable database decides: a vendor it does not list gives none without trying
        // later databases.
        if (!vendor_name) return std::nullopt;
        char id[8];
        // "%04x" pads to four lowercase hex digits, so device_id 0x1a gives "<vendor> Device
        // 001a".
        std::snprintf(id, sizeof id, "%04x", device_id);
        return *vendor_name + " Device " + id;
    }
    return std::nullopt;
}

}  // namespace image_server::platform
