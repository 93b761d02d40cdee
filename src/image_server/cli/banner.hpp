// The console announcement of a started server: a framed block with the addresses, the API key,
// the model, the engine build, the GPU and the data folder, the set-up hint while the server
// cannot generate yet, and the warning when it listens beyond this machine.
#pragma once

#include <string>
#include <vector>

#include "image_server/hardware/probe.hpp"
#include "image_server/store/config.hpp"
#include "image_server/store/paths.hpp"

namespace image_server::cli {

// This machine's IPv4 address on its default route, as a list of at most one address; empty
// without a network. A loopback address is never in it.
std::vector<std::string> lan_addresses();

// The banner's text, from the line end before the first rule to the empty line at its end.
// `backend` and `model` are names or "none installed"; `ready` is whether an engine build and a
// model are installed (without both the set-up hint follows the frame); `opens_browser` is
// whether the studio will open in the browser (the hint says so then). The frame's width counts
// characters, not bytes. Addresses name the host as `link_host` writes it.
std::string banner_text(const Settings& settings, const HardwareInfo& hw,
                        const std::string& backend, const std::string& model, const Paths& paths,
                        bool ready, bool opens_browser);

// Writes the banner on the standard output and, when the server listens on more than this
// machine, logs the warning that anyone on the network with the key can use the GPU.
void print_banner(const Settings& settings, const HardwareInfo& hw, const std::string& backend,
                  const std::string& model, const Paths& paths, bool ready, bool opens_browser);

}  // namespace image_server::cli
