/*
 * Builds the tray's status text and dot colour. Before the server listens the status is a fixed
 * amber "Starting…". Once it listens, the checks run in order and the first that applies wins:
 * missing set-up, engine error, busy jobs, model loading, then ready.
 */
#include "image_server/desktop/status.hpp"

#include <vector>

#include "image_server/util/text.hpp"

namespace image_server::desktop {

TrayStatus starting_status() { return {"Starting\u2026", AMBER}; }

TrayStatus services_status(const Services& services) {
    const bool engine_installed = services.engine_installed();
    const bool model_installed = !services.installed_profiles().empty();
    // Both parts are reported together, so a machine with neither gives "Setup needed: engine,
    // model". With no profile installed, the engine state is never read.
    if (!engine_installed || !model_installed) {
        std::vector<std::string> missing;
        if (!engine_installed) missing.push_back("engine");
        if (!model_installed) missing.push_back("model");
        return {"Setup needed: " + util::join(missing, ", "), AMBER};
    }
    const auto state = services.engine()->state();
    if (state == engine::EngineState::error) return {"Engine error (see logs)", RED};
    // A busy queue outranks loading and ready, and a missing job queue counts as idle. With three
    // jobs waiting, the text is "Generating… (3 waiting)".
    if (const auto jobs = services.jobs(); jobs && jobs->busy()) {
        std::string text = "Generating\u2026";
        if (const int waiting = jobs->queue_length(); waiting != 0)
            text += " (" + std::to_string(waiting) + " waiting)";
        return {text, BLUE};
    }
    if (state == engine::EngineState::starting) return {"Loading model\u2026", BLUE};
    if (state == engine::EngineState::ready) return {"Ready", GREEN};
    // Reached for the stopped state, where the model loads on first use.
    return {"Ready (model loads on first use)", GREEN};
}

}  // namespace image_server::desktop
