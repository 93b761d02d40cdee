/*
 * Works out the machine's operating system, architecture, processor name, RAM and graphics
 * adapters, and from that picks an engine build, a model profile, a memory budget, a Vulkan device
 * and the warnings shown to the user. detect gathers GPUs from two sources: nvidia-smi, and the
 * kernel's DRM card listing in sysfs. It keeps nvidia-smi's NVIDIA entries when there are any,
 * appends the other adapters with the largest memory first, and adds an Apple Silicon entry on
 * Macs. The choosers and hardware_warnings then read the resulting HardwareInfo, mostly through
 * nvidia(), the NVIDIA GPU with the most memory. A probe command that cannot run or fails is
 * logged and yields no GPUs rather than an error.
 */
#include "image_server/hardware/probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>

#include "image_server/core/errors.hpp"
#include "image_server/core/log.hpp"
#include "image_server/platform/adapters.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/text.hpp"

namespace image_server {

namespace fs = std::filesystem;

namespace {

// Looks the logger up on every call instead of holding it in a static.
log::Logger logger() { return log::get("image_server.hardware"); }

// The oldest driver for the CUDA 12 build, as (major, minor).
constexpr std::pair<long long, long long> MIN_CUDA12_DRIVER{525, 60};

// hardware_warnings gives the low_vram warning below this many GB of NVIDIA memory.
constexpr double LOW_VRAM_GB = 6.0;

// The patterns below are alternations of plain words, matched case-insensitively anywhere in
// the text (no word boundaries: "arc" also matches inside a longer word).
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    // Only the text is lowercased, so every word passed in must already be lowercase or it can
    // never match.
    std::string lower = util::to_lower(text);
    for (std::string_view word : words)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// Adapters that cannot run a model: the system's basic display and render drivers, remote
// desktops, virtual displays and the display devices of virtual machines.
bool is_virtual_adapter(const std::string& name) {
    // A name is dropped when it contains any of these words anywhere, so a real adapter whose name
    // happens to include "virtual" is dropped too.
    return contains_any(name, {"basic display", "basic render", "remote display", "virtual",
                               "parsec", "citrix", "vmware", "hyper-v"});
}

// On Linux the same kinds of adapter show by their kernel driver: firmware framebuffers and
// the emulated display devices of virtual machines. Their names (when no PCI name database is
// installed, the driver is the name) do not always carry the words above.
bool is_virtual_driver(const std::string& driver) {
    // Exact, case-sensitive kernel driver names; any driver not in this set passes.
    static const std::set<std::string, std::less<>> drivers{
        "simple-framebuffer", "simpledrm", "efi-framebuffer", "vesa-framebuffer",
        "vmwgfx", "hyperv_drm", "virtio_gpu", "qxl", "bochs-drm", "cirrus", "cirrus-qemu",
        "vboxvideo", "vkms"};
    return drivers.count(driver) > 0;
}

// pick_vulkan_device uses this to prefer a discrete card among several Vulkan devices.
bool is_discrete_gpu(const std::string& description) {
    return contains_any(description,
                        {"nvidia", "geforce", "rtx", "quadro", "radeon rx", "radeon pro", "arc"});
}

// Descriptions of Vulkan implementations that run on the processor; pick_vulkan_device never
// chooses these.
bool is_software_renderer(const std::string& description) {
    return contains_any(description, {"llvmpipe", "swiftshader", "basic render", "microsoft"});
}

// An empty optional matches no name, so an unknown backend falls through every is_one_of branch.
bool is_one_of(const std::optional<std::string>& value, std::initializer_list<const char*> names) {
    if (!value) return false;
    for (const char* name : names)
        if (*value == name) return true;
    return false;
}

// Runs a probe command; its standard output, or none (with a warning) when it cannot run, times
// out or fails.
std::optional<std::string> run_probe(const std::vector<std::string>& command, Seconds timeout) {
    // The command must not be empty; its first element names the program in the warnings.
    const std::string& program = command.front();
    platform::CommandResult result;
    // Any exception from run_command becomes a warning and no output, so detection goes on without
    // this source.
    try {
        result = platform::run_command(command, timeout);
    } catch (const std::exception& e) {
        logger()->warn("Could not run {}: {}", program, e.what());
        return std::nullopt;
    }
    if (result.returncode != 0) {
        // At most 200 characters of the error text, never a cut character.
        std::string err = util::decode_utf8_replace(result.err);
        std::string_view text = util::trim(err);
        // end counts bytes and chars counts characters. Each outer step takes one lead byte plus
        // its continuation bytes (those of the form 10xxxxxx), so a three-byte character counts
        // once and the cut never falls inside a character.
        size_t end = 0;
        for (int chars = 0; end < text.size() && chars < 200; ++chars) {
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                ++end;
        }
        logger()->warn("{} exited with {}: {}", program, result.returncode, text.substr(0, end));
        return std::nullopt;
    }
    // Invalid bytes become replacement characters, so the parsers always get valid UTF-8.
    return util::decode_utf8_replace(result.out);
}

std::optional<fs::path> nvidia_smi_path(const HardwareSources& sources) {
    return platform::find_program("nvidia-smi", sources.search_path);
}

std::vector<Gpu> nvidia_gpus(const HardwareSources& sources) {
    // Without nvidia-smi on the search path this source gives nothing; detect may still take
    // NVIDIA cards from the adapter listing.
    auto program = nvidia_smi_path(sources);
    if (!program) return {};
    auto output = run_probe({program->string(), "--query-gpu=name,memory.total,driver_version",
                             "--format=csv,noheader,nounits"},
                            sources.probe_timeout);
    // A failed probe is parsed as empty text, which gives an empty list.
    return hardware_detail::parse_nvidia_smi(output.value_or(""));
}

std::string cpu_name(const HardwareSources& sources, const std::string& machine) {
    // The marketing name where the kernel gives one (even an empty one), else the processor
    // description of architectures that publish it under another key, else the machine name.
    if (auto name = platform::cpuinfo_value(sources.cpuinfo, "model name")) return *name;
    // Both keys are tried in order and an empty value is skipped, unlike "model name" above, whose
    // empty value is returned as it is.
    for (const char* key : {"Processor", "cpu"}) {
        auto description = platform::cpuinfo_value(sources.cpuinfo, key);
        if (description && !description->empty()) return *description;
    }
    return machine;
}

// The PCI vendor ids of the three vendors the rest of the code tells apart; every other id is
// "other".
std::string vendor_of_pci_id(unsigned id) {
    switch (id) {
        case 0x10de: return "nvidia";
        case 0x1002: return "amd";
        case 0x8086: return "intel";
        default: return "other";
    }
}

std::string memory_text(const std::optional<double>& memory_gb) {
    // Zero is treated like a missing value and shown as "?" in the detection log.
    if (!memory_gb || *memory_gb == 0) return "?";
    return util::float_text(*memory_gb);
}

std::string whole(double x) { return util::format_fixed(x, 0); }

}  // namespace

Json Gpu::to_json() const {
    Json out = Json::object();
    out["name"] = name;
    out["vendor"] = vendor;
    // Unknown memory or driver is written as JSON null rather than left out, so the keys are
    // always present.
    out["memory_gb"] = memory_gb ? Json(*memory_gb) : Json(nullptr);
    out["driver"] = driver ? Json(*driver) : Json(nullptr);
    return out;
}

// Unknown memory counts as 0. The comparison is strict, so among equal cards the first listed
// wins. The result is a copy, or none when no card's vendor is "nvidia".
std::optional<Gpu> HardwareInfo::nvidia() const {
    const Gpu* best = nullptr;
    for (const Gpu& gpu : gpus) {
        if (gpu.vendor != "nvidia") continue;
        if (!best || gpu.memory_gb.value_or(0.0) > best->memory_gb.value_or(0.0)) best = &gpu;
    }
    if (!best) return std::nullopt;
    return *best;
}

bool HardwareInfo::apple_silicon() const {
    // detect stores arch lowercased, so these exact comparisons cover any casing of the machine
    // name.
    return os == "macos" && (arch == "arm64" || arch == "aarch64");
}

Json HardwareInfo::to_json() const {
    Json out = Json::object();
    out["os"] = os;
    out["arch"] = arch;
    out["cpu"] = cpu;
    // Only the JSON value is rounded to one decimal; the ram_gb field itself keeps full precision
    // for the budget arithmetic.
    out["ram_gb"] = util::round_half_even(ram_gb, 1);
    Json list = Json::array();
    for (const Gpu& gpu : gpus) list.push_back(gpu.to_json());
    out["gpus"] = std::move(list);
    return out;
}

namespace hardware_detail {

// Checked in this order, so a name that contains both "geforce" and "amd" is nvidia.
// display_adapters uses this only for cards without a PCI vendor id.
std::string vendor_of(const std::string& name) {
    std::string lower = util::to_lower(name);
    auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    if (has("nvidia") || has("geforce") || has("quadro")) return "nvidia";
    if (has("radeon") || has("amd")) return "amd";
    if (has("intel")) return "intel";
    return "other";
}

std::optional<std::string> nvidia_driver_from_windows(const std::string& version) {
    // Windows writes NVIDIA's version into the last five digits of its own four-part version:
    // 31.0.15.3640 is 536.40.
    std::vector<std::string> parts = util::split(version, '.');
    // Example: "31.0.15.3640" gives parts "15" and "3640", joined "153640". The last five digits
    // are "53640", returned as "536" + "." + "40". A version with a single part is used whole.
    std::string joined = parts.size() >= 2 ? parts[parts.size() - 2] + parts.back() : parts[0];
    // Fewer than five digits cannot hold the three-digit major and two-digit minor taken below, so
    // the version is unknown.
    if (joined.size() < 5) return std::nullopt;
    for (char c : joined)
        if (c < '0' || c > '9') return std::nullopt;
    return joined.substr(joined.size() - 5, 3) + "." + joined.substr(joined.size() - 2);
}

std::vector<Gpu> parse_nvidia_smi(const std::string& output) {
    std::vector<Gpu> gpus;
    // Each line is one GPU as name, memory, driver; lines with fewer than three comma-separated
    // fields are skipped, and any fields after the third are ignored.
    for (const std::string& line : util::split_lines(util::trim(output))) {
        std::vector<std::string> fields = util::split(line, ',');
        if (fields.size() < 3) continue;
        for (std::string& field : fields) field = std::string(util::trim(field));
        double mib = 0;
        std::optional<double> memory;
        // "[N/A]" and the like leave the memory unknown; so does a figure that is no finite
        // number, which no comparison or JSON answer could use.
        if (util::parse_double(fields[1], mib) && std::isfinite(mib)) memory = mib / 1024.0;
        // The driver text is taken as printed; nvidia_driver_supports_cuda12 treats one it cannot
        // read as new enough.
        gpus.push_back(Gpu{fields[0], "nvidia", memory, fields[2]});
    }
    return gpus;
}

std::vector<Gpu> display_adapters(const HardwareSources& sources) {
    // A read error is only logged; the cards the listing does hold are still used.
    platform::DrmListing listing = platform::read_drm_cards(sources.sysfs);
    if (listing.error)
        logger()->warn("Could not read display adapters from sysfs: {}", *listing.error);
    std::vector<Gpu> adapters;
    for (const platform::DrmCard& card : listing.cards) {
        std::optional<std::string> name;
        if (card.vendor_id && card.device_id)
            name = platform::pci_device_name(sources.pci_ids, *card.vendor_id, *card.device_id);
        // The name comes from the PCI database, then the card's label, then its driver; a card
        // with none of these is skipped.
        if (!name || name->empty()) name = card.label;
        if (name->empty()) name = card.driver;
        if (name->empty()) continue;
        // Virtual adapters are filtered by name or by driver, since either alone can miss one.
        if (is_virtual_adapter(*name) || is_virtual_driver(card.driver))
            continue;

        Gpu gpu;
        gpu.name = *name;
        // The PCI vendor id decides the vendor when present; otherwise words in the name decide
        // it.
        gpu.vendor = card.vendor_id ? vendor_of_pci_id(*card.vendor_id) : vendor_of(*name);
        // Only a positive memory size is recorded, converted to GB units and rounded to two
        // decimals; otherwise it stays unknown.
        if (card.vram_bytes && *card.vram_bytes > 0)
            gpu.memory_gb =
                util::round_half_even(static_cast<double>(*card.vram_bytes) / GB, 2);
        // The kernel module's version is already in the vendor's own form.
        gpu.driver = card.driver_version;
        adapters.push_back(std::move(gpu));
    }
    return adapters;
}

}  // namespace hardware_detail

HardwareInfo detect(const HardwareSources& sources) {
    HardwareInfo hw;
    // Fields set in sources take the place of the platform calls for the OS, RAM and machine name.
    hw.os = sources.os.empty() ? platform::os_name() : sources.os;
    std::uint64_t ram_bytes = sources.ram_bytes ? *sources.ram_bytes
                                                : platform::total_physical_memory();
    double ram_gb = static_cast<double>(ram_bytes) / GB;

    std::vector<Gpu> nvidia = nvidia_gpus(sources);
    std::vector<Gpu> adapters = hardware_detail::display_adapters(sources);
    // nvidia-smi knows NVIDIA GPUs best; the adapter listing stands in only when it gave none,
    // so that no GPU is listed twice.
    if (nvidia.empty()) {
        for (const Gpu& gpu : adapters)
            if (gpu.vendor == "nvidia") nvidia.push_back(gpu);
    }
    std::vector<Gpu> others;
    for (const Gpu& gpu : adapters)
        if (gpu.vendor != "nvidia") others.push_back(gpu);
    // Other adapters go from most to least memory, with unknown memory last; stable_sort keeps the
    // listing order among equals.
    std::stable_sort(others.begin(), others.end(), [](const Gpu& a, const Gpu& b) {
        return a.memory_gb.value_or(0.0) > b.memory_gb.value_or(0.0);
    });
    hw.gpus = std::move(nvidia);
    // NVIDIA GPUs come first in the list and in the log. nvidia() searches by memory, so its
    // choice does not depend on this order.
    hw.gpus.insert(hw.gpus.end(), others.begin(), others.end());

    std::vector<std::string> described;
    for (const Gpu& gpu : hw.gpus)
        described.push_back(gpu.name + " (" + memory_text(gpu.memory_gb) + " GB)");
    logger()->info("Detected GPUs: {}", described.empty() ? "none" : util::join(described, ", "));

    std::string machine = sources.machine ? *sources.machine : platform::machine_name();
    // Lowercased so apple_silicon and the JSON answer see one spelling.
    hw.arch = util::to_lower(machine);
    hw.cpu = cpu_name(sources, machine);
    if (hw.apple_silicon())
        hw.gpus.push_back(Gpu{"Apple Silicon (" + hw.cpu + ")", "apple", ram_gb * 0.67, {}});
    hw.ram_gb = ram_gb;
    return hw;
}

std::string choose_backend(const HardwareInfo& hw, const std::vector<std::string>& available,
                           const std::string& preferred) {
    if (available.empty())
        throw RuntimeError("No engine binaries are installed. Run: image-server engine install");
    auto has = [&](const std::string& name) {
        return std::find(available.begin(), available.end(), name) != available.end();
    };
    // An explicit choice must be installed exactly as named; there is no fall-back to another
    // build.
    if (preferred != "auto") {
        if (has(preferred)) return preferred;
        throw RuntimeError("Backend '" + preferred + "' is not installed (installed: " +
                           util::join(available, ", ") + ")");
    }
    // Preference order: Macs use metal; an NVIDIA card with a CUDA 12 driver uses cuda, then
    // vulkan; everything else uses vulkan. cpu is the last resort in every order.
    std::vector<std::string> order;
    auto gpu = hw.nvidia();
    if (hw.apple_silicon())
        order = {"metal", "cpu"};
    else if (gpu && nvidia_driver_supports_cuda12(*gpu))
        order = {"cuda", "vulkan", "cpu"};
    else
        order = {"vulkan", "cpu"};
    for (const std::string& name : order)
        if (has(name)) return name;
    // Reached only when no build in the order is installed, e.g. only "metal" installed on a Linux
    // machine gives "metal".
    return available.front();
}

bool nvidia_driver_supports_cuda12(const Gpu& gpu) {
    // Versions are major.minor[.patch]; the parts are compared as whole numbers, so 525.105
    // is newer than 525.60, and 525.06 is minor 6, older than 525.60.
    std::vector<std::string> parts = util::split(gpu.driver.value_or(""), '.');
    long long major = 0, minor = 0;
    // "525.105" parses as (525, 105) and passes; "470.82.01" parses as (470, 82) and fails;
    // "[N/A]" has one part and passes.
    if (parts.size() < 2 || !util::parse_int(parts[0], major) || !util::parse_int(parts[1], minor))
        return true;  // a version that cannot be read counts as new enough
    return std::pair{major, minor} >= MIN_CUDA12_DRIVER;
}

std::optional<double> memory_budget_gb(const HardwareInfo& hw,
                                       const std::optional<std::string>& backend) {
    // Both GPU builds budget by the NVIDIA card, so vulkan on an AMD or Intel card has no known
    // budget.
    if (is_one_of(backend, {"cuda", "vulkan"})) {
        auto gpu = hw.nvidia();
        return gpu ? gpu->memory_gb : std::nullopt;
    }
    if (is_one_of(backend, {"metal"})) return hw.ram_gb * 0.67;
    if (is_one_of(backend, {"cpu"})) return hw.ram_gb * 0.5;
    // No backend, or an unknown one, gives no budget, and choose_profile then takes the smallest
    // profile.
    return std::nullopt;
}

ModelProfile choose_profile(const HardwareInfo& hw, const std::optional<std::string>& backend,
                            const std::vector<ModelProfile>& installed,
                            const std::string& preferred) {
    if (installed.empty())
        throw RuntimeError("No models are installed. Run: image-server models download");
    if (preferred != "auto") {
        for (const ModelProfile& profile : installed)
            if (profile.id == preferred) return profile;
        std::vector<std::string> ids;
        for (const ModelProfile& profile : installed) ids.push_back(profile.id);
        throw RuntimeError("Model '" + preferred + "' is not installed (installed: " +
                           util::join(ids, ", ") + ")");
    }
    // Only profiles marked auto_select are candidates; when none are marked, every installed
    // profile is.
    std::vector<const ModelProfile*> pool;
    for (const ModelProfile& profile : installed)
        if (profile.auto_select) pool.push_back(&profile);
    if (pool.empty())
        for (const ModelProfile& profile : installed) pool.push_back(&profile);
    std::stable_sort(pool.begin(), pool.end(), [](const ModelProfile* a, const ModelProfile* b) {
        return a->recommended_memory_gb < b->recommended_memory_gb;
    });
    auto budget = memory_budget_gb(hw, backend);
    if (!budget) return *pool.front();
    const ModelProfile* fit = nullptr;
    // The pool ascends by recommended memory, so the last fit is the largest that fits. Example:
    // budget 12 with 4, 8 and 16 GB profiles gives the 8 GB one. When nothing fits, the smallest
    // is taken.
    for (const ModelProfile* profile : pool)
        if (profile->recommended_memory_gb <= *budget) fit = profile;
    return fit ? *fit : *pool.front();
}

std::optional<std::string> pick_vulkan_device(
    const std::vector<std::pair<std::string, std::string>>& devices) {
    // Keeps devices whose id starts with "vulkan" in any case and whose description is not a
    // software renderer.
    std::vector<const std::pair<std::string, std::string>*> kept;
    for (const auto& device : devices)
        if (util::to_lower(device.first).starts_with("vulkan") &&
            !is_software_renderer(device.second))
            kept.push_back(&device);
    // With fewer than two real devices there is nothing to choose between, so no device is named.
    if (kept.size() < 2) return std::nullopt;
    // The first discrete card wins; failing that, the first kept device.
    for (const auto* device : kept)
        if (is_discrete_gpu(device->second)) return device->first;
    return kept.front()->first;
}

std::optional<double> low_vram_budget_gb(std::optional<double> gpu_memory_gb,
                                         const std::string& backend, const ModelProfile& profile) {
    if (backend != "cuda" && backend != "vulkan") return std::nullopt;
    // Unknown or zero memory never turns low-memory mode on.
    if (!gpu_memory_gb || *gpu_memory_gb == 0) return std::nullopt;
    // A card with at least the profile's recommendation plus headroom runs without low-memory
    // mode.
    if (*gpu_memory_gb >= profile.recommended_memory_gb + LOW_VRAM_HEADROOM_GB)
        return std::nullopt;
    // The budget is the card's memory less a reserve, never below 1 GB, rounded to one decimal.
    return util::round_half_even(std::max(*gpu_memory_gb - RESERVED_VRAM_GB, 1.0), 1);
}

Json Warning::to_json() const {
    Json out = Json::object();
    out["level"] = level;
    out["code"] = code;
    out["message"] = message;
    return out;
}

std::vector<Warning> hardware_warnings(const HardwareInfo& hw,
                                       const std::optional<std::string>& backend,
                                       const ModelProfile* profile) {
    std::vector<Warning> out;
    auto add = [&](std::string level, std::string code, std::string message) {
        out.push_back(Warning{std::move(level), std::move(code), std::move(message)});
    };
    const auto gpu = hw.nvidia();
    const std::optional<double> memory = gpu ? gpu->memory_gb : std::nullopt;
    const bool apple = hw.apple_silicon();

    // Warns about processor use when the cpu build is chosen, or when nothing points to a GPU: no
    // NVIDIA card, not Apple Silicon, and no backend given.
    if (backend == "cpu" || (!gpu && !apple && !backend)) {
        add("warning", "no_gpu",
            "No supported graphics card is in use, so images are made on the processor. "
            "Expect a few minutes per image. An NVIDIA GPU with 8 GB or more is recommended.");
    } else if (gpu && memory && *memory != 0) {
        if (*memory < LOW_VRAM_GB) {
            add("warning", "low_vram",
                "Your GPU has " + whole(*memory) +
                    " GB of video memory. Low-memory mode is on, so it works, but images take "
                    "longer (roughly 20-35 s each at 1024x1024; smaller sizes are faster). " +
                    std::to_string(RECOMMENDED_VRAM_GB) + " GB or more is recommended.");
        } else if (profile && profile->min_memory_gb && *profile->min_memory_gb != 0 &&
                   *memory < *profile->min_memory_gb - LOW_VRAM_HEADROOM_GB) {
            add("warning", "model_needs_bigger_gpu",
                profile->name + " is made for GPUs with " + whole(*profile->min_memory_gb) +
                    " GB or more; yours has " + whole(*memory) +
                    " GB, so it will be very slow or may fail. FLUX.2 [klein] suits your GPU.");
        } else if (profile && low_vram_budget_gb(memory, backend.value_or("cuda"), *profile)) {
            add("info", "model_larger_than_vram",
                profile->name + " is larger than your GPU's " + whole(*memory) +
                    " GB, so low-memory mode is on and it runs a little slower." +
                    (profile->auto_select ? " The Q4 model fits your GPU fully." : ""));
        }
    } else if (!gpu && !apple && backend == "vulkan") {
        add("info", "vram_unknown",
            "Your graphics card's memory can't be measured (AMD or Intel). If images fail or are "
            "very slow, choose the Q4 model. Intel integrated graphics fall back to the "
            "processor, which is much slower.");
    }

    // RAM is checked independently of the GPU branches. Zero means unknown and is skipped, and a
    // machine less than half a GB under the recommendation is not warned.
    if (hw.ram_gb != 0 && hw.ram_gb < RECOMMENDED_RAM_GB - 0.5) {
        add("warning", "low_ram",
            "This PC has " + whole(hw.ram_gb) + " GB of RAM. " +
                std::to_string(RECOMMENDED_RAM_GB) +
                " GB is recommended; with less, loading the model can be slow or fail. Close "
                "other apps if it does.");
    }
    return out;
}

}  // namespace image_server
