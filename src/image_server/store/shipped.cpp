/*
 * Locates the shipped run-time files folder beside the executable the context reports; touches
 * nothing on disk.
 */
#include "image_server/store/shipped.hpp"

namespace image_server {

std::filesystem::path shipped_dir(const PathContext& context) {
    return context.executable.parent_path() / "image_server";
}

std::filesystem::path shipped_dir() { return shipped_dir(PathContext::current()); }

}  // namespace image_server
