/*
 * Defines the model catalog and the helpers that turn a profile into download addresses and engine
 * command-line arguments. The table PROFILES is built once, during static initialisation, by
 * `catalog_profiles()`. That is the built-in list, or in a test build a JSON list from the file
 * IMAGE_SERVER_TEST_CATALOG names. `engine_file_args` maps each file's role to a flag through
 * ENGINE_FLAGS and collapses lora files into one folder argument. ProfileTable and `get_profile`
 * find profiles by exact id with a linear scan.
 */
#include "image_server/store/catalog.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image_server/core/errors.hpp"
#include "image_server/util/json.hpp"
#include "image_server/util/text.hpp"

namespace image_server {

namespace {

struct RoleFlag {
    std::string_view role;
    std::string_view flag;
};

// Six roles have a flag. "lora" and any unknown role are absent here, so `engine_flag` returns
// none for them and `engine_file_args` skips them.
constexpr RoleFlag ENGINE_FLAGS[] = {
    {"diffusion", "--diffusion-model"},
    {"llm", "--llm"},
    {"llm_vision", "--llm_vision"},
    {"clip_l", "--clip_l"},
    {"t5xxl", "--t5xxl"},
    {"vae", "--vae"},
};

}  // namespace

// The returned view points into string literals, so it stays valid for the whole run.
std::optional<std::string_view> engine_flag(std::string_view role) {
    for (const auto& entry : ENGINE_FLAGS)
        if (entry.role == role) return entry.flag;
    return std::nullopt;
}

std::string ModelFile::filename() const {
    // For example, "split_files/vae/ae.safetensors" gives "ae.safetensors", and a path without "/"
    // is its own name.
    auto slash = repo_path.rfind('/');
    return slash == std::string::npos ? repo_path : repo_path.substr(slash + 1);
}

std::string ModelFile::url_with_base(std::string_view base) const {
    std::string out(base);
    out += repo;
    out += "/resolve/";
    out += revision;
    out += "/";
    out += repo_path;
    return out;
}

// A shared file counts in each profile that lists it, so this is one profile's own download size.
std::uint64_t ModelProfile::total_size() const {
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    return total;
}

std::vector<ModelFile> ModelProfile::loras() const {
    std::vector<ModelFile> out;
    for (const auto& file : files)
        if (file.role == "lora") out.push_back(file);
    return out;
}

// Returns a reference into `files`, valid only while the profile lives.
const ModelFile& ModelProfile::file_for(std::string_view role) const {
    for (const auto& file : files)
        if (file.role == role) return file;
    throw NotFoundError("Model '" + id + "' has no " + std::string(role) + " file");
}

std::vector<std::string> ModelProfile::engine_file_args(
    const std::function<std::filesystem::path(const ModelFile&)>& path_for) const {
    std::vector<std::string> args;
    for (const auto& file : files) {
        // Flags go out in `files` order, each followed by its path: a profile with diffusion, llm
        // and vae files yields six arguments.
        auto flag = engine_flag(file.role);
        if (!flag) continue;  // loras go by folder, below
        args.emplace_back(*flag);
        args.push_back(path_for(file).string());
    }
    auto lora_files = loras();
    // The engine gets one folder, that of the first lora; any later lora is reached only if
    // `path_for` puts it in that same folder.
    if (!lora_files.empty()) {
        args.emplace_back("--lora-model-dir");
        args.push_back(path_for(lora_files.front()).parent_path().string());
    }
    return args;
}

// A linear scan over the few profiles, comparing ids exactly.
ProfileTable::const_iterator ProfileTable::find(std::string_view id) const {
    for (auto it = profiles_.begin(); it != profiles_.end(); ++it)
        if (it->id == id) return it;
    return profiles_.end();
}

std::vector<std::string> ProfileTable::ids() const {
    std::vector<std::string> out;
    for (const auto& profile : profiles_) out.push_back(profile.id);
    return out;
}

// The error lists every id in catalog order, e.g. "Unknown model 'x'. Known models: a, b".
const ModelProfile& get_profile(std::string_view profile_id) {
    auto it = PROFILES.find(profile_id);
    if (it == PROFILES.end())
        throw KeyError("Unknown model '" + std::string(profile_id) +
                       "'. Known models: " + util::join(PROFILES.ids(), ", "));
    return *it;
}

// The digests and sizes below are the hub's files exactly; the downloads check both.

const ModelFile FLUX2_VAE = ModelFile{
    "vae", "Comfy-Org/vae-text-encorder-for-flux-klein-4b", "split_files/vae/flux2-vae.safetensors",
    336211292ULL, "868fe7b343cc8f3a19dbcfcafbc3d5f888802be3f89bd81b65b3621a066ce8f3"};

// This and the other shared files are defined above `builtin_profiles` and PROFILES in this file,
// so they are constructed before the catalog copies them.
const ModelFile QWEN3_4B_Q8 =
    ModelFile{"llm", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q8_0.gguf", 4280405792ULL,
              "eed555233267a33c7e8ee31682762cc7751b3f6d224039086e0e846f05fffa5d"};

const ModelFile FLUX1_VAE =
    ModelFile{"vae", "Comfy-Org/z_image_turbo", "split_files/vae/ae.safetensors", 335304388ULL,
              "afc8e28272cd15db3919bacdb6918ce9c1ed22e96cb12c4d5ed0fba823529e38"};

namespace {

// Profiles come out in the order the table iterates and `ids()` lists them. Fields left unset keep
// the ModelProfile defaults: edit support, four reference images, "--diffusion-fa" and
// `auto_select` true.
std::vector<ModelProfile> builtin_profiles() {
    // Designated initialisers must follow ModelProfile's member order, so a field added here has
    // to be placed in declaration order. Only the first two profiles keep `auto_select` true; the
    // other three turn it off and set `min_memory_gb`.
    return std::vector<ModelProfile>{
    ModelProfile{
        .id = "flux2-klein-4b-q4",
        .name = "FLUX.2 [klein] 4B (Q4, low VRAM)",
        .description =
            "4-bit weights. About 5.3 GB on disk; runs on 6-8 GB GPUs, 8 GB Macs and CPU.",
        .files = {ModelFile{"diffusion", "leejet/FLUX.2-klein-4B-GGUF", "flux-2-klein-4b-Q4_0.gguf",
                            2460378560ULL,
                            "d1023499ef3f2f82ff7c50e6778495195c1b6cc34835741778868428111f9ff4"},
                  ModelFile{"llm", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 2497281312ULL,
                            "f6f851777709861056efcdad3af01da38b31223a3ba26e61a4f8bf3a2195813a"},
                  FLUX2_VAE},
        .recommended_memory_gb = 6},
    ModelProfile{
        .id = "flux2-klein-4b-q8",
        .name = "FLUX.2 [klein] 4B (Q8, high quality)",
        .description = "8-bit weights, close to full quality. About 8.9 GB on disk; best on GPUs "
                       "with 10 GB or more.",
        .files = {ModelFile{"diffusion", "leejet/FLUX.2-klein-4B-GGUF", "flux-2-klein-4b-Q8_0.gguf",
                            4300629440ULL,
                            "0bba6951258ec8f92d51114a8fa13e66828297bfff58a738f52729b3ef66fa28"},
                  QWEN3_4B_Q8, FLUX2_VAE},
        .recommended_memory_gb = 10},
    ModelProfile{
        .id = "z-image-turbo-q8",
        .name = "Z-Image Turbo (Q8, photorealistic)",
        .description =
            "Fast, very photorealistic text-to-image model with good text rendering. Text prompts "
            "only (no reference images). About 11 GB on disk; for GPUs with 12 GB or more.",
        .files = {ModelFile{"diffusion", "leejet/Z-Image-Turbo-GGUF", "z_image_turbo-Q8_0.gguf",
                            6577440704ULL,
                            "df1c5baa86d1398c979495a6072dbcee79444fdb884a2445582ba0769c44e9a1"},
                  QWEN3_4B_Q8, FLUX1_VAE},
        .recommended_memory_gb = 12,
        .supports_edit = false,
        .max_reference_images = 0,
        .defaults = GenerationDefaults{.steps = 8},
        .min_memory_gb = LARGE_MODEL_MIN_GB,
        .auto_select = false},
    ModelProfile{
        .id = "flux1-schnell-q4",
        .name = "FLUX.1 [schnell] 12B (Q4, prompt accuracy)",
        .description =
            "12B model with very strong prompt following, composition and text. Text prompts only "
            "(no reference images). About 12.5 GB on disk; for GPUs with 12 GB or more.",
        .files = {ModelFile{"diffusion", "leejet/FLUX.1-schnell-gguf", "flux1-schnell-q4_k.gguf",
                            6884606880ULL,
                            "619697cc4c2bf587416aa1afa98d474a44c80eb4e3a3f64ea8f99ab0ed9adb7a"},
                  ModelFile{"clip_l", "comfyanonymous/flux_text_encoders", "clip_l.safetensors",
                            246144152ULL,
                            "660c6f5b1abae9dc498ac2d21e1347d2abdb0cf6c0c0c8576cd796491d9a6cdd"},
                  ModelFile{"t5xxl", "city96/t5-v1_1-xxl-encoder-gguf",
                            "t5-v1_1-xxl-encoder-Q8_0.gguf", 5061584064ULL,
                            "9ec60f6028534b7fe5af439fcb535d75a68592a9ca3fcdeb175ef89e3ee99825"},
                  FLUX1_VAE},
        .recommended_memory_gb = 12,
        .supports_edit = false,
        .max_reference_images = 0,
        .defaults = GenerationDefaults{.steps = 4},
        .min_memory_gb = LARGE_MODEL_MIN_GB,
        .auto_select = false},
    ModelProfile{
        .id = "qwen-image-edit-2511-q4",
        .name = "Qwen Image Edit 2511 (Q4, character & style editing)",
        .description =
            "20B editing model that keeps characters, faces and styles consistent across 1-3 "
            "reference images. About 19 GB on disk; for GPUs with 12 GB or more.",
        .files = {ModelFile{"diffusion", "unsloth/Qwen-Image-Edit-2511-GGUF",
                            "qwen-image-edit-2511-Q4_K_S.gguf", 12410747488ULL,
                            "df952ef0d2b46463bd95d9afbb78e045ec5412316f453a7ad5a3d7bcbb111b72"},
                  ModelFile{"llm", "mradermacher/Qwen2.5-VL-7B-Instruct-GGUF",
                            "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", 4683072512ULL,
                            "0f00a930ba3108b6861ddadf74d8ebbd82e257c63eba728e62c3e8970f5eed94"},
                  ModelFile{"llm_vision", "mradermacher/Qwen2.5-VL-7B-Instruct-GGUF",
                            "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", 853119712ULL,
                            "2185ca0adf339f96845318c7b666f5d242f86bbace5657a89cb834785d0cea57"},
                  ModelFile{"vae", "Comfy-Org/Qwen-Image_ComfyUI",
                            "split_files/vae/qwen_image_vae.safetensors", 253806246ULL,
                            "a70580f0213e67967ee9c95f05bb400e8fb08307e017a924bf3441223e023d1f"},
                  ModelFile{"lora", "lightx2v/Qwen-Image-Edit-2511-Lightning",
                            "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors",
                            849608296ULL,
                            "22226e8d05d354bb356627d428809f5afd7819399b077238a2b70a82883a904f"}},
        .recommended_memory_gb = 16,
        .max_reference_images = 3,
        .defaults = GenerationDefaults{.steps = 4, .cfg_scale = 1.0},
        .engine_args = {"--diffusion-fa", "--flow-shift", "3", "--model-args",
                        "qwen_image_zero_cond_t=true", "--vae-tiling"},
        .min_memory_gb = LARGE_MODEL_MIN_GB,
        .auto_select = false},
    };
}

#ifdef IMAGE_SERVER_TEST_SEAMS
// A small catalog for end-to-end tests of the test build: a JSON list of profiles in the form
// of the built-in ones, from the file IMAGE_SERVER_TEST_CATALOG names.
std::vector<ModelProfile> test_profiles(const char* file) {
    // A bad test catalog prints and aborts rather than throwing, since this runs while PROFILES is
    // initialised, before `main` could catch anything.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Json list = Json::parse(text.str(), nullptr, false);
    if (!in || !list.is_array()) {
        std::fprintf(stderr, "Cannot read the test catalog %s\n", file);
        std::abort();
    }
    std::vector<ModelProfile> out;
    for (const Json& p : list) {
        ModelProfile profile;
        // "id" and "files" are required. `at()` throws when they are missing, which during static
        // initialisation ends the program. The name falls back to the id.
        profile.id = p.at("id");
        profile.name = p.value("name", profile.id);
        profile.description = p.value("description", "");
        for (const Json& f : p.at("files"))
            profile.files.push_back(ModelFile{f.at("role"), f.at("repo"), f.at("repo_path"),
                                              f.at("size"), f.at("sha256")});
        // The fallbacks match the ModelProfile defaults, except `recommended_memory_gb`, whose
        // struct default is 0 but which falls back to 6 here.
        profile.recommended_memory_gb = p.value("recommended_memory_gb", 6.0);
        profile.supports_edit = p.value("supports_edit", true);
        profile.max_reference_images = p.value("max_reference_images", 4);
        if (p.contains("min_memory_gb")) profile.min_memory_gb = p["min_memory_gb"].get<double>();
        profile.auto_select = p.value("auto_select", true);
        // Given engine_args replace the default "--diffusion-fa" list rather than adding to it.
        if (p.contains("engine_args")) profile.engine_args = p["engine_args"];
        out.push_back(std::move(profile));
    }
    return out;
}
#endif

std::vector<ModelProfile> catalog_profiles() {
#ifdef IMAGE_SERVER_TEST_SEAMS
    // A set, non-empty variable replaces the whole catalog, so no built-in profile is present.
    if (const char* file = std::getenv("IMAGE_SERVER_TEST_CATALOG"); file && *file)
        return test_profiles(file);
#endif
    return builtin_profiles();
}

}  // namespace

// Built during static initialisation. Code that runs then in other files must not read it, since
// initialisation order across files is unspecified.
const ProfileTable PROFILES{catalog_profiles()};

}  // namespace image_server
