// Set-up in the background: one engine build or one model at a time, downloaded on a thread of
// its own ("setup-engine", "setup-model") while the server goes on answering, with its progress
// in the task record, a cancel through the next progress report, and, once the item is in place,
// the choice saved and the follow-up (engine switch, then warm-up) handed to the event loop.
// Also the recommendations and the disk check that the set-up status (api/routes_setup.cpp) is
// made of.
//
// The task record and the cancel flag live in a state shared with the task's thread, and the
// thread holds by shared ownership everything it uses (the service container included); it
// reaches the event loop only through that state, which `shutdown` closes. So a download that is
// still running when the server ends never touches freed objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_server/async/loop.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/core/timings.hpp"
#include "image_server/setup/services.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/util/json.hpp"

namespace image_server {

// An engine build as the user sees it.
struct EngineInfo {
    std::string id;
    std::string label;
    std::string description;
    std::uint64_t approx_size_bytes = 0;
};
// The builds of the build table (store/engine_builds.hpp), in its order: "cuda", "vulkan", "metal",
// "cpu".
const std::vector<EngineInfo>& engine_info();
// The row of `backend`; a build without a row reads as its own name, no description, size 0.
EngineInfo engine_info_for(const std::string& backend);

// Free space that must remain on the drive beyond a download (a decimal gigabyte).
inline constexpr std::uint64_t DISK_MARGIN_BYTES = 1000000000;

// Free bytes of the drive that holds a folder; throws when it cannot be measured.
using FreeSpaceProbe = std::function<std::uint64_t(const std::filesystem::path&)>;

class Installer {
public:
    // `loop` runs the follow-ups of finished tasks; it must be the loop the callers run on.
    // `free_space` measures the drive (the operating system's figure by default).
    Installer(std::shared_ptr<Services> services, async::EventLoop& loop,
              FreeSpaceProbe free_space = {});
    // Ends like `shutdown`.
    ~Installer();
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // Starts the install of an engine build, or (when it is installed already) saves the choice
    // and schedules the follow-up at once. InvalidArgument "Engine '{backend}' is not available
    // on this platform" or the disk check's message; SetupBusy "Already downloading {target}".
    void install_engine(const std::string& backend);
    // The same for a catalog model: InvalidArgument "Unknown model '{model_id}'" or the disk
    // check's message; SetupBusy.
    void install_model(const std::string& model_id);
    // Asks the running task to stop at its next progress report; false when none runs.
    bool cancel();

    // A copy of the current or last task's record (null before the first task): "kind"
    // ("engine", "model"), "target", "state", "phase", "file", "done", "total", "error",
    // "started_at", always all of them, in this order.
    Json task() const;

    // The build to install on this machine: the best for its hardware of those this platform
    // can install; none when there are none.
    std::optional<std::string> recommended_backend() const;
    // The build the model advice is for: the active one, else the recommended one, else "cpu".
    std::string backend_for_fit() const;
    ModelProfile recommended_model() const;
    // Free bytes of the drive that holds the data folder; 0 when it cannot be measured.
    std::uint64_t disk_free() const;
    // Bytes still to download for `profile`: the full size of every file not present.
    std::uint64_t model_bytes_needed(const ModelProfile& profile) const;
    // InvalidArgument "Not enough disk space for ..." when `needed` and the margin do not fit.
    void check_disk(std::uint64_t needed, const std::string& what) const;

    // Asks a running task to stop, closes the hand-off to the event loop and waits for the
    // task's thread to end, at most `limit` (it ends at its next progress report); a thread
    // that does not end in time is left to finish on its own, holding what it uses.
    void shutdown(Seconds limit = Seconds(10));

    struct State;

private:
    using Work = std::function<void(const std::function<void(const std::string&, std::uint64_t,
                                                             std::uint64_t, bool)>&)>;
    void start(const std::string& kind, const std::string& target, std::uint64_t total, Work work,
               std::function<void()> on_success);

    std::shared_ptr<Services> svc_;
    FreeSpaceProbe free_space_;
    std::shared_ptr<State> state_;
};

}  // namespace image_server
