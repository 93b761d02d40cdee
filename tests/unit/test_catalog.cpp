// The built-in model catalog: the rules its profiles and files keep (the store, the engine and
// the API rely on them) and the derived values the engine and the store read.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <map>
#include <set>

#include "image_server/api/images.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/store/catalog.hpp"

using namespace image_server;
namespace fs = std::filesystem;

namespace {

fs::path in_models(const ModelFile& file) {
    return fs::path("/data/models") / file.filename();
}

}  // namespace

TEST(Catalog, ProfilesKeepTheCatalogRules) {
    std::set<std::string> names;
    bool any_auto_select = false;
    for (const ModelProfile& p : PROFILES) {
        SCOPED_TRACE(p.id);
        // Ids are what settings, the API and the command line name: lower-case words joined by
        // hyphens, each profile found under its own id ("auto" means the choice is left open).
        EXPECT_TRUE(boost::regex_match(p.id, boost::regex("[a-z0-9]+(-[a-z0-9]+)*")));
        EXPECT_EQ(&get_profile(p.id), &p);
        EXPECT_FALSE(p.name.empty());
        EXPECT_TRUE(names.insert(p.name).second) << "two profiles are shown as " << p.name;

        // A model takes reference images only if it edits, and no more than a request can carry.
        if (p.supports_edit) {
            EXPECT_GE(p.max_reference_images, 1);
            EXPECT_LE(p.max_reference_images, api::MAX_REFERENCE_IMAGES);
        } else {
            EXPECT_EQ(p.max_reference_images, 0);
        }

        EXPECT_GT(p.recommended_memory_gb, 0);
        if (p.min_memory_gb) {
            EXPECT_EQ(*p.min_memory_gb, LARGE_MODEL_MIN_GB);
            EXPECT_LE(*p.min_memory_gb, p.recommended_memory_gb);
        }
        // The automatic choice fits only the recommended memory to the machine: a model it may
        // pick must run on any machine.
        if (p.auto_select) EXPECT_FALSE(p.min_memory_gb);
        any_auto_select = any_auto_select || p.auto_select;

        // The defaults stand in for what a request leaves out, so a request could ask for them.
        Json asked{{"prompt", "x"}, {"steps", p.defaults.steps}, {"guidance_scale", p.defaults.cfg_scale},
                   {"sampler", p.defaults.sampler}};
        EXPECT_NO_THROW(api::GenerationParams::record().parse(asked)) << asked.dump();
        EXPECT_FALSE(p.defaults.sampler.empty());
        const std::string size = std::to_string(p.defaults.width) + "x" + std::to_string(p.defaults.height);
        EXPECT_EQ(api::resolve_size(size, {}, p), std::make_pair(p.defaults.width, p.defaults.height));

        // Model files reach the engine only through engine_file_args.
        for (const std::string& arg : p.engine_args) {
            EXPECT_NE(arg, "--lora-model-dir");
            for (const char* role : {"diffusion", "llm", "llm_vision", "clip_l", "t5xxl", "vae"})
                EXPECT_NE(arg, *engine_flag(role));
        }

        // The download size the description tells is the profile's files', in decimal GB as
        // written ("About 5.3 GB on disk": to a tenth; "About 19 GB": to a whole).
        boost::smatch said;
        ASSERT_TRUE(boost::regex_search(p.description, said, boost::regex("About ([0-9]+)(\\.[0-9])? GB on disk")))
            << p.description;
        const double told = std::stod(said[1].str() + said[2].str());
        const double precision = said[2].matched ? 0.05 : 0.5;
        EXPECT_NEAR(static_cast<double>(p.total_size()) / 1e9, told, precision) << p.description;
    }
    EXPECT_TRUE(any_auto_select) << "the automatic choice has nothing to choose from";
    EXPECT_FALSE(PROFILES.contains("auto"));
}

TEST(Catalog, FilesKeepTheCatalogRules) {
    const std::set<std::string> roles{"diffusion", "llm", "llm_vision", "clip_l",
                                      "t5xxl",     "vae", "lora"};
    std::map<std::string, ModelFile> by_name;
    for (const auto& profile : PROFILES) {
        SCOPED_TRACE(profile.id);
        std::map<std::string, int> per_role;
        for (const auto& file : profile.files) {
            SCOPED_TRACE(file.repo_path);
            EXPECT_EQ(file.sha256.size(), 64u);
            EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_TRUE(roles.count(file.role));
            EXPECT_EQ(file.revision, "main");
            EXPECT_GT(file.size, 0u);
            EXPECT_TRUE(boost::regex_match(file.repo, boost::regex("[^/]+/[^/]+"))) << file.repo;
            // The models folder is flat: one name must mean one file, identical wherever listed.
            auto [it, added] = by_name.emplace(file.filename(), file);
            if (!added) {
                EXPECT_EQ(it->second, file);
            }
            ++per_role[file.role];
        }
        // The engine takes one file per flag (a second would replace the first), and needs the
        // diffusion model.
        EXPECT_EQ(per_role["diffusion"], 1);
        for (const auto& [role, count] : per_role)
            if (role != "lora") EXPECT_EQ(count, 1) << role;
    }
    std::set<std::string> digests;
    for (const auto& [name, file] : by_name) digests.insert(file.sha256);
    EXPECT_EQ(digests.size(), by_name.size()) << "two files of different names have one digest";

    // The shared records are the files that several profiles list.
    for (const ModelFile* shared : {&FLUX2_VAE, &QWEN3_4B_Q8, &FLUX1_VAE}) {
        int listed = 0;
        for (const auto& profile : PROFILES)
            listed += static_cast<int>(std::count(profile.files.begin(), profile.files.end(), *shared));
        EXPECT_GE(listed, 2) << shared->filename();
    }
}

TEST(Catalog, TotalSizeCountsAFileInEveryListing) {
    ModelProfile p{.id = "p", .files = {FLUX2_VAE, QWEN3_4B_Q8, FLUX2_VAE}};
    EXPECT_EQ(p.total_size(), 2 * FLUX2_VAE.size + QWEN3_4B_Q8.size);
    EXPECT_EQ(ModelProfile{}.total_size(), 0u);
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
}

TEST(Catalog, UnknownIdNamesEveryModel) {
    std::string known;
    for (const ModelProfile& p : PROFILES) known += (known.empty() ? "" : ", ") + p.id;
    // Ids match exactly: case and white space count.
    for (const char* id : {"FLUX2-KLEIN-4B-Q4", "", "flux2-klein-4b-q4 "}) {
        try {
            get_profile(id);
            ADD_FAILURE() << id;
        } catch (const KeyError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown model '" + std::string(id) + "'. Known models: " + known);
        }
    }
    EXPECT_EQ(PROFILES.find("auto"), PROFILES.end());
}
