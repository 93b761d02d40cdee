// The choice rules, memory budgets and warnings of the hardware probe.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "image_server/core/errors.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/store/catalog.hpp"

using namespace image_server;

namespace {

// Builds a profile from only the fields the rules read: the recommended size, an optional minimum
// size and whether automatic choice may pick it.
ModelProfile profile(std::string id, std::string name, double recommended,
                     std::optional<double> minimum, bool auto_select) {
    ModelProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.recommended_memory_gb = recommended;
    p.min_memory_gb = minimum;
    p.auto_select = auto_select;
    return p;
}

// The catalog's memory figures and flags, in catalog order.
const ModelProfile Q4 = profile("flux2-klein-4b-q4", "FLUX.2 [klein] 4B (Q4, low VRAM)", 6,
                                std::nullopt, true);
// The profiles with auto_select true are Q4 and Q8, so an automatic choice from CATALOG ends on
// one of these two whenever the list holds them.
const ModelProfile Q8 = profile("flux2-klein-4b-q8", "FLUX.2 [klein] 4B (Q8, high quality)", 10,
                                std::nullopt, true);
// ZIMAGE and SCHNELL share 12 GB for both figures, so the tests use the pair to pin which of two
// equal profiles wins.
const ModelProfile ZIMAGE =
    profile("z-image-turbo-q8", "Z-Image Turbo (Q8, photorealistic)", 12, 12, false);
const ModelProfile SCHNELL =
    profile("flux1-schnell-q4", "FLUX.1 [schnell] 12B (Q4, prompt accuracy)", 12, 12, false);
// QWEN's minimum (12) is below its recommended size (16), so a 12 GB card is not "too small" for
// it but is still "smaller than recommended".
const ModelProfile QWEN = profile("qwen-image-edit-2511-q4",
                                  "Qwen Image Edit 2511 (Q4, character & style editing)", 16, 12,
                                  false);
// The order matters: several choose_profile cases resolve ties by position in the installed list.
const std::vector<ModelProfile> CATALOG{Q4, Q8, ZIMAGE, SCHNELL, QWEN};

// The default driver is above the 525.60 minimum, so cases that don't pass a driver expect CUDA to
// be usable.
Gpu nvidia_gpu(std::optional<double> memory, std::optional<std::string> driver = "546.33") {
    return Gpu{"NVIDIA GeForce RTX 4070", "nvidia", memory, std::move(driver)};
}

// The default of 32 GB RAM keeps the low_ram warning out of every case that doesn't lower it.
HardwareInfo machine(std::vector<Gpu> gpus, double ram_gb = 32.0) {
    return HardwareInfo{"linux", "x86_64", "Test CPU", ram_gb, std::move(gpus)};
}

HardwareInfo with_nvidia(std::optional<double> memory, double ram_gb = 32.0) {
    return machine({nvidia_gpu(memory)}, ram_gb);
}

// NO_GPU has no card at all, while AMD_ONLY has 12 GB that the budget rules still treat as
// unknown.
const HardwareInfo NO_GPU = machine({});
const HardwareInfo AMD_ONLY = machine({Gpu{"AMD Radeon RX 6700 XT", "amd", 12.0, std::nullopt}});
const HardwareInfo INTEL_ONLY = machine({Gpu{"Intel(R) UHD Graphics 770", "intel", {}, {}}});
// The Apple GPU memory is written as 0.67 of the 16 GB RAM, the same share memory_budget_gb uses
// for metal.
const HardwareInfo APPLE{"macos", "arm64", "Apple M2", 16.0,
                         {Gpu{"Apple Silicon (Apple M2)", "apple", 16.0 * 0.67, {}}}};

// Turns a thrown RuntimeError into its message so cases can compare text; if nothing is thrown the
// sentinel string fails the comparison, and other exception types escape and fail the test.
template <typename F>
std::string failure_of(F&& call) {
    try {
        call();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "(no RuntimeError)";
}

}  // namespace

// With "auto", the cases expect cuda only on an NVIDIA card whose driver passes the CUDA 12 check,
// metal when an Apple machine has that build, then vulkan, then cpu. Each choice is limited to
// builds present in available.
TEST(ChooseBackend, PicksByHardwareAndAvailableBuilds) {
    // Each case that lists all builds has cuda, vulkan and cpu available, so the result shows the
    // hardware rule and not a missing build.
    const std::vector<std::string> all{"cuda", "vulkan", "cpu"};
    struct Case {
        const char* what;
        HardwareInfo hw;
        std::vector<std::string> available;
        std::string preferred;
        std::string expected;
    } cases[] = {
        {"current driver", machine({nvidia_gpu(12, "546.33")}), all, "auto", "cuda"},
        {"old driver", machine({nvidia_gpu(12, "470.14")}), all, "auto", "vulkan"},
        {"525.105 is newer than 525.60", machine({nvidia_gpu(12, "525.105")}), all, "auto",
         "cuda"},
        {"the minimum itself", machine({nvidia_gpu(12, "525.60")}), all, "auto", "cuda"},
        {"just below the minimum", machine({nvidia_gpu(12, "525.59")}), all, "auto", "vulkan"},
        {"525.06 is minor 6", machine({nvidia_gpu(12, "525.06")}), all, "auto", "vulkan"},
        {"no driver version", machine({nvidia_gpu(12, std::nullopt)}), all, "auto", "cuda"},
        {"driver without a dot", machine({nvidia_gpu(12, "546")}), all, "auto", "cuda"},
        {"AMD GPU", AMD_ONLY, all, "auto", "vulkan"},
        {"no GPU at all is still vulkan first", NO_GPU, all, "auto", "vulkan"},
        {"old driver, only cuda installed", machine({nvidia_gpu(12, "470.14")}), {"cuda"}, "auto",
         "cuda"},
        {"Apple silicon without metal", APPLE, {"vulkan", "cpu"}, "auto", "cpu"},
        {"Apple silicon with metal", APPLE, {"cuda", "vulkan", "metal", "cpu"}, "auto", "metal"},
        {"explicit cpu on an NVIDIA machine", with_nvidia(12), {"cuda", "cpu"}, "cpu", "cpu"},
        {"explicit build wins over hardware", NO_GPU, all, "cuda", "cuda"},
        // The best NVIDIA GPU decides, not the first listed.
        {"largest NVIDIA GPU's driver", machine({nvidia_gpu(8, "546.33"), nvidia_gpu(24, "470.14")}),
         all, "auto", "vulkan"},
    };
    // Old driver with only cuda installed still gives cuda, so the driver check only demotes cuda
    // when vulkan exists. An explicit name is returned as is, even "cuda" on a machine with no
    // GPU.
    for (const auto& c : cases)
        EXPECT_EQ(choose_backend(c.hw, c.available, c.preferred), c.expected) << c.what;
    // Calling with two arguments must behave like passing "auto".
    EXPECT_EQ(choose_backend(with_nvidia(12), all), "cuda") << "default preference is auto";
}

// An empty build list gives the install hint whatever was asked for. A name not in the list echoes
// the name and the installed builds in list order. The match is case-sensitive, so "AUTO" is an
// unknown build, not the automatic mode.
TEST(ChooseBackend, FailuresNameWhatIsInstalled) {
    struct Case {
        std::vector<std::string> available;
        std::string preferred;
        std::string message;
    } cases[] = {
        {{}, "auto", "No engine binaries are installed. Run: image-server engine install"},
        {{}, "cuda", "No engine binaries are installed. Run: image-server engine install"},
        {{"cuda", "cpu"}, "vulkan", "Backend 'vulkan' is not installed (installed: cuda, cpu)"},
        {{"cuda", "cpu"}, "", "Backend '' is not installed (installed: cuda, cpu)"},
        {{"cuda", "cpu"}, "AUTO", "Backend 'AUTO' is not installed (installed: cuda, cpu)"},
    };
    // The preferred name is streamed on failure because the empty-string case would otherwise be
    // hard to tell apart in the output.
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { choose_backend(with_nvidia(12), c.available, c.preferred); }),
                  c.message)
            << "preferred '" << c.preferred << "'";
}

// Major and minor are read as integers: "525.06" and "525.6" are minor 6, below 60, while
// "525.105" is minor 105 and passes. Anything after the second part is ignored, and spaces around
// the parts are allowed.
TEST(DriverSupportsCuda12, ComparesMajorAndMinorAsWholeNumbers) {
    struct Case {
        std::optional<std::string> driver;
        bool expected;
    } cases[] = {
        {"546.33", true},   {"526.01", true},     {"525.60", true},  {"525.59", false},
        {"525.105", true},  {"525.06", false},    {"525.6", false},  {"470.14", false},
        {"524.99", false},  {"1000.0", true},     {"525.60.13", true}, {" 525 . 61 ", true},
        // A version that cannot be read counts as new enough.
        {std::nullopt, true}, {"", true},         {"546", true},     {"525.x", true},
        {"abc.def", true},  {"[N/A]", true},
    };
    // The unreadable rows all expect true: no version, empty, no dot, or text where numbers
    // belong. The check never blocks cuda because it cannot parse a driver string.
    for (const auto& c : cases)
        EXPECT_EQ(nvidia_driver_supports_cuda12(nvidia_gpu(12, c.driver)), c.expected)
            << (c.driver ? *c.driver : "(none)");
}

// For cuda and vulkan the budget is the NVIDIA card's memory. Only the NVIDIA card counts, so
// AMD_ONLY's 12 GB gives no budget. For cpu it is half the RAM: 15.9 / 2 = 7.95. For metal it is
// 0.67 of the RAM: 16 × 0.67 = 10.72.
TEST(MemoryBudget, GpuMemoryOrShareOfRam) {
    const HardwareInfo cpu_box = machine({}, 15.9);
    struct Case {
        const char* what;
        HardwareInfo hw;
        std::optional<std::string> backend;
        std::optional<double> expected;
    } cases[] = {
        {"cuda with NVIDIA", with_nvidia(11.994140625), "cuda", 11.994140625},
        {"vulkan with NVIDIA", with_nvidia(8), "vulkan", 8.0},
        {"vulkan with only AMD", AMD_ONLY, "vulkan", std::nullopt},
        {"cuda without a GPU", NO_GPU, "cuda", std::nullopt},
        {"cuda with unmeasured NVIDIA memory", with_nvidia(std::nullopt), "cuda", std::nullopt},
        {"cpu: half the RAM", cpu_box, "cpu", 7.95},
        {"metal: 0.67 of the RAM", machine({}, 16.0), "metal", 10.72},
        {"no build", with_nvidia(12), std::nullopt, std::nullopt},
        {"unknown build", with_nvidia(12), "opencl", std::nullopt},
    };
    // The ASSERT stops a case before the dereference when one side has a value and the other has
    // none.
    for (const auto& c : cases) {
        auto budget = memory_budget_gb(c.hw, c.backend);
        ASSERT_EQ(budget.has_value(), c.expected.has_value()) << c.what;
        if (budget) {
            // EXPECT_DOUBLE_EQ allows for rounding in products such as 16 × 0.67.
            EXPECT_DOUBLE_EQ(*budget, *c.expected) << c.what;
        }
    }
}

// Among auto-selectable profiles the cases expect the one with the largest recommended size not
// above the budget. An equal size fits, so 10 GB gives Q8. With no budget, or when nothing fits,
// the smallest is chosen.
TEST(ChooseProfile, LargestSelectableProfileThatFits) {
    // None of these three is auto-selectable, so the cases below show the fallback to every
    // installed profile.
    const std::vector<ModelProfile> large{ZIMAGE, SCHNELL, QWEN};
    struct Case {
        const char* what;
        HardwareInfo hw;
        std::optional<std::string> backend;
        std::vector<ModelProfile> installed;
        std::string preferred;
        std::string expected;
    } cases[] = {
        {"9.99 GB: Q4", with_nvidia(9.99), "cuda", CATALOG, "auto", "flux2-klein-4b-q4"},
        {"10 GB: Q8 (equal fits)", with_nvidia(10), "cuda", CATALOG, "auto", "flux2-klein-4b-q8"},
        {"4 GB: nothing fits, the smallest", with_nvidia(4), "cuda", CATALOG, "auto",
         "flux2-klein-4b-q4"},
        {"24 GB: still only selectable profiles", with_nvidia(24), "cuda", CATALOG, "auto",
         "flux2-klein-4b-q8"},
        {"AMD on vulkan has no budget", AMD_ONLY, "vulkan", CATALOG, "auto", "flux2-klein-4b-q4"},
        {"no build, no budget", with_nvidia(24), std::nullopt, CATALOG, "auto",
         "flux2-klein-4b-q4"},
        {"cpu with 20 GB of RAM", machine({}, 20.0), "cpu", CATALOG, "auto", "flux2-klein-4b-q8"},
        {"cpu with 19.9 GB of RAM", machine({}, 19.9), "cpu", CATALOG, "auto",
         "flux2-klein-4b-q4"},
        {"sorted by memory, not by list order", with_nvidia(12), "cuda", {Q8, Q4}, "auto",
         "flux2-klein-4b-q8"},
        {"no selectable profile: 24 GB", with_nvidia(24), "cuda", large, "auto",
         "qwen-image-edit-2511-q4"},
        {"no selectable profile: 12 GB, the later equal", with_nvidia(12), "cuda", large, "auto",
         "flux1-schnell-q4"},
        {"no selectable profile: 8 GB, the earlier equal", with_nvidia(8), "cuda", large, "auto",
         "z-image-turbo-q8"},
        {"no selectable profile: no budget", AMD_ONLY, "vulkan", large, "auto",
         "z-image-turbo-q8"},
        {"explicit id ignores the memory", with_nvidia(4), "cuda", CATALOG,
         "qwen-image-edit-2511-q4", "qwen-image-edit-2511-q4"},
    };
    // Traced cases: cpu with 20 GB RAM gives a budget of 10, which equals Q8's 10 and picks Q8,
    // while 19.9 gives 9.95 and falls back to Q4. With only large profiles, 12 GB fits ZIMAGE and
    // SCHNELL, and the later of the equal pair wins. At 8 GB nothing fits, so the smallest is
    // taken, and among equal sizes the earlier one is used.
    for (const auto& c : cases)
        EXPECT_EQ(choose_profile(c.hw, c.backend, c.installed, c.preferred).id, c.expected)
            << c.what;
}

// Only an empty installed list gives the download hint. An unknown id, including the empty string,
// names the request and the installed ids in list order.
TEST(ChooseProfile, FailuresNameWhatIsInstalled) {
    EXPECT_EQ(failure_of([] { choose_profile(with_nvidia(8), "cuda", {}); }),
              "No models are installed. Run: image-server models download");
    EXPECT_EQ(failure_of([] { choose_profile(with_nvidia(8), "cuda", {Q4}, "flux2-klein-4b-q8"); }),
              "Model 'flux2-klein-4b-q8' is not installed (installed: flux2-klein-4b-q4)");
    EXPECT_EQ(failure_of([] { choose_profile(with_nvidia(8), "cuda", {Q4, QWEN}, ""); }),
              "Model '' is not installed (installed: flux2-klein-4b-q4, qwen-image-edit-2511-q4)");
    // Only the first 40 characters are compared, which is enough to show that an id differing only
    // in letter case is rejected.
    EXPECT_EQ(failure_of([] { choose_profile(with_nvidia(8), "cuda", CATALOG, "FLUX2-KLEIN-4B-Q4"); })
                  .substr(0, 40),
              "Model 'FLUX2-KLEIN-4B-Q4' is not install");
}

// The cases expect a device id only when at least two real Vulkan GPUs remain. Then the first
// discrete one wins, or the first overall if none is discrete. A single usable GPU gives nullopt,
// leaving the choice to the engine.
TEST(PickVulkanDevice, PrefersTheFirstDiscreteOfSeveralRealGpus) {
    using Devices = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Devices devices;
        std::optional<std::string> expected;
    } cases[] = {
        {"integrated and discrete",
         {{"Vulkan0", "Intel(R) UHD Graphics 770"}, {"Vulkan1", "NVIDIA GeForce RTX 3060"}},
         "Vulkan1"},
        {"one usable beside a software renderer",
         {{"Vulkan0", "AMD Radeon(TM) Graphics"}, {"Vulkan1", "Microsoft Basic Render Driver"}},
         std::nullopt},
        {"two integrated GPUs: the first",
         {{"Vulkan0", "Intel(R) UHD Graphics 770"}, {"Vulkan1", "AMD Radeon(TM) Graphics"}},
         "Vulkan0"},
        {"empty list", {}, std::nullopt},
        {"only Vulkan ids count",
         {{"CPU", "NVIDIA GeForce RTX 4090"}, {"CUDA0", "NVIDIA GeForce RTX 4090"},
          {"Vulkan0", "Intel(R) UHD Graphics 770"}},
         std::nullopt},
        {"llvmpipe is left out",
         {{"Vulkan0", "llvmpipe (LLVM 15.0.6, 256 bits)"}, {"Vulkan1", "Intel(R) UHD Graphics"}},
         std::nullopt},
        {"Intel Arc is discrete",
         {{"Vulkan0", "Intel(R) UHD Graphics"}, {"Vulkan1", "Intel(R) Arc(TM) A770 Graphics"}},
         "Vulkan1"},
        {"id case kept, Radeon RX is discrete",
         {{"VULKAN0", "Intel(R) UHD Graphics"}, {"vulkan1", "AMD Radeon RX 7900 XTX"}}, "vulkan1"},
        {"arc matches inside a word",
         {{"Vulkan0", "Intel(R) UHD Graphics"}, {"Vulkan1", "Research GPU"}}, "Vulkan1"},
        {"Radeon Pro is discrete, plain Radeon is not",
         {{"Vulkan0", "AMD Radeon(TM) Graphics"}, {"Vulkan1", "AMD Radeon Pro W6800"},
          {"Vulkan2", "NVIDIA RTX A4000"}},
         "Vulkan1"},
    };
    // Traced cases: entries whose id does not start with "vulkan" in any letter case are dropped,
    // and so are software renderers. That leaves one GPU in several cases and so nullopt. Discrete
    // names are matched by substring, so "Research" counts through "arc". The returned id keeps
    // its original case.
    for (const auto& c : cases) EXPECT_EQ(pick_vulkan_device(c.devices), c.expected) << c.what;
}

// The cases expect a cap only on cuda or vulkan, with a measured, nonzero memory below the
// recommended size plus 0.5. The cap is the memory minus 0.6, but never below 1.0.
TEST(LowVramBudget, CapsMemoryForModelsThatDoNotFit) {
    const ModelProfile rec10 = profile("p10", "P10", 10, std::nullopt, true);
    const ModelProfile rec6 = profile("p6", "P6", 6, std::nullopt, true);
    struct Case {
        std::optional<double> memory;
        std::string backend;
        const ModelProfile* p;
        std::optional<double> expected;
    } cases[] = {
        {8.0, "cuda", &rec10, 7.4},
        {6.0, "cuda", &rec6, 5.4},  // 6 is below 6 + 0.5
        {6.5, "vulkan", &rec6, std::nullopt},
        {10.4, "cuda", &rec10, 9.8},
        {1.2, "cuda", &rec6, 1.0},
        {0.5, "vulkan", &rec6, 1.0},
        {11.994140625, "cuda", &rec10, std::nullopt},
        {8.0, "cpu", &rec10, std::nullopt},
        {8.0, "metal", &rec10, std::nullopt},
        {std::nullopt, "cuda", &rec10, std::nullopt},
        {0.0, "cuda", &rec10, std::nullopt},
    };
    // Traced: 8 GB with rec10 gives 8 − 0.6 = 7.4. 10.4 is below 10.5, so it gives 9.8. 1.2 gives
    // 0.6, raised to 1.0. 6.5 equals 6 + 0.5, so there is no cap.
    for (const auto& c : cases)
        EXPECT_EQ(low_vram_budget_gb(c.memory, c.backend, *c.p), c.expected)
            << c.memory.value_or(-1) << " GB " << c.backend;
}

// The list has at most one GPU record followed by at most one RAM record. low_vram, for a small
// measured NVIDIA card, replaces any model record. Otherwise a model below its minimum by more
// than 0.5 GB is "needs bigger", and one below its recommended size is "larger than VRAM".
TEST(HardwareWarnings, OneGpuRecordThenOneRamRecord) {
    const std::string NO_GPU_TEXT =
        "No supported graphics card is in use, so images are made on the processor. Expect a "
        "few minutes per image. An NVIDIA GPU with 8 GB or more is recommended.";
    // The GB figure in the text is rounded half to even: 4.5 prints 4, 5.5 prints 6 and 5.99
    // prints 6.
    auto low_vram = [](const char* gb) {
        return Warning{"warning", "low_vram",
                       std::string("Your GPU has ") + gb +
                           " GB of video memory. Low-memory mode is on, so it works, but images "
                           "take longer (roughly 20-35 s each at 1024x1024; smaller sizes are "
                           "faster). 8 GB or more is recommended."};
    };
    const Warning no_gpu{"warning", "no_gpu", NO_GPU_TEXT};
    const Warning vram_unknown{
        "info", "vram_unknown",
        "Your graphics card's memory can't be measured (AMD or Intel). If images fail or are very "
        "slow, choose the Q4 model. Intel integrated graphics fall back to the processor, which "
        "is much slower."};
    const Warning low_ram{"warning", "low_ram",
                          "This PC has 15 GB of RAM. 16 GB is recommended; with less, loading the "
                          "model can be slow or fail. Close other apps if it does."};
    // 8 GB is below ZIMAGE's minimum of 12 minus 0.5, so this stronger record is used instead of
    // the "larger than VRAM" one.
    const Warning zimage_needs_bigger{
        "warning", "model_needs_bigger_gpu",
        "Z-Image Turbo (Q8, photorealistic) is made for GPUs with 12 GB or more; yours has 8 GB, "
        "so it will be very slow or may fail. FLUX.2 [klein] suits your GPU."};
    // Only this message adds that the Q4 model fits; the QWEN message below has no such
    // suggestion.
    const Warning q8_larger{
        "info", "model_larger_than_vram",
        "FLUX.2 [klein] 4B (Q8, high quality) is larger than your GPU's 8 GB, so low-memory mode "
        "is on and it runs a little slower. The Q4 model fits your GPU fully."};
    const Warning qwen_larger{
        "info", "model_larger_than_vram",
        "Qwen Image Edit 2511 (Q4, character & style editing) is larger than your GPU's 12 GB, so "
        "low-memory mode is on and it runs a little slower."};

    struct Case {
        const char* what;
        HardwareInfo hw;
        std::optional<std::string> backend;
        const ModelProfile* profile;
        std::vector<Warning> expected;
    } cases[] = {
        {"8 GB with Q4 and plenty of RAM", with_nvidia(8), "cuda", &Q4, {}},
        {"4 GB on cuda", with_nvidia(4), "cuda", &Q4, {low_vram("4")}},
        {"4 GB on vulkan", with_nvidia(4), "vulkan", &QWEN, {low_vram("4")}},
        {"4 GB without a profile", with_nvidia(4), "cuda", nullptr, {low_vram("4")}},
        {"5.99 GB reads as 6", with_nvidia(5.99), "cuda", &Q4, {low_vram("6")}},
        {"4.5 GB rounds to even", with_nvidia(4.5), "cuda", &Q4, {low_vram("4")}},
        {"5.5 GB rounds to even", with_nvidia(5.5), "cuda", &Q4, {low_vram("6")}},
        {"8 GB with a 12 GB model", with_nvidia(8), "cuda", &ZIMAGE, {zimage_needs_bigger}},
        {"7.996 GB with Q8", with_nvidia(7.996), "cuda", &Q8, {q8_larger}},
        {"8 GB with Q8", with_nvidia(8), "cuda", &Q8, {q8_larger}},
        {"8 GB with Q8 on vulkan", with_nvidia(8), "vulkan", &Q8, {q8_larger}},
        {"12 GB with Qwen: not too small, but larger", with_nvidia(12), "cuda", &QWEN,
         {qwen_larger}},
        // 11.5 is not below 12 - 0.5; it is written as 12 (half to even).
        {"11.5 GB with Qwen: at the tolerance", with_nvidia(11.5), "cuda", &QWEN, {qwen_larger}},
        {"no build yet counts as cuda", with_nvidia(12), std::nullopt, &QWEN, {qwen_larger}},
        {"metal has no low-memory mode", with_nvidia(12), "metal", &QWEN, {}},
        {"AMD on vulkan", AMD_ONLY, "vulkan", &Q4, {vram_unknown}},
        {"Intel on vulkan", INTEL_ONLY, "vulkan", nullptr, {vram_unknown}},
        {"AMD without a build", AMD_ONLY, std::nullopt, &Q4, {no_gpu}},
        {"AMD on cuda", AMD_ONLY, "cuda", &Q4, {}},
        {"no GPU on vulkan", NO_GPU, "vulkan", &Q4, {vram_unknown}},
        {"cpu build on a 24 GB GPU", with_nvidia(24), "cpu", &Q4, {no_gpu}},
        {"unmeasured NVIDIA memory on cuda", with_nvidia(std::nullopt), "cuda", &QWEN, {}},
        {"unmeasured NVIDIA memory on vulkan", with_nvidia(std::nullopt), "vulkan", &QWEN, {}},
        {"unmeasured NVIDIA memory without a build", with_nvidia(std::nullopt), std::nullopt,
         &QWEN, {}},
        {"unmeasured NVIDIA memory on cpu", with_nvidia(std::nullopt), "cpu", &QWEN, {no_gpu}},
        {"NVIDIA memory 0 counts as unmeasured", with_nvidia(0.0), "cuda", &Q4, {}},
        {"no profile, 8 GB", with_nvidia(8), "cuda", nullptr, {}},
        {"Apple silicon on metal", APPLE, "metal", &Q8, {}},
        {"Apple silicon without a build", APPLE, std::nullopt, &Q8, {}},
        {"Apple silicon on cpu", APPLE, "cpu", &Q8, {no_gpu}},
        {"15.4 GB of RAM", with_nvidia(8, 15.4), "cuda", &Q4, {low_ram}},
        {"15.5 GB of RAM", with_nvidia(8, 15.5), "cuda", &Q4, {}},
        {"RAM unknown", with_nvidia(8, 0.0), "cuda", &Q4, {}},
        {"4 GB GPU and 8 GB RAM",
         with_nvidia(4, 8.0),
         "cuda",
         &Q4,
         {low_vram("4"),
          Warning{"warning", "low_ram",
                  "This PC has 8 GB of RAM. 16 GB is recommended; with less, loading the model "
                  "can be slow or fail. Close other apps if it does."}}},
        {"no GPU, no build, low RAM", machine({}, 15.4), std::nullopt, nullptr, {no_gpu, low_ram}},
    };
    // Traced: the vendor and build together decide the GPU record. Vulkan with an AMD card or no
    // card gives vram_unknown. A cpu build gives no_gpu. No build with AMD gives no_gpu, but no
    // build with Apple gives nothing. Unmeasured or zero NVIDIA memory gives no GPU record except
    // on cpu.
    for (const auto& c : cases) {
        auto got = hardware_warnings(c.hw, c.backend, c.profile);
        // Sizes are asserted first so the indexed loop never reads past the shorter list.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].level, c.expected[i].level) << c.what;
            EXPECT_EQ(got[i].code, c.expected[i].code) << c.what;
            EXPECT_EQ(got[i].message, c.expected[i].message) << c.what;
        }
    }
}

// A cpu build on NO_GPU yields exactly the no_gpu record. The test then requires iterating the
// JSON object to give level, code and message in that order.
TEST(HardwareWarnings, RecordsAreObjectsWithThreeKeysInOrder) {
    auto warnings = hardware_warnings(NO_GPU, "cpu", nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    Json record = warnings[0].to_json();
    std::vector<std::string> keys;
    // Keys are collected by iterating the JSON object, so the comparison checks their order and
    // not only that they are present.
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "code", "message"}));
    EXPECT_EQ(record["code"], "no_gpu");
}
