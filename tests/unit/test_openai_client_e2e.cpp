// The official OpenAI client for Node (tools/openai-client) against the real server: generations
// in both forms, edits with one and two uploaded files, and a wrong key as the client reports it.
#include <gtest/gtest.h>

#include "image_api.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/util/codec.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using test_support::ImageApiServer;
using test_support::png_header_of;

TEST(OpenAiClientE2E, ImagesGenerateAndEditAsAnApplicationCallsThem) {
    const fs::path tool = IMAGE_SERVER_OPENAI_CLIENT;
    if (!fs::exists(tool / "node_modules" / "openai"))
        GTEST_SKIP() << "the openai client is not installed: run scripts/npm-install.sh tools/openai-client "
                        "(scripts/test.sh does)";
    auto node = platform::find_program("node");
    ASSERT_TRUE(node) << "node is not on PATH";

    ImageApiServer api;
    test_support::TempDir dir;
    test_support::write_file(dir / "first.png", test_support::make_png(64, 48, 1));
    test_support::write_file(dir / "second.png", test_support::make_png(40, 80, 2));
    const std::string base = "http://127.0.0.1:" + std::to_string(api.port()) + "/v1";
    auto run = platform::run_command({node->string(), (tool / "images-check.mjs").string(), base,
                                      test_support::DataFolder::KEY, (dir / "first.png").string(),
                                      (dir / "second.png").string()},
                                     Seconds(180), tool);
    ASSERT_EQ(run.returncode, 0) << run.out << run.err;
    Json said = Json::parse(run.out);

    // Base64: the image the engine made (256x256 scaled down to 64x64 by the test engine).
    const Json& b64 = said["generate_b64"];
    EXPECT_EQ(b64["model"], ImageApiServer::MODEL);
    EXPECT_EQ(b64["size"], "256x256");
    ASSERT_EQ(b64["data"].size(), 1u);
    EXPECT_FALSE(b64["data"][0].contains("url"));
    auto header = png_header_of(util::base64_decode(b64["data"][0]["b64_json"].get<std::string>()));
    ASSERT_TRUE(header);
    EXPECT_EQ(std::pair(header->width, header->height), std::pair(64, 64));

    // URL: on the address the client used, fetched without a key, the stored file.
    const Json& linked = said["generate_url"];
    ASSERT_EQ(linked["data"].size(), 1u);
    const std::string url = linked["data"][0]["url"];
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(api.port()) + "/v1/files/job_", 0), 0u) << url;
    auto [job_id, name] = test_support::file_of_url(url);
    EXPECT_EQ(linked["fetched_status"], 200);
    EXPECT_EQ(util::base64_decode(linked["fetched_b64"].get<std::string>()), api.stored_image(job_id, name));

    // Edits: the uploaded files reach the engine as references, in order.
    for (const char* call : {"edit_one", "edit_two"}) {
        ASSERT_EQ(said[call]["data"].size(), 1u) << call;
        EXPECT_TRUE(said[call]["data"][0].contains("b64_json")) << call;
    }
    std::vector<Json> sent = api.generations();
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::pair<int, int>> expected[] = {{{64, 48}}, {{64, 48}, {40, 80}}};
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<std::pair<int, int>> got;
        for (const std::string& ref : ImageApiServer::reference_images(sent[2 + i])) {
            auto ref_header = png_header_of(ref);
            got.emplace_back(ref_header ? ref_header->width : 0, ref_header ? ref_header->height : 0);
        }
        EXPECT_EQ(got, expected[i]) << sent[2 + i]["prompt"];
    }

    // A wrong key: the client's own authentication error, with the server's code.
    const Json& refused = said["wrong_key"];
    EXPECT_EQ(refused["refused"], true);
    EXPECT_EQ(refused["authentication_error"], true);
    EXPECT_EQ(refused["status"], 401);
    EXPECT_EQ(refused["code"], "invalid_api_key");
    EXPECT_EQ(refused["type"], "authentication_error");
}
