#include "image_server/platform/shell.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "image_server/platform/process.hpp"

namespace image_server::platform {

bool launch_detached(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.argv = argv;
    options.output = Output::discard;
    options.bind_to_parent = false;
    std::shared_ptr<ChildProcess> child;
    try {
        child = std::make_shared<ChildProcess>(options);
    } catch (const std::system_error&) {
        return false;
    }
    // The child runs on its own; this thread only collects its exit, so no zombie stays.
    std::thread([child] { child->wait(); }).detach();
    return true;
}

bool open_url(const std::string& url) { return launch_detached({"xdg-open", url}); }

bool open_folder(const std::filesystem::path& folder) {
    return launch_detached({"xdg-open", folder.string()});
}

}  // namespace image_server::platform
