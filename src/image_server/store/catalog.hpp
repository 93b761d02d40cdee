// The built-in model catalog: the image models the server can download and run, each with the
// exact files that make it up. Plain immutable values, built once when the program loads and
// read from any thread without locking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image_server {

// The model hub that serves files by repository, revision and path.
inline constexpr std::string_view HUB_BASE = "https://huggingface.co/";

// Which input of the engine program a file is: one of "diffusion", "llm", "llm_vision",
// "clip_l", "t5xxl", "vae", "lora".
using FileRole = std::string;

// The engine program's command-line flag of a role; none for "lora", which the engine finds
// by folder.
std::optional<std::string_view> engine_flag(std::string_view role);

struct ModelFile {
    FileRole role;
    std::string repo;        // hub repository id, "owner/name"
    std::string repo_path;   // path inside the repository, "/"-separated
    std::uint64_t size = 0;  // exact size in bytes
    std::string sha256;      // 64 lower-case hexadecimal digits
    std::string revision = "main";

    // The last component of `repo_path`: the file's name in the models folder.
    std::string filename() const;
    // The download address under HUB_BASE.
    std::string url() const { return url_with_base(HUB_BASE); }
    // The download address under another hub base (a base ending in "/"). Nothing is escaped.
    std::string url_with_base(std::string_view base) const;

    bool operator==(const ModelFile&) const = default;
};

struct GenerationDefaults {
    int steps = 4;
    double cfg_scale = 1.0;
    std::string sampler = "euler";
    int width = 1024;
    int height = 1024;

    bool operator==(const GenerationDefaults&) const = default;
};

struct ModelProfile {
    std::string id;
    std::string name;
    std::string description;
    std::vector<ModelFile> files;      // in the order their arguments go to the engine program
    double recommended_memory_gb = 0;  // GB of 2^30 bytes
    std::string license = "apache-2.0";
    bool supports_edit = true;
    int max_reference_images = 4;
    GenerationDefaults defaults{};
    std::vector<std::string> engine_args{"--diffusion-fa"};
    std::optional<double> min_memory_gb;
    bool auto_select = true;

    // Sum of the sizes of `files` (a file listed twice counts twice).
    std::uint64_t total_size() const;
    // The files of role "lora", in `files` order.
    std::vector<ModelFile> loras() const;
    // The first file of that role; NotFoundError when the profile has none.
    const ModelFile& file_for(std::string_view role) const;
    // The engine program's model-file arguments: each non-lora file's flag and path, then
    // "--lora-model-dir" and the folder of the first lora when there is one.
    std::vector<std::string> engine_file_args(
        const std::function<std::filesystem::path(const ModelFile&)>& path_for) const;

    bool operator==(const ModelProfile&) const = default;
};

// The catalog's ordered table of profiles: iteration in catalog order, lookup by id.
class ProfileTable {
public:
    using const_iterator = std::vector<ModelProfile>::const_iterator;

    explicit ProfileTable(std::vector<ModelProfile> profiles) : profiles_(std::move(profiles)) {}
    const_iterator begin() const { return profiles_.begin(); }
    const_iterator end() const { return profiles_.end(); }
    std::size_t size() const { return profiles_.size(); }
    // The profile stored under exactly `id` (case matters), or end().
    const_iterator find(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id) != end(); }
    // The ids in catalog order.
    std::vector<std::string> ids() const;

private:
    std::vector<ModelProfile> profiles_;
};

// The least GPU memory of the three large profiles.
inline constexpr double LARGE_MODEL_MIN_GB = 12;

// Files that two profiles share; each is stored once.
extern const ModelFile FLUX2_VAE;
extern const ModelFile QWEN3_4B_Q8;
extern const ModelFile FLUX1_VAE;

extern const ProfileTable PROFILES;

// The catalog profile `profile_id`; KeyError "Unknown model '{id}'. Known models: ..." when the
// catalog does not hold it.
const ModelProfile& get_profile(std::string_view profile_id);

}  // namespace image_server
