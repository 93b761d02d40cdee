// The hardware probe: what machine the server runs on (processor, memory, GPUs), which engine
// build and which model suit it, how much GPU memory a model may use, and the advice the server
// gives about the machine.
//
// `detect` probes once; the resulting `HardwareInfo` is a value that is never changed, so any
// thread may read it. Every other function here is a plain function of its arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_server/core/timings.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/json.hpp"

namespace image_server {

// Memory figures in GB are units of 2^30 bytes.
inline constexpr double GB = 1073741824.0;

// A model fits a GPU that has at least its recommended memory plus this; a GPU is too small for
// a model when it has less than the model's minimum less this.
inline constexpr double LOW_VRAM_HEADROOM_GB = 0.5;
// GPU memory left free under the low-memory cap.
inline constexpr double RESERVED_VRAM_GB = 0.6;
// The figures the warnings recommend.
inline constexpr int RECOMMENDED_VRAM_GB = 8;
inline constexpr int RECOMMENDED_RAM_GB = 16;

struct Gpu {
    std::string name;
    // "nvidia", "amd", "intel", "other", or "apple" for the Apple Silicon entry.
    std::string vendor;
    // Dedicated memory in GB; none when unknown.
    std::optional<double> memory_gb;
    // The driver version (NVIDIA's form for NVIDIA GPUs); none when unknown.
    std::optional<std::string> driver;

    // {"name", "vendor", "memory_gb", "driver"}, none as null.
    Json to_json() const;
    bool operator==(const Gpu&) const = default;
};

struct HardwareInfo {
    std::string os;    // "linux", "windows", "macos"
    std::string arch;  // lower-cased machine name
    std::string cpu;
    double ram_gb = 0.0;  // total physical memory in GB, not rounded; 0 when unknown
    // NVIDIA GPUs first, then the other adapters by memory, largest first.
    std::vector<Gpu> gpus;

    // The NVIDIA GPU with the most memory (unknown memory counts as 0, the first of equals
    // wins); none without an NVIDIA GPU.
    std::optional<Gpu> nvidia() const;
    // A Mac with Apple Silicon.
    bool apple_silicon() const;
    // {"os", "arch", "cpu", "ram_gb" (rounded to 1 decimal), "gpus"}.
    Json to_json() const;
    bool operator==(const HardwareInfo&) const = default;
};

// Where `detect` looks. The defaults read this machine; tests point each source at a fixture.
struct HardwareSources {
    std::string os;                        // empty: this system's name
    std::optional<std::string> machine;    // machine architecture; none: ask the kernel
    std::optional<std::uint64_t> ram_bytes;  // none: ask the kernel (0 means unknown)
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path sysfs = "/sys";
    // Databases of PCI device names, the first readable one is used.
    std::vector<std::filesystem::path> pci_ids{"/usr/share/misc/pci.ids",
                                               "/usr/share/hwdata/pci.ids"};
    // Folders searched for nvidia-smi, separated by ":"; none: the PATH of this process.
    std::optional<std::string> search_path;
    Seconds probe_timeout = Timings{}.probe_command_timeout;
};

// Probes the machine: RAM, NVIDIA GPUs through nvidia-smi, the display adapters, processor.
// Never throws for a failing source: that source logs a warning where it matters and gives
// nothing. Blocks while nvidia-smi runs (at most `probe_timeout`).
HardwareInfo detect(const HardwareSources& sources = {});

// Engine-build choice: an explicit `preferred` build (anything but "auto") when it is
// available; otherwise the best build for the hardware that is available, else the first
// available one. Throws RuntimeError when nothing is available or the preference is not.
std::string choose_backend(const HardwareInfo& hw, const std::vector<std::string>& available,
                           const std::string& preferred = "auto");

// Whether the GPU's driver is new enough for the CUDA 12 build (525.60 or later). A version
// that cannot be read counts as new enough.
bool nvidia_driver_supports_cuda12(const Gpu& gpu);

// How much memory a model may use with `backend`: the NVIDIA GPU's memory for "cuda" and
// "vulkan", a share of RAM for "metal" and "cpu"; none when unknown.
std::optional<double> memory_budget_gb(const HardwareInfo& hw,
                                       const std::optional<std::string>& backend);

// Model choice among `installed` (in the caller's order): an explicit id (anything but
// "auto"), or the largest automatically selectable profile that fits the memory budget.
// Throws RuntimeError when nothing is installed or the preferred id is not.
ModelProfile choose_profile(const HardwareInfo& hw, const std::optional<std::string>& backend,
                            const std::vector<ModelProfile>& installed,
                            const std::string& preferred = "auto");

// The Vulkan device to use among the engine program's (id, description) pairs when it offers
// several real GPUs: the first discrete one, else the first; none leaves the choice to the
// engine program.
std::optional<std::string> pick_vulkan_device(
    const std::vector<std::pair<std::string, std::string>>& devices);

// The GPU-memory cap of low-memory mode for a model that does not fit the GPU (one decimal, at
// least 1.0); none when the model fits or the build has no such mode.
std::optional<double> low_vram_budget_gb(std::optional<double> gpu_memory_gb,
                                         const std::string& backend, const ModelProfile& profile);

// One piece of advice about the machine.
struct Warning {
    std::string level;  // "error", "warning", "info"
    std::string code;
    std::string message;

    Json to_json() const;  // {"level", "code", "message"}
    bool operator==(const Warning&) const = default;
};

// The advice for running `profile` (or none) with `backend` (none when no engine build is
// installed) on `hw`: at most one record about the GPU, then at most one about RAM.
std::vector<Warning> hardware_warnings(const HardwareInfo& hw,
                                       const std::optional<std::string>& backend,
                                       const ModelProfile* profile);

// Pieces of detection that work on text alone, open to tests.
namespace hardware_detail {

// "nvidia", "amd", "intel" or "other" from an adapter's name.
std::string vendor_of(const std::string& name);

// NVIDIA's driver version ("536.40") from the version Windows records for it
// ("31.0.15.3640"); none when it does not convert.
std::optional<std::string> nvidia_driver_from_windows(const std::string& version);

// The GPUs listed by `nvidia-smi --query-gpu=name,memory.total,driver_version
// --format=csv,noheader,nounits`.
std::vector<Gpu> parse_nvidia_smi(const std::string& output);

// The display adapters as the platform's adapter listing gives them, virtual ones left out.
std::vector<Gpu> display_adapters(const HardwareSources& sources);

}  // namespace hardware_detail

}  // namespace image_server
