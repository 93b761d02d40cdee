// What the maintenance commands (setup, doctor, models, engine, key) share: the hardware print,
// the recommendations for this machine, and the printing of lines and failures.
//
// These commands run on the calling thread and set up no logging: a warning of a lower layer
// reaches the error stream as its bare text, and informational records are not shown.
#pragma once

#include <functional>
#include <string>

#include "image_server/engine/binaries.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/store/catalog.hpp"

namespace image_server::cli {

// One line on the standard output, shown at once.
void print_line(const std::string& line);

// Runs a command's body and gives its exit code; an ordinary failure of any kind ends it with
// "\nERROR: " and the failure's message on the error stream and 1. Ctrl+C and an invalid
// settings file are no ordinary failures: they pass on to the dispatch.
int reporting_failures(const std::function<int()>& body);

// The machine's lines: OS, CPU, RAM and one line per GPU (or the no-GPU line).
void print_hardware(const HardwareInfo& hw);

// The best engine build that can be installed on this platform, installed or not.
std::string recommended_backend(const HardwareInfo& hw, const engine::EngineBuilds& builds);

// The catalog profile that suits the hardware with `backend`, over the whole catalog.
ModelProfile recommended_profile(const HardwareInfo& hw, const std::string& backend);

}  // namespace image_server::cli
