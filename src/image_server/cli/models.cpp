// The models, engine and key commands.
#include <fmt/format.h>

#include <algorithm>

#include "image_server/cli/cli.hpp"
#include "image_server/cli/commands.hpp"
#include "image_server/cli/progress.hpp"
#include "image_server/setup/sources.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/text.hpp"

namespace image_server::cli {

namespace {

// Lists every catalog profile in catalog order. The blank mark is as wide as "[installed]" (11
// characters), so the ids line up; the 12-space indent puts each description under the id column.
void list_models(const ModelStore& store) {
    for (const ModelProfile& profile : PROFILES) {
        const char* mark = store.status(profile).installed() ? "[installed]" : "[ -- ]     ";
        print_line(fmt::format("{} {:<20} {:>9}  {}", mark, profile.id,
                               human(static_cast<double>(profile.total_size())), profile.name));
        print_line(std::string(12, ' ') + profile.description);
    }
    print_line("\nModels folder: " + store.dir().string());
}

// The profiles an action works on, resolved before any of them is touched.
std::vector<ModelProfile> model_targets(const std::optional<std::string>& id, const Paths& paths,
                                        const engine::EngineBuilds& builds) {
    // "all" gives the whole catalog, and any other id except "recommended" names one profile
    // through get_profile. No id, or "recommended", picks one profile for this machine.
    if (id == "all") return {PROFILES.begin(), PROFILES.end()};
    if (id && *id != "recommended") return {get_profile(*id)};
    const HardwareInfo hw = machine_hardware();
    const std::vector<std::string> installed = engine::installed_backends(paths.bin(), builds);
    // With no engine build installed, the pick uses the best installable build. Otherwise it is
    // chosen among the installed builds, so the profile matches the engine that would actually
    // run.
    const std::string backend =
        installed.empty() ? recommended_backend(hw, builds) : choose_backend(hw, installed);
    return {recommended_profile(hw, backend)};
}

int run_models(const Args& args, const Paths& paths) {
    const DownloadSources sources = download_sources();
    const ModelStore store(paths.models(), sources.hub);
    const std::string& action = args.action.value();
    // "list" returns before the targets are resolved, so listing never probes the hardware.
    if (action == "list") {
        list_models(store);
        return 0;
    }
    // All targets are resolved before the loop, so an unknown id fails before anything is
    // downloaded or changed.
    for (const ModelProfile& profile : model_targets(args.id, paths, sources.builds)) {
        if (action == "download") {
            print_line("Downloading " + profile.name + " (" +
                       human(static_cast<double>(profile.total_size())) + ")");
            // Each profile gets a fresh Progress, so no line state carries over from the previous
            // profile. std::ref hands over the object itself, so its redraw timing persists across
            // the callbacks.
            Progress progress("downloading");
            store.download(profile, std::ref(progress));
            print_line("  done.");
        } else if (action == "verify") {
            print_line("Verifying " + profile.name);
            Progress progress("hashing");
            const std::vector<std::string> problems = store.verify(profile, std::ref(progress));
            for (const std::string& problem : problems) print_line("  PROBLEM: " + problem);
            if (!problems.empty()) {
                print_line("  FAILED");
                // The first profile with problems ends the command with 1, and the profiles after
                // it are not verified.
                return 1;
            }
            print_line("  OK");
        } else if (action == "import") {
            const std::string& source = args.source.value();
            print_line("Importing " + profile.name + " from " + source);
            Progress progress("verifying");
            const std::vector<std::string> not_found =
                store.import_from(source, profile, args.move, std::ref(progress));
            if (!not_found.empty()) {
                print_line("  Not found in source: " + util::join(not_found, ", "));
                // As with verify, a missing file stops the remaining profiles from being imported.
                return 1;
            }
            print_line("  done.");
        }
    }
    return 0;
}

int run_engine(const Args& args, const Paths& paths) {
    const DownloadSources sources = download_sources();
    // Any action other than "list" installs a build.
    if (args.action == "list") {
        print_line(std::string("Engine release: ") + engine::ENGINE_RELEASE);
        const std::vector<std::string> installed =
            engine::installed_backends(paths.bin(), sources.builds);
        for (const std::string& name : engine::installable_backends(sources.builds)) {
            const bool present = std::find(installed.begin(), installed.end(), name) != installed.end();
            print_line(fmt::format("  {:<7} {}", name, present ? "installed" : "-"));
        }
        return 0;
    }
    const std::string backend =
        args.backend ? *args.backend : recommended_backend(machine_hardware(), sources.builds);
    print_line("Installing engine '" + backend + "'...");
    Progress progress("downloading");
    const auto program = engine::install(paths.bin(), backend, std::ref(progress), sources.builds);
    print_line("  installed: " + program.string());
    return 0;
}

int run_key(const Args& args, const Paths& paths) {
    // Settings are loaded even when only showing the key, so the key printed is always the stored
    // one.
    Settings settings = load_settings(paths);
    if (args.action == "rotate") {
        // A running server keeps the key it started with until it is restarted.
        settings.api_key = generate_api_key();
        // The new key is saved before it is printed; a failed save ends the command through
        // reporting_failures without printing a key.
        save_settings(paths, settings);
        print_line("New API key generated. Update it in Tessivrane and restart the server.");
    }
    print_line(settings.api_key);
    return 0;
}

}  // namespace

int cmd_models(const Args& args, const Paths& paths) {
    // The lambda captures by reference, which holds because reporting_failures runs the body
    // before it returns.
    return reporting_failures([&] { return run_models(args, paths); });
}

int cmd_engine(const Args& args, const Paths& paths) {
    return reporting_failures([&] { return run_engine(args, paths); });
}

int cmd_key(const Args& args, const Paths& paths) {
    return reporting_failures([&] { return run_key(args, paths); });
}

}  // namespace image_server::cli
