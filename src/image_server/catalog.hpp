// The built-in model catalog: the image models the server can download and run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_server {

// One file of a model, as the model hub serves it.
struct ModelFile {
    std::string role;
    std::string repo;
    std::string repo_path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string revision = "main";
};

// A profile's default sampling values.
struct GenerationDefaults {
    int steps = 4;
    double cfg_scale = 1.0;
    std::string sampler = "euler";
    int width = 1024;
    int height = 1024;
};

// One model of the catalog. Memory figures are in GB of 2^30 bytes.
struct ModelProfile {
    std::string id;
    std::string name;
    std::string description;
    std::vector<ModelFile> files;
    double recommended_memory_gb = 0.0;
    std::string license = "apache-2.0";
    bool supports_edit = true;
    int max_reference_images = 4;
    GenerationDefaults defaults;
    std::vector<std::string> engine_args{"--diffusion-fa"};
    std::optional<double> min_memory_gb;
    bool auto_select = true;
};

}  // namespace image_server
