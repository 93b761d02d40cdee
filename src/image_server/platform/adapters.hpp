// What the operating system tells about the machine: its name and architecture, the processor,
// the physical memory and the display adapters. Only reading happens here; the hardware probe
// (hardware/probe.hpp) turns these facts into its records.
//
// On Linux the display adapters are the DRM cards under /sys/class/drm, the processor is read
// from /proc/cpuinfo and the memory from sysinfo(). Every path is a parameter, so tests point
// the readers at a fake tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace image_server::platform {

// The operating system's name as the hardware record gives it ("linux").
std::string os_name();

// The machine architecture as the kernel names it ("x86_64", "aarch64"), as it stands; empty
// when it cannot be read.
std::string machine_name();

// Total physical memory in bytes; 0 when it cannot be read.
std::uint64_t total_physical_memory();

// The value of the first "key : value" line of a cpuinfo file whose key is exactly `key`, with
// surrounding white space removed (it may be empty); none when the file cannot be read or has no
// such line.
std::optional<std::string> cpuinfo_value(const std::filesystem::path& cpuinfo,
                                          const std::string& key);

// One DRM card (cardN) and the device behind it. Values the kernel does not give are absent.
struct DrmCard {
    int index = 0;                          // N of cardN
    std::filesystem::path device;           // the device folder, resolved
    std::optional<unsigned> vendor_id;      // PCI (or virtio) vendor id
    std::optional<unsigned> device_id;
    std::string label;                      // the firmware's label of the slot, trimmed
    std::string driver;                     // the kernel driver bound to the device
    std::optional<std::uint64_t> vram_bytes;        // dedicated memory, where the driver says
    std::optional<std::string> driver_version;      // the driver module's version, trimmed
};

struct DrmListing {
    // In card order (card2 before card10), each device once.
    std::vector<DrmCard> cards;
    // Set when the card folder exists but could not be listed to its end; `cards` then holds
    // what was read before the failure.
    std::optional<std::string> error;
};

// Reads the cards under `sysfs_root`/class/drm. Connectors (card0-HDMI-A-1), render nodes
// and cards without a device are not cards here. A machine without that folder has no cards;
// that is no error. Never throws for file-system reasons.
DrmListing read_drm_cards(const std::filesystem::path& sysfs_root);

// The name of a PCI device as lspci writes it ("NVIDIA Corporation AD104 [GeForce RTX 4070]",
// or "<vendor> Device 2786" when only the vendor is listed), from the first of `databases`
// (files in the pci.ids format) that can be read; none when no readable database lists the
// vendor.
std::optional<std::string> pci_device_name(const std::vector<std::filesystem::path>& databases,
                                           unsigned vendor_id, unsigned device_id);

}  // namespace image_server::platform
