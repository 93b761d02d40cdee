/*
 * Tests the placeholder engine and the generation request record. NoEngine reports a fixed stopped
 * description. It refuses both start and generate with a setup_required EngineError, and it can be
 * stopped repeatedly without effect. GenerationRequest is checked for its defaults, for copies
 * that own their own lists, and for its repr text. Output format names are checked to parse back
 * to the same value. engine_failure turns a thrown EngineError into an optional, so a test can
 * inspect the code and message after the call returns.
 */
#include <gtest/gtest.h>

#include "async_helpers.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/engine/base.hpp"
#include "image_server/store/catalog.hpp"

using namespace image_server;
using namespace image_server::engine;
using test_support::run_async;

namespace {
// The lookup result is dereferenced without a check, so this named entry must exist in PROFILES.
// Any profile works, since NoEngine refuses every start.
ModelProfile some_profile() { return *PROFILES.find("flux2-klein-4b-q4"); }

template <class Fn>
std::optional<EngineError> engine_failure(Fn&& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        return e;
    }
    return std::nullopt;
}
}  // namespace

TEST(NoEngine, DescribesItselfAsThePlaceholder) {
    NoEngine engine;
    EXPECT_EQ(engine.describe().dump(),
              R"({"state":"stopped","model":null,"last_error":null,"backend":null,"device":null,"installed":false})");
}

TEST(NoEngine, RefusesToStartOrGenerateAndStopsAnyNumberOfTimes) {
    NoEngine engine;
    // start returns a task, so run_async must drive it to completion for the throw to reach
    // engine_failure.
    auto start = engine_failure([&] { run_async(engine.start(some_profile())); });
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code(), "setup_required");
    EXPECT_STREQ(start->what(), "No engine is installed yet. Finish setup in the studio (/ui).");

    auto generate = engine_failure([&] {
        // generate takes the cancel event by reference, so it is wrapped in a coroutine that keeps
        // the event alive across the co_await.
        run_async([&]() -> async::Task<void> {
            async::Event cancel;
            GenerationRequest request{.prompt = "a cat", .width = 512, .height = 512, .steps = 4,
                                      .cfg_scale = 1.0, .seed = 1};
            co_await engine.generate(request, cancel);
        }());
    });
    ASSERT_TRUE(generate);
    EXPECT_EQ(generate->code(), "setup_required");
    // A refused generate must leave the engine stopped rather than in an error state.
    EXPECT_EQ(engine.state(), EngineState::stopped);

    // Stopping twice shows stop does nothing harmful on an engine that never started.
    run_async(engine.stop());
    run_async(engine.stop());
    EXPECT_EQ(engine.state(), EngineState::stopped);
    EXPECT_FALSE(engine.profile());
}

TEST(NoEngine, BelongsToNoBuildAndNeverFallsBack) {
    NoEngine placeholder;
    // Calls go through the Engine base reference, so the virtual overrides are what get checked.
    const Engine& engine = placeholder;
    EXPECT_EQ(engine.backend(), std::nullopt);
    EXPECT_EQ(engine.cpu_fallback_reason(), std::nullopt);
}

TEST(GenerationRequest, DefaultsAndWideSeeds) {
    // 4294967295 is 2^32 - 1; held as long long it must survive the copy and the repr unchanged.
    GenerationRequest a{.prompt = "x", .width = 256, .height = 256, .steps = 1, .cfg_scale = 1.0,
                        .seed = 4294967295LL};
    GenerationRequest b = a;
    // Only b gets a reference image; the next check shows the copy owns its own vector.
    b.reference_images.push_back("png bytes");
    EXPECT_TRUE(a.reference_images.empty());  // lists are never shared between records
    EXPECT_EQ(a.seed, 4294967295LL);
    EXPECT_EQ(a.n, 1);
    EXPECT_EQ(a.output_format, OutputFormat::png);
    EXPECT_EQ(a.output_compression, 100);
    EXPECT_FALSE(a.sampler);
    // A single extra reference image is enough to make the two records unequal.
    EXPECT_NE(a, b);
    EXPECT_NE(a.repr().find("seed=4294967295"), std::string::npos);
    // repr prints each reference image as a byte count instead of its content: "png bytes" is 9
    // characters, giving "<9 bytes>".
    EXPECT_NE(b.repr().find("<9 bytes>"), std::string::npos);
}

TEST(OutputFormatText, RoundTrips) {
    for (auto f : {OutputFormat::png, OutputFormat::jpeg, OutputFormat::webp})
        EXPECT_EQ(parse_output_format(to_string(f)), f);
    // Parsing is case-sensitive and accepts only the three known names.
    EXPECT_FALSE(parse_output_format("PNG"));
    EXPECT_FALSE(parse_output_format("gif"));
}
