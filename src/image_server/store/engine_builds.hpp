// The engine builds: one row per build of the stable-diffusion.cpp server program, with what the
// user is shown of it, the archives that make it on each platform and the flags that tune it. A
// new build is one more row here; the installer, the set-up answers, the command line's
// choices, the settings check and the engine program's arguments all read this table.
//
// The header depends on nothing of the server's, so the settings (which only need the names)
// can read it without reaching the engine's code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace image_server {

// The ZIP archives that together make a build on one platform ("linux", "win32" or "darwin"),
// in download (and unpacking) order. "{commit}" in a name stands for the commit of the engine
// release the system installs (ENGINE_RELEASE, binaries.hpp).
struct BuildArchives {
    std::string_view platform;
    std::string_view files[2];
};

struct EngineBuild {
    std::string_view name;         // the build's folder, setting and command-line name
    std::string_view label;        // as the set-up answers show it
    std::string_view description;  // likewise
    std::uint64_t approx_size_bytes;
    std::string_view tuning[2];    // the engine program's flags for this build
    BuildArchives archives[2];     // no row for a platform: no download there
};

// The builds in display order (the order of every list of builds).
inline constexpr EngineBuild ENGINE_BUILDS[] = {
    {"cuda", "NVIDIA CUDA", "Fastest on NVIDIA GPUs (driver 527 or newer).", 1150000000,
     {"--vae-conv-direct", "--sage-attn"},
     {{"win32", {"sd-master-{commit}-bin-win-cuda12-x64.zip", "cudart-sd-bin-win-cu12-x64.zip"}}}},
    {"vulkan", "Vulkan", "Works on NVIDIA, AMD and Intel GPUs. About 25% slower than CUDA on NVIDIA.",
     30000000,
     {"--vae-conv-direct"},
     {{"win32", {"sd-master-{commit}-bin-win-vulkan-x64.zip"}},
      {"linux", {"sd-master-{commit}-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip"}}}},
    {"metal", "Apple Metal", "For Apple Silicon Macs.", 60000000,
     {},
     {{"darwin", {"sd-master-{commit}-bin-Darwin-macOS-26.6.2-arm64.zip"}}}},
    {"cpu", "CPU only", "No GPU needed, but each image takes minutes.", 60000000,
     {},
     {{"win32", {"sd-master-{commit}-bin-win-cpu-x64.zip"}},
      {"linux", {"sd-master-{commit}-bin-Linux-Ubuntu-24.04-x86_64.zip"}}}},
};

// Every engine-build name, in display order.
inline constexpr auto ALL_BACKENDS = [] {
    std::array<std::string_view, std::size(ENGINE_BUILDS)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = ENGINE_BUILDS[i].name;
    return names;
}();

// The row of the build `name`; null for a name that is no build.
constexpr const EngineBuild* find_build(std::string_view name) {
    for (const EngineBuild& build : ENGINE_BUILDS)
        if (build.name == name) return &build;
    return nullptr;
}

}  // namespace image_server
