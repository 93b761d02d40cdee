// Detection of the machine: the records, the sysfs adapter listing, nvidia-smi, and detect().
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "image_server/hardware/probe.hpp"
#include "image_server/platform/adapters.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using test_support::LogCapture;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Collects each GPU's name in order, for comparisons that ignore the other fields.
std::vector<std::string> names_of(const std::vector<Gpu>& gpus) {
    std::vector<std::string> names;
    for (const Gpu& gpu : gpus) names.push_back(gpu.name);
    return names;
}

// A small sysfs tree: PCI devices under devices/, DRM cards under class/drm/ pointing at them,
// drivers as symlinks and module versions under module/.
class FakeSysfs {
public:
    // Creating class/drm up front makes a tree with no cards still read as an existing but empty
    // DRM folder.
    explicit FakeSysfs(fs::path root) : root_(std::move(root)) {
        fs::create_directories(root_ / "class" / "drm");
    }
    const fs::path& root() const { return root_; }

    // Optional fields left empty write no file, so tests can model devices without a vendor,
    // device id, VRAM figure or label. An empty driver means no driver link.
    struct Device {
        std::string address;  // "0000:01:00.0"
        std::optional<std::string> vendor;  // "0x10de"
        std::optional<std::string> device;
        std::string driver;
        std::optional<std::string> vram_bytes;
        std::optional<std::string> label;
    };

    // Makes devices/pci0000:00/<address>, writes each present value followed by a newline, and
    // links driver into bus/pci/drivers/<driver>. It returns the device folder so add_card can
    // point at it.
    fs::path add_device(const Device& d) {
        fs::path dir = root_ / "devices" / "pci0000:00" / d.address;
        fs::create_directories(dir);
        if (d.vendor) test_support::write_file(dir / "vendor", *d.vendor + "\n");
        if (d.device) test_support::write_file(dir / "device", *d.device + "\n");
        if (d.vram_bytes) test_support::write_file(dir / "mem_info_vram_total", *d.vram_bytes + "\n");
        if (d.label) test_support::write_file(dir / "label", *d.label + "\n");
        if (!d.driver.empty()) {
            fs::path driver = root_ / "bus" / "pci" / "drivers" / d.driver;
            fs::create_directories(driver);
            fs::create_directory_symlink(driver, dir / "driver");
        }
        return dir;
    }

    // cardN (and its connectors and render node, which must be ignored) for a device.
    void add_card(int index, const fs::path& device, bool with_extras = true) {
        fs::path card = root_ / "class" / "drm" / ("card" + std::to_string(index));
        fs::create_directories(card);
        fs::create_directory_symlink(device, card / "device");
        // renderD is numbered 128 plus the card index. The connector and the render node link to
        // the same device folder as the card itself.
        if (with_extras) {
            fs::path connector =
                root_ / "class" / "drm" / ("card" + std::to_string(index) + "-HDMI-A-1");
            fs::create_directories(connector);
            fs::create_directory_symlink(device, connector / "device");
            fs::path render = root_ / "class" / "drm" / ("renderD" + std::to_string(128 + index));
            fs::create_directories(render);
            fs::create_directory_symlink(device, render / "device");
        }
    }

    // Writes module/<driver>/version. This is where the sysfs NVIDIA adapter gets its driver
    // 535.104.05 in the tests below.
    void module_version(const std::string& driver, const std::string& version) {
        fs::create_directories(root_ / "module" / driver);
        test_support::write_file(root_ / "module" / driver / "version", version + "\n");
    }

private:
    fs::path root_;
};

// A short database in pci.ids form: vendor lines at column 0, device lines after one tab,
// subsystem lines after two tabs, '#' comment lines, and a class section starting with 'C'.
const char* PCI_IDS =
    "# pci.ids excerpt\n"
    "#\tcomments with tabs\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73df  Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]\n"
    "\t\t1002 0e36  Radeon RX 6700 XT\n"
    "10de  NVIDIA Corporation\n"
    "\t2503  GA106 [GeForce RTX 3060]\n"
    "\t2786  AD104 [GeForce RTX 4070]\n"
    "15ad  VMware\n"
    "\t0405  SVGA II Adapter\n"
    "8086  Intel Corporation\n"
    "\t4680  AlderLake-S GT1 [UHD Graphics 770]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// A machine with the three usual adapters: NVIDIA (card0), AMD with VRAM (card1), Intel
// (card2), plus a VMware display and a firmware framebuffer that are no GPUs.
struct ThreeAdapters {
    TempDir dir;
    FakeSysfs sysfs{dir / "sys"};
    fs::path pci_ids = dir / "pci.ids";

    ThreeAdapters() {
        test_support::write_file(pci_ids, PCI_IDS);
        // Each add_card receives the folder add_device returns. Only card1 has a VRAM figure, and
        // the NVIDIA driver gets a module version.
        sysfs.add_card(0, sysfs.add_device({"0000:01:00.0", "0x10de", "0x2786", "nvidia", {}, {}}));
        sysfs.module_version("nvidia", "535.104.05");
        sysfs.add_card(1, sysfs.add_device({"0000:03:00.0", "0x1002", "0x73df", "amdgpu",
                                            "12878610432", {}}));
        sysfs.add_card(2, sysfs.add_device({"0000:00:02.0", "0x8086", "0x4680", "i915", {}, {}}));
        sysfs.add_card(3, sysfs.add_device({"0000:00:0f.0", "0x15ad", "0x0405", "vmwgfx", {}, {}}));
        // simpledrm sits on a platform device with no PCI ids.
        fs::path fb = sysfs.root() / "devices" / "platform" / "simple-framebuffer.0";
        fs::create_directories(fb);
        fs::create_directories(sysfs.root() / "bus" / "platform" / "drivers" / "simple-framebuffer");
        fs::create_directory_symlink(
            sysfs.root() / "bus" / "platform" / "drivers" / "simple-framebuffer", fb / "driver");
        // The framebuffer card is made without extras, so it has only its device link.
        sysfs.add_card(4, fb, false);
    }

    // pci_ids names a missing file before the real one, so the reader must skip files that do not
    // exist. search_path names a folder that is never created, so nvidia-smi is not found unless a
    // test changes the path. cpuinfo is left for tests to write.
    HardwareSources sources() const {
        HardwareSources s;
        s.os = "linux";
        s.machine = "x86_64";
        s.ram_bytes = 34359738368ULL;  // 32 GB
        s.cpuinfo = dir / "cpuinfo";
        s.sysfs = sysfs.root();
        s.pci_ids = {dir / "missing.ids", pci_ids};
        s.search_path = (dir / "no-tools").string();
        s.probe_timeout = Timings::shortened(20).probe_command_timeout;
        return s;
    }
};

// A fake nvidia-smi in its own folder, for the search path.
fs::path fake_nvidia_smi(const TempDir& dir, const std::string& script) {
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::path program = bin / "nvidia-smi";
    test_support::write_file(program, script);
    // owner_all sets the execute bit for the test user. Calling this again rewrites the same
    // program, which later tests use to change its behaviour.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

}  // namespace

TEST(HardwareInfo, NvidiaIsTheLargestNvidiaGpu) {
    // Builds an NVIDIA Gpu with no driver; its memory may be unknown.
    auto nv = [](const char* name, std::optional<double> memory) {
        return Gpu{name, "nvidia", memory, std::nullopt};
    };
    const Gpu amd{"AMD Radeon RX 7900 XTX", "amd", 24.0, std::nullopt};
    struct Case {
        const char* what;
        std::vector<Gpu> gpus;
        std::optional<std::string> expected;
    } cases[] = {
        {"12 then 24", {nv("a", 12.0), nv("b", 24.0)}, "b"},
        {"equal memory: the first", {nv("a", 12.0), nv("b", 12.0)}, "a"},
        {"all unknown: the first", {nv("a", std::nullopt), nv("b", std::nullopt)}, "a"},
        {"unknown counts as 0", {nv("a", std::nullopt), nv("b", 0.5)}, "b"},
        {"other vendors do not count", {amd, nv("a", 8.0)}, "a"},
        {"no NVIDIA GPU", {amd}, std::nullopt},
        {"no GPU", {}, std::nullopt},
    };
    // nvidia() picks the NVIDIA entry with the most memory. Ties go to the first, unknown memory
    // counts as 0, and without any NVIDIA entry the result is nullopt. The 24 GB AMD card is never
    // chosen.
    for (const auto& c : cases) {
        HardwareInfo hw{"linux", "x86_64", "cpu", 16.0, c.gpus};
        auto got = hw.nvidia();
        EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.expected) << c.what;
    }
}

// Only macos with arm64 or aarch64 counts; the same architectures on other systems do not.
TEST(HardwareInfo, AppleSiliconIsMacosOnArm) {
    EXPECT_TRUE((HardwareInfo{"macos", "arm64", "", 0, {}}).apple_silicon());
    EXPECT_TRUE((HardwareInfo{"macos", "aarch64", "", 0, {}}).apple_silicon());
    EXPECT_FALSE((HardwareInfo{"macos", "x86_64", "", 0, {}}).apple_silicon());
    EXPECT_FALSE((HardwareInfo{"linux", "aarch64", "", 0, {}}).apple_silicon());
    EXPECT_FALSE((HardwareInfo{"windows", "arm64", "", 0, {}}).apple_silicon());
}

TEST(HardwareInfo, ToDictRoundsRamOnly) {
    HardwareInfo hw{"linux", "x86_64", "AMD Ryzen 7 7700X 8-Core Processor", 31.7123,
                    {Gpu{"NVIDIA GeForce RTX 4070", "nvidia", 11.994140625, "536.40"},
                     Gpu{"Intel(R) UHD Graphics 770", "intel", std::nullopt, std::nullopt}}};
    // memory_gb is written unrounded (11.994140625) while ram_gb 31.7123 becomes 31.7. Absent
    // driver and memory values are written as null.
    EXPECT_EQ(hw.to_json().dump(),
              R"({"os":"linux","arch":"x86_64","cpu":"AMD Ryzen 7 7700X 8-Core Processor",)"
              R"("ram_gb":31.7,"gpus":[{"name":"NVIDIA GeForce RTX 4070","vendor":"nvidia",)"
              R"("memory_gb":11.994140625,"driver":"536.40"},{"name":"Intel(R) UHD Graphics 770",)"
              R"("vendor":"intel","memory_gb":null,"driver":null}]})");
    struct Case {
        double ram;
        const char* text;
    } cases[] = {{15.25, "15.2"}, {15.35, "15.3"}, {0.05, "0.1"}, {0.0, "0.0"}, {64.0, "64.0"}};
    for (const auto& c : cases) {
        hw.ram_gb = c.ram;
        EXPECT_EQ(hw.to_json()["ram_gb"].dump(), c.text) << c.ram;
    }
}

// Matching is by substring, with nvidia tested before intel. 'Camdex' contains 'amd', a name
// holding both Intel and NVIDIA comes out nvidia, and no match or an empty name gives 'other'.
TEST(HardwareDetail, VendorRuleIsASubstringTest) {
    using hardware_detail::vendor_of;
    EXPECT_EQ(vendor_of("NVIDIA GeForce RTX 4070"), "nvidia");
    EXPECT_EQ(vendor_of("GeForce GTX 1060"), "nvidia");
    EXPECT_EQ(vendor_of("Quadro P2000"), "nvidia");
    EXPECT_EQ(vendor_of("Radeon RX 580"), "amd");
    EXPECT_EQ(vendor_of("AMD Radeon(TM) Graphics"), "amd");
    EXPECT_EQ(vendor_of("Intel(R) UHD Graphics 770"), "intel");
    EXPECT_EQ(vendor_of("Camdex Display"), "amd");  // any "amd" in a row
    EXPECT_EQ(vendor_of("Intel NVIDIA hybrid"), "nvidia");  // first rule wins
    EXPECT_EQ(vendor_of("Matrox G200eW3"), "other");
    EXPECT_EQ(vendor_of(""), "other");
}

TEST(HardwareDetail, NvidiaDriverFromWindowsVersion) {
    using hardware_detail::nvidia_driver_from_windows;
    struct Case {
        const char* version;
        std::optional<std::string> expected;
    } cases[] = {
        {"31.0.15.3640", "536.40"}, {"32.0.15.6094", "560.94"}, {"27.21.14.5671", "456.71"},
        {"31.0.15.364", "153.64"},  {"1.0", std::nullopt},      {"10.0.1", std::nullopt},
        {"31.0.1a.3640", std::nullopt}, {"31.0.15.36x0", std::nullopt},
        {"12345", "123.45"},        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nvidia_driver_from_windows(c.version), c.expected) << c.version;
}

TEST(HardwareDetail, ParsesNvidiaSmiLines) {
    using hardware_detail::parse_nvidia_smi;
    // Fields are split on commas and trimmed. A fourth field is ignored, a two-field line is
    // dropped, and blank or carriage-return lines are skipped. Memory that is not a number
    // ('[N/A]', 'nan') becomes nullopt. Memory is MiB over 1024, so 12282 gives 11.994140625 and
    // 12288 gives 12.0.
    auto gpus = parse_nvidia_smi(
        "\n  NVIDIA GeForce RTX 4070, 12282, 536.40\n"
        "NVIDIA GeForce RTX 3060 ,12288,  546.33 , extra field\n"
        "Tesla T4, [N/A], 550.54.15\n"
        "Broken line, 8192\n"
        "\n"
        "Odd memory, nan, 550.00\n"
        "\r\n");
    ASSERT_EQ(gpus.size(), 4u);
    EXPECT_EQ(gpus[0], (Gpu{"NVIDIA GeForce RTX 4070", "nvidia", 11.994140625, "536.40"}));
    EXPECT_EQ(gpus[1], (Gpu{"NVIDIA GeForce RTX 3060", "nvidia", 12.0, "546.33"}));
    EXPECT_EQ(gpus[2], (Gpu{"Tesla T4", "nvidia", std::nullopt, "550.54.15"}));
    EXPECT_EQ(gpus[3], (Gpu{"Odd memory", "nvidia", std::nullopt, "550.00"}));
    EXPECT_TRUE(parse_nvidia_smi("").empty());
    EXPECT_TRUE(parse_nvidia_smi("  \n\n").empty());
}

// The card3 adapter, the framebuffer on a platform device, and every connector and render node are
// left out, leaving three cards in card order. Names join the vendor and device lines of pci.ids,
// and the NVIDIA driver version comes from module/nvidia/version.
TEST(DisplayAdapters, ReadsNvidiaAmdAndIntelFromSysfs) {
    ThreeAdapters machine;
    LogCapture logs;
    auto adapters = hardware_detail::display_adapters(machine.sources());
    ASSERT_EQ(adapters.size(), 3u) << testing::PrintToString(names_of(adapters));
    EXPECT_EQ(adapters[0], (Gpu{"NVIDIA Corporation AD104 [GeForce RTX 4070]", "nvidia",
                                std::nullopt, "535.104.05"}));
    // 12878610432 bytes is 11.994140625 GB, rounded to two decimals.
    EXPECT_EQ(adapters[1],
              (Gpu{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT/6750 "
                   "XT / 6800M/6850M XT]",
                   "amd", 11.99, std::nullopt}));
    EXPECT_EQ(adapters[2], (Gpu{"Intel Corporation AlderLake-S GT1 [UHD Graphics 770]", "intel",
                                std::nullopt, std::nullopt}));
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

TEST(DisplayAdapters, NamesFallBackToLabelThenDriver) {
    TempDir dir;
    FakeSysfs sysfs(dir / "sys");
    sysfs.add_card(0, sysfs.add_device({"0000:01:00.0", "0x10de", "0x2786", "nouveau", {},
                                        "Onboard NVIDIA Graphics"}));
    sysfs.add_card(1, sysfs.add_device({"0000:02:00.0", "0x1002", "0x73df", "amdgpu", "0", {}}));
    sysfs.add_card(2, sysfs.add_device({"0000:03:00.0", "0x8086", "0x9999", "xe", {}, {}}));
    // A device the PCI database does not know.
    sysfs.add_card(3, sysfs.add_device({"0000:04:00.0", "0x1a03", "0x2000", "ast", {}, {}}));
    test_support::write_file(dir / "pci.ids", PCI_IDS);

    HardwareSources sources;
    sources.sysfs = sysfs.root();
    // With no readable pci.ids, a name falls back to the label, then to the driver name.
    sources.pci_ids = {dir / "none-here.ids"};
    auto adapters = hardware_detail::display_adapters(sources);
    EXPECT_EQ(names_of(adapters),
              (std::vector<std::string>{"Onboard NVIDIA Graphics", "amdgpu", "xe", "ast"}));
    // The PCI id decides the vendor; a VRAM figure of 0 is no figure.
    EXPECT_EQ(adapters[1].vendor, "amd");
    EXPECT_EQ(adapters[1].memory_gb, std::nullopt);
    EXPECT_EQ(adapters[2].vendor, "intel");
    EXPECT_EQ(adapters[3].vendor, "other");

    // With the database, a known vendor with an unknown device gives '<vendor> Device <id>', and
    // an unknown vendor keeps the driver name.
    sources.pci_ids = {dir / "pci.ids"};
    adapters = hardware_detail::display_adapters(sources);
    EXPECT_EQ(adapters[2].name, "Intel Corporation Device 9999");  // vendor known, device not
    EXPECT_EQ(adapters[3].name, "ast");
}

TEST(DisplayAdapters, CardOrderDuplicatesAndVirtualAdapters) {
    TempDir dir;
    FakeSysfs sysfs(dir / "sys");
    // The AMD device folder serves both card2 and card3, so the second node must not add a second
    // adapter.
    fs::path amd = sysfs.add_device({"0000:03:00.0", "0x1002", "0x73df", "amdgpu", "8589934592", {}});
    sysfs.add_card(10, sysfs.add_device({"0000:05:00.0", "0x8086", "0x4680", "i915", {}, {}}));
    sysfs.add_card(2, amd);
    sysfs.add_card(3, amd, false);  // a second node of the same device
    sysfs.add_card(4, sysfs.add_device({"0000:06:00.0", "0x1414", "0x5353", "hyperv_drm", {},
                                        "Microsoft Hyper-V Video"}));
    sysfs.add_card(5, sysfs.add_device({"0000:07:00.0", "0x1af4", "0x1050", "virtio_gpu", {}, {}}));
    sysfs.add_card(6, sysfs.add_device({"0000:08:00.0", "0x1234", "0x1111", "bochs-drm", {}, {}}));
    sysfs.add_card(7, sysfs.add_device({"0000:09:00.0", "0x10de", "0x2503", "nvidia", {},
                                        "Parsec Virtual Display"}));
    // A card whose device link is broken is no card.
    fs::create_directories(sysfs.root() / "class" / "drm" / "card9");
    fs::create_directory_symlink(dir / "gone", sysfs.root() / "class" / "drm" / "card9" / "device");

    HardwareSources sources;
    sources.sysfs = sysfs.root();
    sources.pci_ids = {};
    auto adapters = hardware_detail::display_adapters(sources);
    // Cards go in numeric order (card2 before card10, unlike text order). The duplicate node and
    // cards 4 to 7 are dropped, and card9 with its broken link is skipped. 8589934592 bytes is 8.0
    // GB.
    EXPECT_EQ(names_of(adapters), (std::vector<std::string>{"amdgpu", "i915"}));
    EXPECT_EQ(adapters[0].memory_gb, 8.0);
}

TEST(DisplayAdapters, MissingDrmFolderIsNoAdaptersAndNoWarning) {
    TempDir dir;
    LogCapture logs;
    HardwareSources sources;
    // A sysfs root with no class/drm in it means no adapters and no warning.
    sources.sysfs = dir / "no-sys";
    EXPECT_TRUE(hardware_detail::display_adapters(sources).empty());
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

TEST(DisplayAdapters, UnreadableDrmFolderWarns) {
    TempDir dir;
    // A DRM folder that cannot be listed (here: not a folder at all, which fails for any user).
    fs::create_directories(dir / "sys" / "class");
    // A plain file named drm makes the listing fail rather than find nothing, and that is reported
    // once as a warning.
    test_support::write_file(dir / "sys" / "class" / "drm", "");
    LogCapture logs;
    HardwareSources sources;
    sources.sysfs = dir / "sys";
    EXPECT_TRUE(hardware_detail::display_adapters(sources).empty());
    auto warnings = logs.messages(spdlog::level::warn, "image_server.hardware");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Could not read display adapters from sysfs: "))
        << warnings[0];
}

TEST(PciIds, LooksUpVendorAndDevice) {
    TempDir dir;
    test_support::write_file(dir / "pci.ids", PCI_IDS);
    const std::vector<fs::path> db{dir / "pci.ids"};
    // Vendor and device names are joined with one space.
    EXPECT_EQ(platform::pci_device_name(db, 0x10de, 0x2503),
              "NVIDIA Corporation GA106 [GeForce RTX 3060]");
    EXPECT_EQ(platform::pci_device_name(db, 0x10de, 0x0e36), "NVIDIA Corporation Device 0e36")
        << "a subsystem line of another vendor is no device";
    EXPECT_EQ(platform::pci_device_name(db, 0x1002, 0x0e36),
              "Advanced Micro Devices, Inc. [AMD/ATI] Device 0e36")
        << "subsystem lines are no devices";
    // An unknown vendor or an unreadable database gives nullopt, not a generic name.
    EXPECT_EQ(platform::pci_device_name(db, 0x1234, 0x1111), std::nullopt);
    EXPECT_EQ(platform::pci_device_name({dir / "missing"}, 0x10de, 0x2503), std::nullopt);
}

TEST(Cpuinfo, FirstLineOfAKey) {
    TempDir dir;
    test_support::write_file(dir / "cpuinfo",
                             "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\n"
                             "model name\t: AMD Ryzen 7 7700X 8-Core Processor  \n\n"
                             "processor\t: 1\nmodel name\t: other\n");
    // The first processor's 'model name' wins over the second's, and trailing spaces are cut.
    EXPECT_EQ(platform::cpuinfo_value(dir / "cpuinfo", "model name"),
              "AMD Ryzen 7 7700X 8-Core Processor");
    EXPECT_EQ(platform::cpuinfo_value(dir / "cpuinfo", "cpu"), std::nullopt)
        << "\"cpu family\" is another key";
    EXPECT_EQ(platform::cpuinfo_value(dir / "missing", "model name"), std::nullopt);
}

TEST(Detect, NvidiaSmiGpusComeFirstAndReplaceSysfsNvidiaAdapters) {
    ThreeAdapters machine;
    // The script exits with another code unless it gets exactly these two arguments, so the query
    // form is checked as well.
    fake_nvidia_smi(machine.dir,
                    "#!/bin/sh\n"
                    "[ \"$1\" = --query-gpu=name,memory.total,driver_version ] || exit 3\n"
                    "[ \"$2\" = --format=csv,noheader,nounits ] || exit 4\n"
                    "[ $# -eq 2 ] || exit 5\n"
                    "echo 'NVIDIA GeForce RTX 4070, 12282, 536.40'\n"
                    "echo 'NVIDIA GeForce RTX 3060, 12288, 536.40'\n");
    test_support::write_file(machine.dir / "cpuinfo", "model name\t: Test CPU 9000\n");
    HardwareSources sources = machine.sources();
    // The path puts a missing folder and an empty entry ('::') before bin; the lookup must still
    // find the script there.
    sources.search_path = (machine.dir / "no-tools").string() + "::" + (machine.dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);

    EXPECT_EQ(hw.os, "linux");
    EXPECT_EQ(hw.arch, "x86_64");
    EXPECT_EQ(hw.cpu, "Test CPU 9000");
    EXPECT_EQ(hw.ram_gb, 32.0);
    // Four GPUs: both nvidia-smi lines first, then AMD and Intel from sysfs. The sysfs NVIDIA card
    // is replaced, and the other two cards are left out as before.
    ASSERT_EQ(hw.gpus.size(), 4u) << testing::PrintToString(names_of(hw.gpus));
    EXPECT_EQ(hw.gpus[0], (Gpu{"NVIDIA GeForce RTX 4070", "nvidia", 11.994140625, "536.40"}));
    EXPECT_EQ(hw.gpus[1], (Gpu{"NVIDIA GeForce RTX 3060", "nvidia", 12.0, "536.40"}));
    EXPECT_EQ(hw.gpus[2].vendor, "amd");
    EXPECT_EQ(hw.gpus[3].vendor, "intel");
    // The RTX 3060's 12.0 GB beats 11.994140625, so nvidia() picks it even though it is listed
    // second.
    EXPECT_EQ(hw.nvidia()->name, "NVIDIA GeForce RTX 3060");
    // The info line shows nvidia-smi memory unrounded, the sysfs figure as 11.99, and '?' when
    // memory is unknown.
    EXPECT_EQ(logs.messages(spdlog::level::info, "image_server.hardware"),
              (std::vector<std::string>{
                  "Detected GPUs: NVIDIA GeForce RTX 4070 (11.994140625 GB), NVIDIA GeForce RTX "
                  "3060 (12.0 GB), Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX "
                  "6700/6700 XT/6750 XT / 6800M/6850M XT] (11.99 GB), Intel Corporation "
                  "AlderLake-S GT1 [UHD Graphics 770] (? GB)"}));
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

TEST(Detect, WithoutNvidiaSmiNvidiaAdaptersComeFromSysfs) {
    ThreeAdapters machine;
    // Not executable: not a program to run.
    fs::path program = fake_nvidia_smi(machine.dir, "#!/bin/sh\necho 'X, 1024, 1.0'\n");
    // Read and write only, with no execute bit, so the lookup passes the file over. Sysfs then
    // supplies all three adapters without a warning.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    HardwareSources sources = machine.sources();
    sources.search_path = (machine.dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    EXPECT_EQ(names_of(hw.gpus),
              (std::vector<std::string>{
                  "NVIDIA Corporation AD104 [GeForce RTX 4070]",
                  "Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT/6750 "
                  "XT / 6800M/6850M XT]",
                  "Intel Corporation AlderLake-S GT1 [UHD Graphics 770]"}));
    EXPECT_EQ(hw.gpus[0].driver, "535.104.05");
    // The sysfs driver 535.104.05, read from module/nvidia/version, is what the CUDA 12 check
    // receives here.
    EXPECT_TRUE(nvidia_driver_supports_cuda12(*hw.nvidia()));
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty()) << "a missing tool is no failure";
}

TEST(Detect, FailingNvidiaSmiLogsItsCutErrorText) {
    ThreeAdapters machine;
    const std::string long_error(150, 'a');
    // The script prints a valid line on stdout but exits with 9. That line is not used, and the
    // GPU stays the sysfs one.
    fs::path program = fake_nvidia_smi(
        machine.dir, "#!/bin/sh\necho 'NVIDIA GeForce RTX 4070, 12282, 536.40'\n"
                     "printf '\\n  NVIDIA-SMI has failed \\303\\251" + long_error + long_error +
                         "  \\n' >&2\nexit 9\n");
    HardwareSources sources = machine.sources();
    sources.search_path = (machine.dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    auto warnings = logs.messages(spdlog::level::warn, "image_server.hardware");
    ASSERT_EQ(warnings.size(), 1u);
    // 200 characters of the stripped text; the accented letter counts as one.
    std::string expected_text = "NVIDIA-SMI has failed \xC3\xA9" + std::string(200 - 23, 'a');
    // 'NVIDIA-SMI has failed ' is 22 characters and the accented letter is the 23rd, so 177 'a's
    // fill the 200. Leading and trailing blanks and newlines are stripped before the cut.
    EXPECT_EQ(warnings[0], program.string() + " exited with 9: " + expected_text);
    EXPECT_EQ(hw.gpus[0].name, "NVIDIA Corporation AD104 [GeForce RTX 4070]") << "from sysfs";

    // A program that exits with 2 and writes nothing gives the same warning with empty text.
    fake_nvidia_smi(machine.dir, "#!/bin/sh\nexit 2\n");
    logs.clear();
    detect(sources);
    EXPECT_EQ(logs.messages(spdlog::level::warn),
              (std::vector<std::string>{program.string() + " exited with 2: "}));
}

TEST(Detect, HangingNvidiaSmiIsKilledAtTheTimeout) {
    ThreeAdapters machine;
    fs::path program = fake_nvidia_smi(machine.dir, "#!/bin/sh\nexec sleep 30\n");
    HardwareSources sources = machine.sources();
    sources.search_path = (machine.dir / "bin").string();
    // The script sleeps 30 s. At the 0.3 s probe_timeout it is killed, the failure becomes a
    // 'Could not run' warning, and the three sysfs adapters are kept.
    sources.probe_timeout = Seconds(0.3);
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    auto warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Could not run " + program.string() + ": ")) << warnings[0];
    EXPECT_EQ(hw.gpus.size(), 3u);
}

TEST(Detect, NvidiaSmiThatCannotStartIsAWarning) {
    ThreeAdapters machine;
    // The interpreter line names a program that does not exist, so the script cannot start. That
    // gives a warning, whereas a missing nvidia-smi gives none.
    fs::path program = fake_nvidia_smi(machine.dir, "#!/nonexistent/interpreter\n");
    HardwareSources sources = machine.sources();
    sources.search_path = (machine.dir / "bin").string();
    LogCapture logs;
    detect(sources);
    auto warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Could not run " + program.string() + ": ")) << warnings[0];
}

TEST(Detect, MalformedNvidiaSmiFields) {
    ThreeAdapters machine;
    // GPU A keeps null memory; GPU B with two fields and the blank line are dropped; GPU C ignores
    // its fourth field (4096 MiB is 4.0 GB); GPU Z gets 0.0.
    fake_nvidia_smi(machine.dir,
                    "#!/bin/sh\n"
                    "echo 'GPU A, [N/A], 550.54'\n"
                    "echo 'GPU B, 8192'\n"
                    "echo\n"
                    "echo 'GPU C, 4096, 470.14, extra'\n"
                    "echo 'GPU Z, 0, 550.00'\n");
    HardwareSources sources = machine.sources();
    sources.search_path = (machine.dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    ASSERT_GE(hw.gpus.size(), 2u);
    EXPECT_EQ(hw.gpus[0], (Gpu{"GPU A", "nvidia", std::nullopt, "550.54"}));
    EXPECT_EQ(hw.gpus[1], (Gpu{"GPU C", "nvidia", 4.0, "470.14"}));
    EXPECT_EQ(hw.gpus[2], (Gpu{"GPU Z", "nvidia", 0.0, "550.00"}));
    // Five GPUs: three from nvidia-smi plus AMD and Intel from sysfs.
    EXPECT_EQ(hw.gpus.size(), 5u) << "the sysfs NVIDIA adapter is not listed again";
    // GPU C has the most memory, with GPU A's unknown figure counting as 0.
    EXPECT_EQ(hw.nvidia()->name, "GPU C");
    // In the log a memory of 0.0 prints as '? GB', the same as unknown.
    EXPECT_TRUE(logs.contains("Detected GPUs: GPU A (? GB), GPU C (4.0 GB), GPU Z (? GB), "));

    // Output with no usable line: the sysfs NVIDIA adapter stands in.
    fake_nvidia_smi(machine.dir, "#!/bin/sh\necho 'no GPUs found'\n");
    hw = detect(sources);
    EXPECT_EQ(hw.gpus[0].name, "NVIDIA Corporation AD104 [GeForce RTX 4070]");
}

// Non-NVIDIA adapters are sorted by memory, largest first: 8 GB, then 536870912 bytes as 0.5 GB.
// Adapters without a figure follow in card order (Intel A on card0 before Intel C on card3).
TEST(Detect, OtherAdaptersByMemoryLargestFirst) {
    TempDir dir;
    FakeSysfs sysfs(dir / "sys");
    sysfs.add_card(0, sysfs.add_device({"0000:00:02.0", "0x8086", "0x4680", "i915", {}, "Intel A"}));
    sysfs.add_card(1, sysfs.add_device({"0000:03:00.0", "0x1002", "0x73df", "amdgpu",
                                        "8589934592", "AMD"}));
    sysfs.add_card(2, sysfs.add_device({"0000:04:00.0", "0x8086", "0x56a0", "xe", "536870912",
                                        "Intel B"}));
    sysfs.add_card(3, sysfs.add_device({"0000:05:00.0", "0x8086", "0x56a1", "xe", {}, "Intel C"}));
    HardwareSources sources;
    sources.sysfs = sysfs.root();
    sources.pci_ids = {};
    // bin is never created, so nvidia-smi is not found.
    sources.search_path = (dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    EXPECT_EQ(names_of(hw.gpus),
              (std::vector<std::string>{"AMD", "Intel B", "Intel A", "Intel C"}));
    EXPECT_EQ(hw.nvidia(), std::nullopt);
    EXPECT_TRUE(logs.contains("Detected GPUs: AMD (8.0 GB), Intel B (0.5 GB), Intel A (? GB), "
                              "Intel C (? GB)"));
}

TEST(Detect, NothingFoundAndFallbackNames) {
    TempDir dir;
    HardwareSources sources;
    // os is left unset and comes out linux; only the machine name, RAM and paths are given.
    sources.machine = "X86_64";
    sources.ram_bytes = 0;
    sources.cpuinfo = dir / "missing";
    sources.sysfs = dir / "sys";
    sources.search_path = (dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    EXPECT_EQ(hw.os, "linux");
    // arch is the machine name lower-cased, while cpu falls back to it unchanged when cpuinfo is
    // missing.
    EXPECT_EQ(hw.arch, "x86_64");
    EXPECT_EQ(hw.cpu, "X86_64") << "the machine name, not lower-cased";
    EXPECT_EQ(hw.ram_gb, 0.0);
    // Zero bytes of RAM still prints with one decimal.
    EXPECT_EQ(hw.to_json()["ram_gb"].dump(), "0.0");
    EXPECT_TRUE(hw.gpus.empty());
    EXPECT_EQ(logs.messages(spdlog::level::info),
              (std::vector<std::string>{"Detected GPUs: none"}));

    // Without a 'model name' line, the 'Processor' line supplies the CPU name.
    test_support::write_file(dir / "cpuinfo", "Processor\t: ARMv7 Processor rev 10 (v7l)\n");
    sources.cpuinfo = dir / "cpuinfo";
    EXPECT_EQ(detect(sources).cpu, "ARMv7 Processor rev 10 (v7l)");
    // A present but empty 'model name' wins over 'Processor' and gives an empty name.
    test_support::write_file(dir / "cpuinfo", "Processor\t: ARMv7\nmodel name\t:\n");
    EXPECT_EQ(detect(sources).cpu, "") << "an empty model name stays empty";
}

TEST(Detect, AppleSiliconEntryComesLastAndIsNotLogged) {
    TempDir dir;
    // A space before the colon is accepted.
    test_support::write_file(dir / "cpuinfo", "model name : Apple M2\n");
    HardwareSources sources;
    sources.os = "macos";
    sources.machine = "ARM64";
    sources.ram_bytes = 17179869184ULL;  // 16 GB
    sources.cpuinfo = dir / "cpuinfo";
    sources.sysfs = dir / "sys";
    sources.search_path = (dir / "bin").string();
    LogCapture logs;
    HardwareInfo hw = detect(sources);
    ASSERT_EQ(hw.gpus.size(), 1u);
    // On macos with ARM64, one apple entry is added. Its name comes from the CPU, and its memory
    // is 0.67 of the 16 GB RAM, 10.72 GB.
    EXPECT_EQ(hw.gpus[0], (Gpu{"Apple Silicon (Apple M2)", "apple", 16.0 * 0.67, std::nullopt}));
    EXPECT_TRUE(hw.apple_silicon());
    EXPECT_EQ(choose_backend(hw, {"vulkan", "metal", "cpu"}), "metal");
    // The log line still says none, so the Apple entry is added after the GPUs are logged.
    EXPECT_TRUE(logs.contains("Detected GPUs: none"));
}

// Runs detection on this machine with default sources. Only the facts that hold on any Linux host
// are checked.
TEST(Detect, ThisMachine) {
    HardwareInfo hw;
    ASSERT_NO_THROW(hw = detect());
    EXPECT_EQ(hw.os, "linux");
    EXPECT_FALSE(hw.arch.empty());
    EXPECT_GT(hw.ram_gb, 0.0);
    EXPECT_NO_THROW(hw.to_json().dump());
}
