// The built-in model catalog: the profiles, their files and the derived values the engine, the
// store and the API rely on.
#include <gtest/gtest.h>

#include <set>

#include "image_server/catalog.hpp"
#include "image_server/errors.hpp"

using namespace image_server;
namespace fs = std::filesystem;

namespace {

fs::path in_models(const ModelFile& file) {
    return fs::path("/data/models") / file.filename();
}

std::vector<std::string> filenames(const ModelProfile& profile) {
    std::vector<std::string> out;
    for (const auto& f : profile.files) out.push_back(f.filename());
    return out;
}

}  // namespace

TEST(Catalog, ProfilesInCatalogOrderWithTheirFigures) {
    struct Row {
        const char* id;
        double recommended;
        std::optional<double> minimum;
        bool auto_select, edit;
        int max_refs, steps;
    };
    const Row rows[] = {
        {"flux2-klein-4b-q4", 6, std::nullopt, true, true, 4, 4},
        {"flux2-klein-4b-q8", 10, std::nullopt, true, true, 4, 4},
        {"z-image-turbo-q8", 12, 12.0, false, false, 0, 8},
        {"flux1-schnell-q4", 12, 12.0, false, false, 0, 4},
        {"qwen-image-edit-2511-q4", 16, 12.0, false, true, 3, 4},
    };
    ASSERT_EQ(PROFILES.size(), std::size(rows));
    auto it = PROFILES.begin();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const ModelProfile& p = *it++;
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.recommended_memory_gb, row.recommended);
        EXPECT_EQ(p.min_memory_gb, row.minimum);
        EXPECT_EQ(p.auto_select, row.auto_select);
        EXPECT_EQ(p.supports_edit, row.edit);
        EXPECT_EQ(p.max_reference_images, row.max_refs);
        EXPECT_EQ(p.defaults.steps, row.steps);
        EXPECT_EQ(p.defaults.cfg_scale, 1.0);
        EXPECT_EQ(p.defaults.sampler, "euler");
        EXPECT_EQ(p.defaults.width, 1024);
        EXPECT_EQ(p.defaults.height, 1024);
        EXPECT_EQ(p.license, "apache-2.0");
        EXPECT_EQ(&get_profile(row.id), &p);
    }
    EXPECT_EQ(LARGE_MODEL_MIN_GB, 12);
    EXPECT_EQ(PROFILES.find("qwen-image-edit-2511-q4")->engine_args,
              (std::vector<std::string>{"--diffusion-fa", "--flow-shift", "3", "--model-args",
                                        "qwen_image_zero_cond_t=true", "--vae-tiling"}));
    for (const char* id : {"flux2-klein-4b-q4", "z-image-turbo-q8", "flux1-schnell-q4"})
        EXPECT_EQ(get_profile(id).engine_args, std::vector<std::string>{"--diffusion-fa"});
}

TEST(Catalog, NamesAndDescriptions) {
    EXPECT_EQ(get_profile("flux2-klein-4b-q4").name, "FLUX.2 [klein] 4B (Q4, low VRAM)");
    EXPECT_EQ(get_profile("flux2-klein-4b-q4").description,
              "4-bit weights. About 5.3 GB on disk; runs on 6-8 GB GPUs, 8 GB Macs and CPU.");
    EXPECT_EQ(get_profile("qwen-image-edit-2511-q4").name,
              "Qwen Image Edit 2511 (Q4, character & style editing)");
    EXPECT_EQ(get_profile("flux1-schnell-q4").description,
              "12B model with very strong prompt following, composition and text. Text prompts "
              "only (no reference images). About 12.5 GB on disk; for GPUs with 12 GB or more.");
}

TEST(Catalog, FilesAreWellFormedAndDistinctFilesHaveDistinctNames) {
    const std::set<std::string> roles{"diffusion", "llm", "llm_vision", "clip_l",
                                      "t5xxl",     "vae", "lora"};
    std::map<std::string, ModelFile> by_name;
    for (const auto& profile : PROFILES) {
        for (const auto& file : profile.files) {
            SCOPED_TRACE(file.repo_path);
            EXPECT_EQ(file.sha256.size(), 64u);
            EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_TRUE(roles.count(file.role));
            EXPECT_EQ(file.revision, "main");
            EXPECT_GT(file.size, 0u);
            EXPECT_NE(file.repo.find('/'), std::string::npos);
            // The models folder is flat: one name must mean one file.
            auto [it, added] = by_name.emplace(file.filename(), file);
            if (!added) {
                EXPECT_EQ(it->second, file);
            }
        }
    }
    EXPECT_EQ(by_name.size(), 15u);
    std::set<std::string> digests;
    for (const auto& [name, file] : by_name) digests.insert(file.sha256);
    EXPECT_EQ(digests.size(), by_name.size());
}

TEST(Catalog, SharedFilesAndTotalSizes) {
    const auto& q4 = get_profile("flux2-klein-4b-q4");
    const auto& q8 = get_profile("flux2-klein-4b-q8");
    const auto& zimage = get_profile("z-image-turbo-q8");
    const auto& schnell = get_profile("flux1-schnell-q4");
    EXPECT_EQ(q4.files.back(), FLUX2_VAE);
    EXPECT_EQ(q8.files.back(), FLUX2_VAE);
    EXPECT_EQ(q8.files[1], QWEN3_4B_Q8);
    EXPECT_EQ(zimage.files[1], QWEN3_4B_Q8);
    EXPECT_EQ(zimage.files.back(), FLUX1_VAE);
    EXPECT_EQ(schnell.files.back(), FLUX1_VAE);
    EXPECT_EQ(q4.total_size(), 2460378560ULL + 2497281312ULL + 336211292ULL);
    EXPECT_EQ(q8.total_size(), 4300629440ULL + 4280405792ULL + 336211292ULL);
    EXPECT_EQ(zimage.total_size(), 6577440704ULL + 4280405792ULL + 335304388ULL);
    EXPECT_EQ(get_profile("qwen-image-edit-2511-q4").total_size(),
              12410747488ULL + 4683072512ULL + 853119712ULL + 253806246ULL + 849608296ULL);
}

TEST(Catalog, FilenameAndUrl) {
    EXPECT_EQ(FLUX2_VAE.filename(), "flux2-vae.safetensors");
    EXPECT_EQ(QWEN3_4B_Q8.filename(), "Qwen3-4B-Q8_0.gguf");
    EXPECT_EQ(FLUX2_VAE.url(),
              "https://huggingface.co/Comfy-Org/vae-text-encorder-for-flux-klein-4b/resolve/main/"
              "split_files/vae/flux2-vae.safetensors");
    EXPECT_EQ(QWEN3_4B_Q8.url_with_base("http://127.0.0.1:5/"),
              "http://127.0.0.1:5/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q8_0.gguf");
    ModelFile spaced{"vae", "o/r", "a b/c%d.bin", 1, std::string(64, 'a'), "v1"};
    EXPECT_EQ(spaced.url_with_base("https://hub/"), "https://hub/o/r/resolve/v1/a b/c%d.bin");
    EXPECT_EQ(spaced.filename(), "c%d.bin");
}

TEST(Catalog, EngineFileArgs) {
    EXPECT_EQ(get_profile("flux1-schnell-q4").engine_file_args(in_models),
              (std::vector<std::string>{"--diffusion-model", "/data/models/flux1-schnell-q4_k.gguf",
                                        "--clip_l", "/data/models/clip_l.safetensors", "--t5xxl",
                                        "/data/models/t5-v1_1-xxl-encoder-Q8_0.gguf", "--vae",
                                        "/data/models/ae.safetensors"}));
    EXPECT_EQ(get_profile("qwen-image-edit-2511-q4").engine_file_args(in_models),
              (std::vector<std::string>{
                  "--diffusion-model", "/data/models/qwen-image-edit-2511-Q4_K_S.gguf", "--llm",
                  "/data/models/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", "--llm_vision",
                  "/data/models/Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", "--vae",
                  "/data/models/qwen_image_vae.safetensors", "--lora-model-dir", "/data/models"}));
    for (const auto& profile : PROFILES) {
        if (!profile.loras().empty()) continue;
        auto args = profile.engine_file_args(in_models);
        ASSERT_EQ(args.size(), 2 * profile.files.size()) << profile.id;
        EXPECT_EQ(args.back(), in_models(profile.files.back()).string());
    }
    // Paths go as they are: no quoting of spaces.
    auto args = get_profile("flux2-klein-4b-q4").engine_file_args([](const ModelFile& f) {
        return fs::path("/my models") / f.filename();
    });
    EXPECT_EQ(args[1], "/my models/flux-2-klein-4b-Q4_0.gguf");
}

TEST(Catalog, LorasAndFileFor) {
    const auto& qwen = get_profile("qwen-image-edit-2511-q4");
    ASSERT_EQ(qwen.loras().size(), 1u);
    EXPECT_EQ(qwen.loras()[0].filename(),
              "Qwen-Image-Edit-2511-Lightning-4steps-V1.0-bf16.safetensors");
    EXPECT_EQ(qwen.file_for("llm_vision").filename(), "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf");
    EXPECT_TRUE(get_profile("flux2-klein-4b-q4").loras().empty());
    EXPECT_THROW(get_profile("flux2-klein-4b-q4").file_for("lora"), NotFoundError);
    EXPECT_EQ(filenames(get_profile("flux2-klein-4b-q8")),
              (std::vector<std::string>{"flux-2-klein-4b-Q8_0.gguf", "Qwen3-4B-Q8_0.gguf",
                                        "flux2-vae.safetensors"}));
}

TEST(Catalog, UnknownIdNamesEveryModel) {
    for (const char* id : {"FLUX2-KLEIN-4B-Q4", "", "flux2-klein-4b-q4 "}) {
        try {
            get_profile(id);
            ADD_FAILURE() << id;
        } catch (const KeyError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unknown model '" + std::string(id) +
                          "'. Known models: flux2-klein-4b-q4, flux2-klein-4b-q8, "
                          "z-image-turbo-q8, flux1-schnell-q4, qwen-image-edit-2511-q4");
        }
    }
    EXPECT_FALSE(PROFILES.contains("auto"));
    EXPECT_EQ(PROFILES.find("auto"), PROFILES.end());
}
