// The synchronous image endpoints of the real binary on the test engine program: answers in
// base64 and URL form, edits and what the engine receives of their uploads, the refusals of the
// edit form and the order they come in, images too large to decode, uploads normalised off the
// event loop, the upload limit, a client that leaves, and the statuses of failed jobs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>

#include "image_api.hpp"
#include "image_server/engine/output.hpp"
#include "image_server/util/codec.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"
#include "test_vips.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace std::chrono_literals;
using test_support::call;
using test_support::eventually;
using test_support::ImageApiServer;
using test_support::MultipartForm;
using test_support::png_header_of;
using test_support::RawAnswer;
using test_support::RawClient;
using test_support::vips_encode;
using vips::VImage;

namespace {

constexpr int RGB = 2;
constexpr int RGBA = 6;

// A `width` x `height` gradient with the bands and meaning given.
VImage gradient(int width, int height, int bands, VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB) {
    VImage xy = VImage::xyz(width, height);
    VImage base = (xy[0] * 255 / width).bandjoin(xy[1] * 255 / height);
    std::vector<VImage> channels;
    for (int i = 0; i < bands; ++i) channels.push_back(base[i % 2] * (i + 1) / bands);
    return VImage::bandjoin(channels).cast(VIPS_FORMAT_UCHAR).copy(
        VImage::option()->set("interpretation", interpretation));
}

std::string png_of(int width, int height) { return vips_encode(gradient(width, height, 3), ".png"); }

const std::string SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)";
const std::string PDF =
    "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
    "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
    "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 10 10]>> endobj\n"
    "trailer <</Root 1 0 R>>\n%%EOF\n";

// The peak resident memory of a process, in KiB.
long peak_memory_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

Json error_of(const RawAnswer& a) { return a.json()["error"]; }

// The one folder of stored images in `outputs` (a single job has run).
std::string only_job_folder(const fs::path& outputs) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outputs)) names.push_back(entry.path().filename());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names.front();
}

}  // namespace

TEST(ImagesE2E, GenerationsAnswerBase64OrUrlsOnTheHostTheClientUsed) {
    ImageApiServer api;
    RawAnswer b64 = api.post_json("/v1/images/generations",
                                  Json{{"prompt", "a red fox"}, {"size", "512x256"}, {"n", 2}, {"seed", 7}, {"steps", 3}});
    ASSERT_EQ(b64.status, 200) << b64.body;
    Json answer = b64.json();
    std::vector<std::string> members;
    for (const auto& item : answer.items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"created", "data", "model", "output_format", "size", "seed", "usage"}));
    EXPECT_TRUE(answer["created"].is_number_integer());
    EXPECT_EQ(answer["model"], ImageApiServer::MODEL);
    EXPECT_EQ(answer["output_format"], "png");
    EXPECT_EQ(answer["size"], "512x256");
    EXPECT_EQ(answer["seed"], 7);
    const Json& usage = answer["usage"];
    EXPECT_EQ(usage["seed"], 7);
    EXPECT_EQ(usage["width"], 512);
    EXPECT_EQ(usage["height"], 256);
    EXPECT_EQ(usage["steps"], 3);
    EXPECT_EQ(usage["guidance_scale"], 1.0);
    EXPECT_GE(usage["generation_seconds"].get<double>(), 0.0);
    // The engine made both images in one job; the answer holds the stored files byte for byte.
    const std::string job_id = only_job_folder(api.outputs());
    ASSERT_EQ(answer["data"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& image = answer["data"][i];
        EXPECT_EQ(image.size(), 1u) << image.dump().substr(0, 200);
        EXPECT_EQ(util::base64_decode(image["b64_json"].get<std::string>()),
                  api.stored_image(job_id, std::to_string(i) + ".png"));
    }
    std::vector<Json> sent = api.generations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["width"], 512);
    EXPECT_EQ(sent[0]["height"], 256);
    EXPECT_EQ(sent[0]["batch_count"], 2);
    EXPECT_EQ(sent[0]["seed"], 7);
    EXPECT_EQ(sent[0]["sample_params"]["sample_steps"], 3);

    // URL form, asked through another name of the host: the URLs use that name and port, and
    // the file route gives the stored bytes without a key.
    const std::string host = "localhost:" + std::to_string(api.port());
    RawAnswer url = api.send("POST", "/v1/images/generations",
                             Json{{"prompt", "a blue fox"}, {"response_format", "url"}, {"output_format", "webp"},
                                  {"size", "256x256"}}.dump(),
                             {{"Content-Type", "application/json"}, {"Host", host}});
    ASSERT_EQ(url.status, 200) << url.body;
    Json linked = url.json();
    ASSERT_EQ(linked["data"].size(), 1u);
    EXPECT_EQ(linked["data"][0].size(), 1u);
    const std::string link = linked["data"][0]["url"];
    auto [linked_job, name] = test_support::file_of_url(link);
    EXPECT_EQ(link, "http://" + host + "/v1/files/" + linked_job + "/0.webp");
    EXPECT_NE(linked_job, job_id);
    RawAnswer file = call(api.port(), "GET", link.substr(link.find("/v1/files/")));
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, api.stored_image(linked_job, "0.webp"));
    EXPECT_EQ(file.body.substr(0, 4), "RIFF");
    EXPECT_EQ(file.header("content-type"), "image/webp");
    // No seed given: a random one, the same in the answer and the engine's request.
    EXPECT_EQ(linked["seed"], api.generations().at(1)["seed"]);
    EXPECT_GE(linked["seed"].get<std::int64_t>(), 0);
    EXPECT_LE(linked["seed"].get<std::int64_t>(), 2147483647);
}

// Two uploads under "image" and "image[]" reach the engine as two PNG references, in order; the
// first decides the shape of the automatic size.
TEST(ImagesE2E, EditsHandEveryUploadToTheEngineInOrder) {
    ImageApiServer api;
    MultipartForm form;
    form.file("image", png_of(800, 600), "first.png", "image/png")
        .file("image[]", vips_encode(gradient(300, 900, 3), ".jpg"), "second.jpg", "image/jpeg")
        .field("prompt", "put the fox on the hill")
        .field("n", "3")
        .field("n", "1")  // the last value of a field counts
        .field("mask", "ignored")
        .field("steps", "2");
    RawAnswer a = api.post_form("/v1/images/edits", form);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["size"], "1184x880");
    EXPECT_EQ(a.json()["data"].size(), 1u);
    EXPECT_TRUE(a.json()["data"][0].contains("b64_json"));

    std::vector<Json> sent = api.generations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["prompt"], "put the fox on the hill");
    EXPECT_EQ(sent[0]["batch_count"], 1);
    EXPECT_EQ(sent[0]["width"], 1184);
    EXPECT_EQ(sent[0]["height"], 880);
    std::vector<std::string> refs = ImageApiServer::reference_images(sent[0]);
    ASSERT_EQ(refs.size(), 2u);
    const std::pair<int, int> sizes[] = {{800, 600}, {300, 900}};
    for (std::size_t i = 0; i < 2; ++i) {
        auto header = png_header_of(refs[i]);
        ASSERT_TRUE(header) << "reference " << i << " is not a PNG";
        EXPECT_EQ(std::pair(header->width, header->height), sizes[i]) << i;
        EXPECT_EQ(header->colour_type, RGB) << i;
    }
}

// Uploads of every kind through the edit endpoint: what the engine receives is an 8-bit RGB or
// RGBA PNG no larger than 2048 on its longer side.
TEST(ImagesE2E, UploadsReachTheEngineAsRgbOrRgbaPngs) {
    ImageApiServer api;
    struct Case {
        const char* what;
        std::string upload;
        int width, height, colour_type;
    };
    const Case cases[] = {
        {"palette PNG", vips_encode(gradient(40, 30, 3), ".png", VImage::option()->set("palette", true)), 40, 30, RGBA},
        {"grey JPEG", vips_encode(gradient(40, 30, 1, VIPS_INTERPRETATION_B_W), ".jpg"), 40, 30, RGB},
        {"CMYK JPEG", vips_encode(gradient(40, 30, 4, VIPS_INTERPRETATION_CMYK), ".jpg"), 40, 30, RGB},
        {"PNG with alpha", vips_encode(gradient(40, 30, 4), ".png"), 40, 30, RGBA},
        {"grey PNG with alpha", vips_encode(gradient(40, 30, 2, VIPS_INTERPRETATION_B_W), ".png"), 40, 30, RGBA},
        {"16-bit RGB PNG",
         vips_encode((gradient(40, 30, 3).cast(VIPS_FORMAT_USHORT) * 256)
                         .cast(VIPS_FORMAT_USHORT)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
                     ".png"),
         40, 30, RGB},
        {"3000x1000 PNG", png_of(3000, 1000), 2048, 683, RGB},
    };
    for (const Case& c : cases) {
        MultipartForm form;
        form.file("image", c.upload, "upload").field("prompt", c.what).field("size", "256x256").field("steps", "1");
        RawAnswer a = api.post_form("/v1/images/edits", form);
        ASSERT_EQ(a.status, 200) << c.what << ": " << a.body;
        std::vector<Json> sent = api.generations();
        ASSERT_FALSE(sent.empty());
        ASSERT_EQ(sent.back()["prompt"], c.what);
        std::vector<std::string> refs = ImageApiServer::reference_images(sent.back());
        ASSERT_EQ(refs.size(), 1u) << c.what;
        auto header = png_header_of(refs[0]);
        ASSERT_TRUE(header) << c.what;
        EXPECT_EQ(std::pair(header->width, header->height), std::pair(c.width, c.height)) << c.what;
        EXPECT_EQ(header->colour_type, c.colour_type) << c.what;
        EXPECT_EQ(header->bit_depth, 8) << c.what;
    }
}

// A model named by an alias of the default ("auto", "default", any case, blanks around, or
// nothing) is no unknown model: on each route that makes a job, the job is taken and runs on the
// default model.
TEST(ImagesE2E, AliasesOfTheDefaultModelRunOnIt) {
    ImageApiServer api;
    const std::string reference = png_of(64, 48);
    enum class Route { job, generation, edit };
    const std::pair<Route, const char*> routes[] = {
        {Route::job, "/v1/jobs"}, {Route::generation, "/v1/images/generations"}, {Route::edit, "/v1/images/edits"}};
    for (const auto& [route, target] : routes) {
        for (const std::string alias : {"auto", "default", " Default ", "AUTO", ""}) {
            const std::string prompt = std::string(target) + " with the model '" + alias + "'";
            SCOPED_TRACE(prompt);
            const Json fields{{"prompt", prompt}, {"model", alias}, {"size", "256x256"}, {"steps", 1}};
            RawAnswer a;
            if (route == Route::edit) {
                MultipartForm form;
                form.file("image", reference, "reference.png", "image/png");
                for (const auto& [name, value] : fields.items())
                    form.field(name, value.is_string() ? value.get<std::string>() : value.dump());
                a = api.post_form(target, form);
            } else {
                a = api.post_json(target, fields);
            }
            const int taken = route == Route::job ? 202 : 200;
            EXPECT_EQ(a.status, taken) << a.body;
            if (a.status != taken) continue;
            EXPECT_EQ(a.json()["model"], ImageApiServer::MODEL);
            if (route == Route::job) {
                const Json job = api.wait_finished(a.json()["id"]);
                EXPECT_EQ(job["status"], "succeeded") << job.dump();
                EXPECT_EQ(job["model"], ImageApiServer::MODEL);
            }
            const std::vector<Json> sent = api.generations();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back()["prompt"], prompt);
            EXPECT_EQ(ImageApiServer::reference_images(sent.back()).size(), route == Route::edit ? 1u : 0u);
        }
    }
}

TEST(ImagesE2E, EditFormsThatAreRefused) {
    ImageApiServer api;
    const std::string good = png_of(64, 48);
    const std::string broken = good.substr(0, good.size() / 2);
    struct Case {
        const char* what;
        MultipartForm form;
        int status;
        std::string code, message, param;
    };
    auto files = [](std::initializer_list<std::string> uploads) {
        MultipartForm form;
        for (const std::string& upload : uploads) form.file("image[]", upload);
        return form;
    };
    std::vector<Case> cases;
    // First: the header of a 20000x10000 PNG, whose pixels would take 600 MB.
    cases.push_back({"huge header", files({test_support::png_header(20000, 10000)}).field("prompt", "p"), 400,
                     "invalid_image", "image[0] is not a readable image", "image[0]"});
    // Five files: refused before the text fields, so the missing prompt is not named.
    cases.push_back({"five files", files({good, good, good, good, good}), 400, "too_many_images",
                     "At most 4 images are supported", "image"});
    cases.push_back({"broken second file", files({good, broken, good}).field("prompt", "p"), 400, "invalid_image",
                     "image[1] is not a readable image", "image[1]"});
    cases.push_back({"SVG", files({SVG}).field("prompt", "p"), 400, "invalid_image",
                     "image[0] is not a readable image", "image[0]"});
    cases.push_back({"PDF", files({PDF}).field("prompt", "p"), 400, "invalid_image",
                     "image[0] is not a readable image", "image[0]"});
    cases.push_back({"text file", files({"name,colour\nfox,red\n"}).field("prompt", "p"), 400, "invalid_image",
                     "image[0] is not a readable image", "image[0]"});
    cases.push_back({"text under the name image", MultipartForm().field("image", "a picture").field("prompt", "p"),
                     400, "missing_image", "Upload at least one image in the 'image' (or 'image[]') field", "image"});
    cases.push_back({"bad n with a broken file", files({broken}).field("prompt", "p").field("n", "9"), 400,
                     "invalid_parameter", "", "n"});

    const long peak_before = peak_memory_kib(api.server().pid());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        RawAnswer a = api.post_form("/v1/images/edits", c.form);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        Json error = error_of(a);
        EXPECT_EQ(error["code"], c.code) << c.what;
        if (!c.message.empty()) EXPECT_EQ(error["message"], c.message) << c.what;
        EXPECT_EQ(error["param"], c.param) << c.what;
        EXPECT_EQ(error["type"], "invalid_request_error") << c.what;
        // The crafted header was refused without decoding its pixels.
        if (i == 0) EXPECT_LT(peak_memory_kib(api.server().pid()) - peak_before, 100 * 1024);
    }
    // A JSON body holds no files.
    RawAnswer json = api.post_json("/v1/images/edits", Json{{"prompt", "p"}});
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(error_of(json)["code"], "missing_image");
    // Nothing reached the engine.
    EXPECT_TRUE(api.generations().empty());
    EXPECT_FALSE(fs::exists(api.outputs()) && !fs::is_empty(api.outputs()));
}

// Each upload is taken in order, and its own refusal comes before every check of the submission
// (engine, model, edit support, count, size), whatever else is wrong with the request. The same
// requests with readable images get the submission's refusal instead.
TEST(ImagesE2E, ImageRefusalsComeBeforeTheChecksOfTheSubmission) {
    test_support::DataFolder empty;
    empty.write_settings();
    test_support::DataFolder with_engine;
    with_engine.install_engine();
    for (const char* model : {ImageApiServer::MODEL, "z-image-turbo-q8", "qwen-image-edit-2511-q4"})
        with_engine.install_model(model);
    with_engine.write_settings();
    test_support::ServerProcess bare(empty), equipped(with_engine);

    const std::string good = png_of(64, 48);
    const std::string text = "name,colour\nfox,red\n";
    const std::string over_limit = test_support::pad_png(good, 26214401);
    const std::string b64 = util::base64_encode(good);
    const std::string setup = "No engine is installed yet. Finish setup in the studio (/ui).";
    const std::string not_base64 = "images[0] is not valid base64";
    const std::string unreadable = "images.0 is not a readable image";
    enum class Route { job, edit };
    struct Case {
        const char* what;
        test_support::ServerProcess& server;
        Route route;
        Json fields;
        std::vector<std::string> images;  // a job's texts, or an edit's files
        int status;
        std::string code, message;  // message: unchecked when empty
        Json param;
    };
    const Case cases[] = {
        {"not base64", bare, Route::job, {}, {"!!!!"}, 400, "invalid_image", not_base64, "images.0"},
        {"URL-safe base64", bare, Route::job, {}, {"-_-_" + b64}, 400, "invalid_image", not_base64, "images.0"},
        {"a line break", bare, Route::job, {}, {b64.substr(0, 76) + "\n" + b64.substr(76)}, 400, "invalid_image",
         not_base64, "images.0"},
        {"data URL without a comma", bare, Route::job, {}, {"data:image/png;base64"}, 400, "invalid_image", not_base64,
         "images.0"},
        {"empty text", bare, Route::job, {}, {""}, 400, "invalid_image", unreadable, "images.0"},
        {"not an image", bare, Route::job, {}, {util::base64_encode(text)}, 400, "invalid_image", unreadable,
         "images.0"},
        {"26214401 bytes", bare, Route::job, {}, {util::base64_encode(over_limit)}, 413, "image_too_large",
         "images.0 is larger than 25 MB", "images.0"},
        {"20000x10000 pixels", bare, Route::job, {}, {util::base64_encode(test_support::png_header(20000, 10000))},
         400, "invalid_image", unreadable, "images.0"},
        {"bad second image", bare, Route::job, {}, {b64, "!!!!"}, 400, "invalid_image",
         "images[1] is not valid base64", "images.1"},
        {"readable image, no engine", bare, Route::job, {}, {b64}, 503, "setup_required", setup, nullptr},
        {"edit: not an image", bare, Route::edit, {}, {text}, 400, "invalid_image", "image[0] is not a readable image",
         "image[0]"},
        {"edit: bad second file", bare, Route::edit, {}, {good, text}, 400, "invalid_image",
         "image[1] is not a readable image", "image[1]"},
        {"edit: 26214401 bytes", bare, Route::edit, {}, {over_limit}, 413, "image_too_large",
         "image[0] is larger than 25 MB", "image[0]"},
        {"edit: readable image, no engine", bare, Route::edit, {}, {good}, 503, "setup_required", setup, nullptr},

        {"unknown model", equipped, Route::job, {{"model", "nope"}}, {"!!!!"}, 400, "invalid_image", not_base64,
         "images.0"},
        {"unknown model, readable image", equipped, Route::job, {{"model", "nope"}}, {b64}, 400, "model_not_found", "",
         "model"},
        {"bad size", equipped, Route::job, {{"size", "1x1"}}, {"!!!!"}, 400, "invalid_image", not_base64, "images.0"},
        {"bad size, readable image", equipped, Route::job, {{"size", "1x1"}}, {b64}, 400, "invalid_size", "", "size"},
        {"edit: text-only model", equipped, Route::edit, {{"model", "z-image-turbo-q8"}}, {text}, 400, "invalid_image",
         "image[0] is not a readable image", "image[0]"},
        {"edit: text-only model, readable image", equipped, Route::edit, {{"model", "z-image-turbo-q8"}}, {good}, 400,
         "edit_not_supported", "", "model"},
        {"more images than the model takes, the last bad", equipped, Route::job,
         {{"model", "qwen-image-edit-2511-q4"}}, {b64, b64, b64, "!!!!"}, 400, "invalid_image",
         "images[3] is not valid base64", "images.3"},
        {"more images than the model takes", equipped, Route::job, {{"model", "qwen-image-edit-2511-q4"}},
         {b64, b64, b64, b64}, 400, "too_many_images", "", "images"},
    };
    // The uploads of 26 MB are decoded by a sanitizer build on a machine that may be loaded: their
    // answers get more time than the usual deadline.
    auto post = [](test_support::ServerProcess& server, const std::string& target, const std::string& body,
                   const std::string& content_type) {
        RawClient client(server.port());
        client.send(test_support::request_text(
            "POST", target,
            {{"Content-Type", content_type}, {"Authorization", "Bearer " + std::string(test_support::DataFolder::KEY)}},
            body));
        return client.read_answer(120s);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json fields = c.fields;
        fields["prompt"] = "p";
        RawAnswer a;
        if (c.route == Route::job) {
            fields["images"] = c.images;
            a = post(c.server, "/v1/jobs", fields.dump(), "application/json");
        } else {
            MultipartForm form;
            for (const std::string& file : c.images) form.file("image[]", file);
            for (const auto& [name, value] : fields.items()) form.field(name, value.get<std::string>());
            a = post(c.server, "/v1/images/edits", form.body(), form.content_type());
        }
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(error_of(a)["code"], c.code);
        if (!c.message.empty()) EXPECT_EQ(error_of(a)["message"], c.message);
        EXPECT_EQ(error_of(a)["param"], c.param);
    }
}

// An interlaced PNG is decoded whole: 13000 x 13000 pixels of 16-bit RGBA (a file of 1.3 MB) would
// take 1.3 GB at once. It is refused from its header, in a form and in a job alike.
TEST(ImagesE2E, AnImageTooLargeToDecodeIsRefusedBeforeItTakesItsMemory) {
    ImageApiServer api;
    const std::string png = test_support::flat_png(13000, 13000, 16, 6, true);
    const std::string too_large =
        " is too large to decode: it would need 1696 MB of memory at once, more than the 512 MB allowed";
    const long peak_before = peak_memory_kib(api.server().pid());
    MultipartForm form;
    form.file("image", png, "huge.png", "image/png").field("prompt", "p");
    RawAnswer edit = api.post_form("/v1/images/edits", form);
    RawAnswer job = api.post_json("/v1/jobs", Json{{"prompt", "p"}, {"images", {util::base64_encode(png)}}});
    for (const auto& [answer, param] : {std::pair{&edit, "image[0]"}, std::pair{&job, "images.0"}}) {
        EXPECT_EQ(answer->status, 400) << answer->body;
        EXPECT_EQ(error_of(*answer)["code"], "invalid_image");
        EXPECT_EQ(error_of(*answer)["message"], param + too_large);
        EXPECT_EQ(error_of(*answer)["param"], param);
    }
    EXPECT_LT(peak_memory_kib(api.server().pid()) - peak_before, 100 * 1024);
    EXPECT_TRUE(api.generations().empty());
}

// Uploads are normalised on worker threads, at most two at a time across the server; the event
// loop answers everyone meanwhile. (The test build stands for a slow decode with a pause.)
TEST(ImagesE2E, UploadsAreNormalisedOffTheLoopTwoAtATime) {
    constexpr auto PAUSE = 2000ms;
    ImageApiServer api(Json::object(), Json::object(), {},
                       {"IMAGE_SERVER_TEST_NORMALIZE_PAUSE_MS=" + std::to_string(PAUSE.count())});
    MultipartForm form;
    form.file("image", png_of(64, 48)).field("prompt", "p").field("size", "256x256").field("steps", "1");
    const std::string edit = ImageApiServer::form_request("/v1/images/edits", form);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<RawAnswer>> edits;
    for (int i = 0; i < 3; ++i)
        edits.push_back(std::async(std::launch::async, [&] {
            RawClient client(api.port());
            client.send(edit);
            return client.read_answer(ImageApiServer::ANSWER_LIMIT);
        }));
    auto answered = [&] {
        for (auto& e : edits)
            if (e.wait_for(0s) != std::future_status::ready) return false;
        return true;
    };
    // Liveness probes all along, each answered within a second (a blocked loop keeps them waiting
    // for a whole pause).
    int probes = 0;
    while (!answered()) {
        try {
            RawClient probe(api.port());
            probe.send(test_support::request_text("GET", "/healthz"));
            EXPECT_EQ(probe.read_answer(1s).status, 200);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "liveness probe " << probes << ": " << e.what();
            break;
        }
        ++probes;
        edits.back().wait_for(20ms);
    }
    for (auto& e : edits) {
        RawAnswer a = e.get();
        EXPECT_EQ(a.status, 200) << a.body;
    }
    // The third upload waited for one of the first two to end.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * PAUSE);
    EXPECT_GT(probes, 0);
}

// An upload of exactly 26214400 bytes is taken; one more byte is refused with 413.
TEST(ImagesE2E, TheUploadLimitIsExactlyTwentyFiveMebibytes) {
    ImageApiServer api;
    const std::string limit_sized = test_support::pad_png(png_of(64, 32), 26214400);
    ASSERT_EQ(limit_sized.size(), 26214400u);
    std::string over = test_support::pad_png(png_of(64, 32), 26214401);

    MultipartForm too_large;
    too_large.file("image", over, "big.png", "image/png").field("prompt", "too large");
    RawAnswer refused = api.post_form("/v1/images/edits", too_large);
    EXPECT_EQ(refused.status, 413) << refused.body;
    EXPECT_EQ(error_of(refused)["code"], "image_too_large");
    EXPECT_EQ(error_of(refused)["message"], "image[0] is larger than 25 MB");
    EXPECT_EQ(error_of(refused)["param"], "image[0]");
    EXPECT_TRUE(api.generations().empty());

    MultipartForm at_limit;
    at_limit.file("image", limit_sized, "big.png", "image/png").field("prompt", "at the limit").field("size", "256x256");
    RawAnswer taken = api.post_form("/v1/images/edits", at_limit);
    ASSERT_EQ(taken.status, 200) << taken.body;
    std::vector<Json> sent = api.generations();
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> refs = ImageApiServer::reference_images(sent[0]);
    ASSERT_EQ(refs.size(), 1u);
    auto header = png_header_of(refs[0]);
    ASSERT_TRUE(header);
    EXPECT_EQ(std::pair(header->width, header->height), std::pair(64, 32));
    // The padding stays behind: the engine gets the image, not the upload.
    EXPECT_LT(refs[0].size(), 100000u);
}

// A client that goes away while its job runs or waits: the job is cancelled, the engine is told
// or never sees it, and the handler's 499 goes to no one.
TEST(ImagesE2E, AClientThatLeavesCancelsItsJob) {
    ImageApiServer api(Json{{"step_delay_ms", 300}, {"cancel_policy", "accept"}}, Json::object(), {"--verbose"});
    auto sent_prompt = [&](const std::string& prompt) {
        for (const Json& g : api.generations())
            if (g["prompt"] == prompt) return true;
        return false;
    };
    const Json slow{{"steps", 100}, {"size", "256x256"}};  // 30 s on the engine

    // Running: the engine ends the job cancelled when the server asks it to.
    {
        RawClient client(api.port());
        Json body = slow;
        body["prompt"] = "leaving while running";
        client.send(ImageApiServer::json_request("/v1/images/generations", body));
        ASSERT_TRUE(eventually([&] { return sent_prompt("leaving while running"); }, 60s));
        ASSERT_TRUE(api.health()["queue"]["busy"].get<bool>());
        client.close();
    }
    EXPECT_TRUE(eventually([&] { return !api.health()["queue"]["busy"].get<bool>(); }, 30s));
    // The engine ends the job at its next step, a moment after it has agreed to.
    std::vector<Json> ends;
    EXPECT_TRUE(eventually([&] { return !(ends = api.engine_job_ends()).empty(); }, 30s));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["prompt"], "leaving while running");
    EXPECT_EQ(ends[0]["status"], "cancelled");

    // Queued behind another job: taken out of the queue at once, never sent to the engine.
    RawAnswer blocker = api.post_json("/v1/jobs", Json{{"prompt", "blocker"}, {"steps", 100}, {"size", "256x256"}});
    ASSERT_EQ(blocker.status, 202) << blocker.body;
    const std::string blocker_id = blocker.json()["id"];
    api.wait_job(blocker_id, [](const Json& job) { return job["status"] == "running"; });
    {
        RawClient client(api.port());
        Json body = slow;
        body["prompt"] = "leaving while queued";
        client.send(ImageApiServer::json_request("/v1/images/generations", body));
        ASSERT_TRUE(eventually([&] { return api.health()["queue"]["length"] == 1; }, 30s));
        client.close();
    }
    EXPECT_TRUE(eventually([&] { return api.health()["queue"]["length"] == 0; }, 30s));
    EXPECT_EQ(api.send("GET", "/v1/jobs/" + blocker_id).json()["status"], "running");
    EXPECT_FALSE(sent_prompt("leaving while queued"));

    Json stats = api.health()["stats"];
    EXPECT_EQ(stats["completed"], 0);
    EXPECT_EQ(stats["failed"], 0);
    EXPECT_FALSE(fs::exists(api.outputs()) && !fs::is_empty(api.outputs()));
    api.send("POST", "/v1/jobs/" + blocker_id + "/cancel");
    EXPECT_EQ(api.server().stop(SIGINT), 0);
    // Both handlers ended with 499 once they noticed their client had gone.
    const std::string output = api.server().output();
    std::size_t lines = 0;
    for (std::size_t at = output.find("\"POST /v1/images/generations HTTP/1.1\" 499"); at != std::string::npos;
         at = output.find("\"POST /v1/images/generations HTTP/1.1\" 499", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << output;
}

// A job that ends without success answers the status of its error code, with the job's message.
TEST(ImagesE2E, FailedJobsAnswerTheStatusOfTheirCode) {
    struct Case {
        const char* what;
        Json scenario;
        Json settings;
        int status;
        std::string code;
        std::string message;  // the beginning of the message
    };
    const Case cases[] = {
        {"time-out", Json{{"step_delay_ms", 200}}, Json{{"generation_timeout_s", 1}}, 504, "timeout",
         "Generation took longer than 1s"},
        {"out of memory", Json{{"oom", "job"}, {"spare_jobs", 1}}, Json::object(), 503, "out_of_memory",
         std::string("generate_image returned no results") + engine::OOM_ADVICE},
        {"request the engine refuses", Json{{"reject_jobs", {{"status", 400}, {"body", R"({"error":"bad sampler"})"}}}, {"spare_jobs", 1}},
         Json::object(), 400, "invalid_request", R"(Engine rejected the request (400): {"error":"bad sampler"})"},
        {"other engine failure", Json{{"job_fails", {{"message", "sampler exploded"}}}, {"spare_jobs", 1}},
         Json::object(), 500, "generation_failed", "sampler exploded"},
    };
    for (const Case& c : cases) {
        ImageApiServer api(c.scenario, c.settings);
        RawAnswer a = api.post_json("/v1/images/generations",
                                    Json{{"prompt", c.what}, {"steps", 100}, {"size", "256x256"}});
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        Json error = error_of(a);
        EXPECT_EQ(error["code"], c.code) << c.what;
        EXPECT_EQ(error["message"].get<std::string>().rfind(c.message, 0), 0u) << c.what << ": " << error["message"];
        EXPECT_EQ(error["param"], nullptr) << c.what;
        EXPECT_EQ(api.health()["stats"]["failed"], 1) << c.what;
    }
}

// With room for one waiting job: the running one and one queued fill the server, and a third
// request of any kind is refused at once without a trace.
TEST(ImagesE2E, AFullQueueRefusesAtOnce) {
    ImageApiServer api(Json{{"step_delay_ms", 300}}, Json{{"max_queue", 1}});
    const Json slow{{"prompt", "slow"}, {"steps", 100}, {"size", "256x256"}};
    RawAnswer running = api.post_json("/v1/jobs", slow);
    ASSERT_EQ(running.status, 202);
    api.wait_job(running.json()["id"], [](const Json& job) { return job["status"] == "running"; });
    RawAnswer queued = api.post_json("/v1/jobs", slow);
    ASSERT_EQ(queued.status, 202);

    for (const char* target : {"/v1/images/generations", "/v1/jobs"}) {
        RawAnswer full = api.post_json(target, Json{{"prompt", "one too many"}});
        EXPECT_EQ(full.status, 429) << target;
        EXPECT_EQ(full.body,
                  R"({"error":{"message":"The queue is full (1 jobs). Try again later.","type":"rate_limit_error",)"
                  R"("code":"queue_full","param":null}})")
            << target;
    }
    MultipartForm edit;
    edit.file("image", png_of(64, 64)).field("prompt", "one too many");
    EXPECT_EQ(api.post_form("/v1/images/edits", edit).status, 429);
    EXPECT_EQ(api.health()["queue"]["length"], 1);
    for (const RawAnswer* job : {&queued, &running})
        EXPECT_EQ(api.send("POST", "/v1/jobs/" + job->json()["id"].get<std::string>() + "/cancel").status, 200);
}

// A request with more than one fault is refused for the one the submission checks first:
// engine, model, edit support, number of references, size, a full queue. Each row joins a fault
// to the one checked next (the server with an engine has a full queue besides), sent through the
// routes that take it: with references as an edit form and a job, without as a generation and a job.
TEST(ImagesE2E, ASubmissionIsRefusedForTheFaultCheckedFirst) {
    test_support::DataFolder empty;
    empty.write_settings();
    test_support::DataFolder with_engine;
    with_engine.install_engine("cpu", Json{{"step_delay_ms", 300}});
    for (const char* model : {ImageApiServer::MODEL, "z-image-turbo-q8", "qwen-image-edit-2511-q4"})
        with_engine.install_model(model);
    with_engine.write_settings(Json{{"max_queue", 1}});
    test_support::ServerProcess bare(empty), full(with_engine);

    // One job runs and one waits: no room for another.
    const Json slow{{"prompt", "slow"}, {"model", ImageApiServer::MODEL}, {"steps", 100}, {"size", "256x256"}};
    RawAnswer running = full.post_json("/v1/jobs", slow);
    ASSERT_EQ(running.status, 202) << running.body;
    const std::string running_id = running.json()["id"];
    ASSERT_TRUE(eventually([&] { return full.get("/v1/jobs/" + running_id).json()["status"] == "running"; }, 90s));
    RawAnswer queued = full.post_json("/v1/jobs", slow);
    ASSERT_EQ(queued.status, 202) << queued.body;
    const std::string queued_id = queued.json()["id"];
    ASSERT_EQ(full.post_json("/v1/jobs", Json{{"prompt", "one too many"}}).status, 429);

    const std::string good = png_of(64, 48);
    struct Case {
        const char* what;
        test_support::ServerProcess& server;
        Json fields;
        int references;
        int status;
        std::string code;
        Json param;
    };
    const Case cases[] = {
        {"no engine, unknown model", bare, {{"model", "nope"}}, 0, 503, "setup_required", nullptr},
        {"no engine, unknown model, a reference", bare, {{"model", "nope"}}, 1, 503, "setup_required", nullptr},
        {"unknown model, size 1x1", full, {{"model", "nope"}, {"size", "1x1"}}, 1, 400, "model_not_found", "model"},
        // The text-only model takes no reference at all: one is also too many for it.
        {"text-only model with a reference, size 1x1", full, {{"model", "z-image-turbo-q8"}, {"size", "1x1"}}, 1,
         400, "edit_not_supported", "model"},
        {"four references for a model of three, size 1x1", full,
         {{"model", "qwen-image-edit-2511-q4"}, {"size", "1x1"}}, 4, 400, "too_many_images", "images"},
        {"size 1x1, queue full", full, {{"model", ImageApiServer::MODEL}, {"size", "1x1"}}, 0, 400, "invalid_size",
         "size"},
        {"size 1x1 with a reference, queue full", full, {{"model", ImageApiServer::MODEL}, {"size", "1x1"}}, 1, 400,
         "invalid_size", "size"},
    };
    auto post = [](test_support::ServerProcess& server, const std::string& target, const std::string& body,
                   const std::string& content_type) {
        return server.request("POST", target, body, {{"Content-Type", content_type}});
    };
    for (const Case& c : cases) {
        Json fields = c.fields;
        fields["prompt"] = "p";
        Json job = fields;
        std::vector<std::pair<std::string, RawAnswer>> answers;
        if (c.references == 0) {
            answers.emplace_back("/v1/images/generations",
                                 post(c.server, "/v1/images/generations", fields.dump(), "application/json"));
        } else {
            job["images"] = std::vector<std::string>(c.references, util::base64_encode(good));
            MultipartForm form;
            for (int i = 0; i < c.references; ++i) form.file("image[]", good);
            for (const auto& [name, value] : fields.items()) form.field(name, value.get<std::string>());
            answers.emplace_back("/v1/images/edits", post(c.server, "/v1/images/edits", form.body(), form.content_type()));
        }
        answers.emplace_back("/v1/jobs", post(c.server, "/v1/jobs", job.dump(), "application/json"));
        for (const auto& [target, a] : answers) {
            SCOPED_TRACE(std::string(c.what) + " through " + target);
            EXPECT_EQ(a.status, c.status) << a.body;
            EXPECT_EQ(error_of(a)["code"], c.code) << a.body;
            EXPECT_EQ(error_of(a)["param"], c.param) << a.body;
        }
    }
    // None of them was queued.
    EXPECT_EQ(full.get("/v1/health").json()["queue"]["length"], 1);
    for (const std::string& id : {queued_id, running_id})
        EXPECT_EQ(full.request("POST", "/v1/jobs/" + id + "/cancel").status, 200);
}
