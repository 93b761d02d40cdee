// The status the tray shows: a text and the colour of the icon's dot, computed from the server's
// started flag and the service container.
#pragma once

#include <string>

#include "image_server/desktop/desktop.hpp"
#include "image_server/setup/services.hpp"

namespace image_server::desktop {

struct TrayStatus {
    std::string text;
    Rgb colour;
    bool operator==(const TrayStatus&) const = default;
};

// Before the server listens: "Starting…" in amber.
TrayStatus starting_status();

// The status of a started server: set-up needed, engine error, generating, loading or ready, the
// first that applies. Reads state that belongs to the server's event loop: call it there.
TrayStatus services_status(const Services& services);

}  // namespace image_server::desktop
