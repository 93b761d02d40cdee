#include "image_server/engine/procutil.hpp"

namespace image_server::engine {

void bind_child_to_parent(int /*pid*/) {
    // The child-process layer has bound the child already, before its program started
    // (platform/process.hpp): there is nothing to verify and nothing that can fail here.
}

}  // namespace image_server::engine
