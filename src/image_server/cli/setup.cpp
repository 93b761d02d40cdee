// The setup and doctor commands, and the hardware print and recommendations that the
// maintenance commands share.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "image_server/cli/cli.hpp"
#include "image_server/cli/commands.hpp"
#include "image_server/cli/progress.hpp"
#include "image_server/core/log.hpp"
#include "image_server/setup/sources.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/text.hpp"

namespace image_server::cli {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// std::ref makes engine::install report to this local Progress and not to a copy, and the Progress
// lives until the install returns.
void install_engine(const Paths& paths, const std::string& backend,
                    const engine::EngineBuilds& builds) {
    Progress progress("downloading");
    engine::install(paths.bin(), backend, std::ref(progress), builds);
}

// Hardware is detected once, and it drives both the backend and the model recommendation. An
// explicit --backend or --model overrides each one.
int run_setup(const Args& args, const Paths& paths) {
    paths.ensure();
    Settings settings = load_settings(paths);
    const DownloadSources sources = download_sources();

    print_line("Detecting hardware...");
    const HardwareInfo hw = machine_hardware();
    print_hardware(hw);

    const std::string backend =
        args.backend ? *args.backend : recommended_backend(hw, sources.builds);
    // A build already in the bin folder is not downloaded again, so running setup a second time
    // only checks.
    if (contains(engine::installed_backends(paths.bin(), sources.builds), backend)) {
        print_line("\nEngine '" + backend + "' already installed.");
    } else {
        print_line("\nInstalling engine '" + backend + "' (stable-diffusion.cpp " +
                   engine::ENGINE_RELEASE + ")...");
        install_engine(paths, backend, sources.builds);
    }
    // The CUDA and CPU builds get the Vulkan build beside them, for the machines where the
    // first one cannot run.
    if ((backend == "cuda" || backend == "cpu") &&
        contains(engine::installable_backends(sources.builds), "vulkan") &&
        !contains(engine::installed_backends(paths.bin(), sources.builds), "vulkan")) {
        // Runs only when the download sources offer a Vulkan build and none is installed yet, so a
        // rerun skips it.
        print_line("Installing the Vulkan engine as a fallback...");
        install_engine(paths, "vulkan", sources.builds);
    }

    // The profile depends on the backend, so the backend must be settled before this point.
    const ModelProfile profile =
        args.model ? get_profile(*args.model) : recommended_profile(hw, backend);
    const ModelStore store(paths.models(), sources.hub);
    const std::optional<double> budget = memory_budget_gb(hw, backend);
    print_line("\nModel: " + profile.name + "  (" +
               human(static_cast<double>(profile.total_size())) + ")");
    // With no budget, or a budget of 0, this line is left out.
    if (budget && *budget != 0)
        print_line("  chosen for ~" + util::format_fixed(*budget, 0) +
                   " GB of usable GPU memory");
    if (store.status(profile).installed()) {
        print_line("  already installed.");
    } else {
        Progress progress("downloading");
        store.download(profile, std::ref(progress));
    }

    // Only explicit choices are kept: a recommendation is made afresh at every start.
    if (args.model) settings.default_model = *args.model;
    if (args.backend) settings.backend = *args.backend;
    // The file is saved even without explicit choices, so values that load_settings supplies, such
    // as the API key, end up on disk.
    save_settings(paths, settings);

    print_line("\nSetup complete.");
    print_line("  API key: " + settings.api_key);
    print_line("  Start the server with: image-server   (or runserver.bat)");
    return 0;
}

// Joins the pairs as "id (description)". For example, {("0","A"),("1","B")} gives "0 (A), 1 (B)",
// and an empty list gives "?".
std::string devices_text(const std::vector<std::pair<std::string, std::string>>& devices) {
    if (devices.empty()) return "?";
    std::vector<std::string> parts;
    for (const auto& [id, description] : devices) parts.push_back(id + " (" + description + ")");
    return util::join(parts, ", ");
}

int run_doctor(const Paths& paths) {
    const DownloadSources sources = download_sources();
    const HardwareInfo hw = machine_hardware();
    print_line("Hardware");
    print_hardware(hw);

    print_line("\nEngines");
    const std::vector<std::string> installed =
        engine::installed_backends(paths.bin(), sources.builds);
    for (const std::string& name : installed) {
        const auto devices = engine::list_devices(
            engine::server_binary(paths.bin(), name, sources.builds), sources.builds);
        // The engine name is padded to 7 columns so the device lists line up.
        print_line(fmt::format("  {:<7}: installed  devices: {}", name, devices_text(devices)));
    }
    if (installed.empty()) print_line("  none installed (run: image-server engine install)");

    print_line("\nModels");
    const ModelStore store(paths.models(), sources.hub);
    // std::exchange returns the old value, so only the first unreadable profile logs a warning.
    // The others just show "?".
    bool warned = false;
    for (const ModelProfile& profile : PROFILES) {
        // What cannot be learnt is shown as such: the diagnosis goes on.
        std::string state = "?";
        try {
            const ProfileStatus status = store.status(profile);
            state = status.installed()
                        ? std::string("installed")
                        : "missing " + std::to_string(status.missing.size()) + " file(s)";
        } catch (const std::exception& e) {
            if (!std::exchange(warned, true))
                log::get("image_server")->warn("Could not read the models folder: {}", e.what());
        }
        print_line(fmt::format("  {:<20} {:<20} {}", profile.id, state, profile.name));
    }

    if (!installed.empty()) {
        // Unlike setup, which chooses among installable builds, the doctor command recommends only
        // among builds already installed.
        const std::string backend = choose_backend(hw, installed);
        print_line("\nRecommended: engine '" + backend + "', model '" +
                   recommended_profile(hw, backend).id + "'");
    }
    print_line("\nData dir: " + paths.root.string());
    return 0;
}

}  // namespace

void print_line(const std::string& line) {
    // Writes raw bytes and flushes each line, so output interleaves in order with progress and the
    // error stream.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Only std::exception failures become a printed error and exit status 1. InvalidConfig and
// cancellation are not std::exceptions, so they pass through to the caller.
int reporting_failures(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }
}

void print_hardware(const HardwareInfo& hw) {
    print_line("  OS     : " + hw.os + " (" + hw.arch + ")");
    print_line("  CPU    : " + hw.cpu);
    print_line("  RAM    : " + util::format_fixed(hw.ram_gb, 1) + " GB");
    for (const Gpu& gpu : hw.gpus) {
        // A GPU whose memory is missing or 0 is shown as unknown memory.
        const std::string memory = gpu.memory_gb && *gpu.memory_gb != 0
                                       ? util::format_fixed(*gpu.memory_gb, 1) + " GB"
                                       : std::string("unknown memory");
        print_line("  GPU    : " + gpu.name + " (" + memory + ")");
    }
    if (hw.gpus.empty())
        print_line("  GPU    : no NVIDIA/Apple GPU detected (Vulkan may still find AMD/Intel GPUs)");
}

std::string recommended_backend(const HardwareInfo& hw, const engine::EngineBuilds& builds) {
    return choose_backend(hw, engine::installable_backends(builds));
}

ModelProfile recommended_profile(const HardwareInfo& hw, const std::string& backend) {
    // PROFILES is copied into a vector because choose_profile takes one.
    return choose_profile(hw, backend, std::vector<ModelProfile>(PROFILES.begin(), PROFILES.end()));
}

int cmd_setup(const Args& args, const Paths& paths) {
    return reporting_failures([&] { return run_setup(args, paths); });
}

int cmd_doctor(const Args&, const Paths& paths) {
    return reporting_failures([&] { return run_doctor(paths); });
}

}  // namespace image_server::cli
