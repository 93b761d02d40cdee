// What the engine program prints and answers: output lines, progress, the ring of recent lines,
// failure wording, the engine log, and the readers of its answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <optional>
#include <thread>
#include <utility>

#include "image_server/util/codec.hpp"
#include "test_engine.hpp"
#include "engine_harness.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace image_server::engine;
using namespace test_support;

// Each CR and each LF ends a line, so "\r\n" yields an empty line; text after the last break stays
// pending and is joined to the next feed.
TEST(EngineOutputLines, SplitsAtEveryCarriageReturnAndLineFeed) {
    LineSplitter s;
    EXPECT_EQ(s.feed("word\r\nnext"), (std::vector<std::string>{"word", ""}));
    EXPECT_EQ(s.pending(), "next");
    // A bar redrawn with CR gives one line per redraw, and the last redraw stays pending until a
    // break arrives.
    EXPECT_EQ(s.feed(" half\r|==>| 1/4 - 2s\r|===>| 2/4 - 2s"),
              (std::vector<std::string>{"next half", "|==>| 1/4 - 2s"}));
    EXPECT_EQ(s.feed("\n"), (std::vector<std::string>{"|===>| 2/4 - 2s"}));
    EXPECT_EQ(s.pending(), "");
    EXPECT_TRUE(s.feed("no break yet").empty());
}

// Progress bars set the (step, total) pair and stay out of the ring of recent lines. Other lines
// go into the ring with trailing space trimmed, and blank ones are dropped.
TEST(EngineOutputLines, RingProgressAndLogKeepTheirOwnLines) {
    auto output = std::make_shared<EngineOutput>(engine_logger(test_support::engine_logs_dir()));
    auto g = output->begin_process();
    // The escape sequence after the bar does not stop it from matching.
    output->take_line(g, "  |=====>    | 3/20 - 1.25s/it\x1b[K");
    EXPECT_EQ(output->progress(), (Progress{3, 20}));
    output->take_line(g, "|==========| 20/20 - 0.50s/it");
    EXPECT_EQ(output->progress(), (Progress{20, 20}));
    // Blank once trimmed, so it never reaches the ring.
    output->take_line(g, "   \t ");
    output->take_line(g, "  model loaded   ");
    // Each invalid byte becomes the Unicode replacement character in the ring.
    output->take_line(g, std::string("bad \xFF\xFE bytes"));
    // A percentage alone is not a progress bar, so it lands in the ring.
    output->take_line(g, "100% done");
    // A progress bar beyond what the pair can hold is still a progress line.
    output->take_line(g, "| 99999999999999999999/2 - x");
    // The bar that overflows the pair leaves the last pair, 20/20, in place.
    EXPECT_EQ(output->progress(), (Progress{20, 20}));
    EXPECT_EQ(output->tail(), (std::vector<std::string>{"  model loaded", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                                        "100% done"}));
    output->reset_progress();
    EXPECT_FALSE(output->progress().has_value());

    for (int i = 1; i <= 81; ++i) output->take_line(g, "line " + std::to_string(i));
    auto tail = output->tail();
    ASSERT_EQ(tail.size(), TAIL_LINES);
    EXPECT_EQ(tail.front(), "line 2");
    EXPECT_EQ(tail.back(), "line 81");

    // The next process starts with an empty ring; the old reader's late lines stay out of it.
    auto next = output->begin_process();
    EXPECT_TRUE(output->tail().empty());
    // Lines fed under the old generation g reach neither the ring nor the progress pair.
    output->take_line(g, "late line of the old process");
    output->take_line(g, "| 5/9 - late bar");
    output->take_line(next, "first line of the new one");
    EXPECT_EQ(output->tail(), (std::vector<std::string>{"first line of the new one"}));
    EXPECT_FALSE(output->progress().has_value());
}

// The writer sends 3000-byte pieces, so the lines, and the 10000-byte line above all, are split
// across reads; pump_output reads until end of file.
TEST(EngineOutputLines, TheReaderDrainsAPipeAndDropsAnUnfinishedLastPiece) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string bytes;
    std::string long_line(10000, 'x');  // longer than one read
    bytes += "first\r\n" + long_line + "\n|=>| 1/2 - a\r|==>| 2/2 - a\nunfinished";
    std::thread writer([fd = fds[1], bytes] {
        for (size_t at = 0; at < bytes.size(); at += 3000) {
            auto n = ::write(fd, bytes.data() + at, std::min<size_t>(3000, bytes.size() - at));
            (void)n;
        }
        ::close(fd);
    });
    auto output = std::make_shared<EngineOutput>(engine_logger(test_support::engine_logs_dir()));
    auto g = output->begin_process();
    pump_output(output, g, platform::UniqueFd(fds[0]));
    writer.join();
    // Both bars set progress and stay out of the ring; "unfinished" had no break when the pipe
    // closed, so it is dropped.
    EXPECT_EQ(output->tail(), (std::vector<std::string>{"first", long_line}));
    EXPECT_EQ(output->progress(), (Progress{2, 2}));
    // The reader for g has finished, so a wait of zero seconds succeeds.
    EXPECT_TRUE(output->wait_reader(g, Seconds(0)));
}

// A live engine prints its error and then answers "failed" at once: the failure is worded only
// after the reader has passed on every line that was written before.
TEST(EngineOutputLines, CatchUpPassesOnEveryLineWrittenBeforeIt) {
    // A real reader thread pumps the pipe; after each of 500 writes, the written line must be the
    // ring's newest once catch_up returns.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd write_end(fds[1]);
    auto output = std::make_shared<EngineOutput>(engine_logger(test_support::engine_logs_dir()));
    auto g = output->begin_process();
    output->reader_started(g, fds[0]);
    std::thread reader([output, g, fd = fds[0]] { pump_output(output, g, platform::UniqueFd(fd)); });
    int missed = 0;
    for (int i = 0; i < 500; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_TRUE(output->catch_up(g, Seconds(10)));
        auto tail = output->tail();
        // Counted rather than asserted, so a failing run reports how many of the 500 lines were
        // late.
        if (tail.empty() || tail.back() != "line " + std::to_string(i)) ++missed;
    }
    EXPECT_EQ(missed, 0);
    // Closing the write end gives the reader end of file, so join returns.
    write_end.reset();
    reader.join();
    // A finished reader has nothing left to catch up with.
    EXPECT_TRUE(output->catch_up(g, Seconds(0)));
}

// match_progress gives the digits back as strings, so leading zeros and numbers beyond any integer
// type stay as written.
TEST(EngineOutputLines, ProgressBarsAreFoundAnywhereInALine) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::string>> digits;
    };
    // The table's rule: a '|' somewhere before, optional spaces or tabs, digits, a slash with no
    // space around it, digits, optional spaces or tabs, then '-'.
    const std::vector<Case> cases = {
        {"|3/20-", std::pair{"3", "20"}},
        {"  |=====>    | 3/20 - 1.25s/it", std::pair{"3", "20"}},
        {"|\t 686/686 \t- 3.24GB/s", std::pair{"686", "686"}},
        {"x|007/0100-x", std::pair{"007", "0100"}},
        // The first bar that is followed by a progress pair counts.
        {"|abc| 4/5 - then | 6/7 -", std::pair{"4", "5"}},
        {"|| 1/2 -", std::pair{"1", "2"}},
        {"| 99999999999999999999/2 -", std::pair{"99999999999999999999", "2"}},
        // No white space around the slash, digits on both sides, a hyphen after the total.
        {"| 3 /20 -", std::nullopt},
        {"| 3/ 20 -", std::nullopt},
        {"| /20 -", std::nullopt},
        {"| 3/ -", std::nullopt},
        {"| 3/20 s -", std::nullopt},
        {"| 3/20", std::nullopt},
        {"| 3/20 ", std::nullopt},
        {"3/20 -", std::nullopt},
        {"| -3/20 -", std::nullopt},
        {"| \xef\xbc\x93/20 -", std::nullopt},  // a full-width digit is no digit
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto found = match_progress(c.line);
        ASSERT_EQ(found.has_value(), c.digits.has_value());
        if (found) {
            EXPECT_EQ(found->step, c.digits->first);
            EXPECT_EQ(found->total, c.digits->second);
        }
    }
}

// The phrases "out of memory", "outofdevicememory", "failed to allocate" and "cudamalloc failed"
// count anywhere in a line, in any letter case; a doubled space or a shorter phrase misses.
TEST(EngineOutputLines, OutOfMemoryPhrasesInAnyLetterCase) {
    for (const char* line : {"cudaMalloc failed: out of memory", "vk: OUTOFDEVICEMEMORY while allocating",
                             "ggml_gallocr: Failed To Allocate buffer", "CUDAMALLOC FAILED", "xout of memoryx"})
        EXPECT_TRUE(shows_out_of_memory(line)) << line;
    for (const char* line : {"out of  memory", "OutOfDevice Memory", "failed to alloc", "cudaMalloc ok",
                             "memory out of reach", ""})
        EXPECT_FALSE(shows_out_of_memory(line)) << line;
}

// With no lines the bare message is left. Otherwise the newest line holding "error" in any case is
// appended, even inside a word as in "terrors". An out-of-memory line anywhere wins over newer
// error lines and brings the advice instead.
TEST(EngineFailureWording, OutOfMemoryAdviceTheNewestErrorLineOrNothing) {
    struct Case {
        std::vector<std::string> lines;
        std::string code;
        std::string message;
    };
    std::vector<Case> cases = {
        {{}, "engine_crashed", "The engine stopped unexpectedly"},
        {{"[INFO ] loading", "[ERROR] failed to load model"}, "engine_crashed",
         "The engine stopped unexpectedly: [ERROR] failed to load model"},
        {{"Error: first", "Error: model file truncated", "done"}, "engine_crashed",
         "The engine stopped unexpectedly: Error: model file truncated"},
        {{"no errors in sight", "ggml: terrors of the deep"}, "engine_crashed",
         "The engine stopped unexpectedly: ggml: terrors of the deep"},
        {{"vk: OUTOFDEVICEMEMORY while allocating", "[ERROR] something else"}, "out_of_memory",
         "The engine stopped unexpectedly" + OOM_ADVICE_TEXT},
        {{"cudaMalloc failed: out of memory"}, "out_of_memory", "The engine stopped unexpectedly" + OOM_ADVICE_TEXT},
        {{"ggml_gallocr: FAILED TO ALLOCATE buffer"}, "out_of_memory",
         "The engine stopped unexpectedly" + OOM_ADVICE_TEXT},
    };
    for (const auto& c : cases) {
        EngineOutput output(engine_logger(engine_logs_dir()));
        auto g = output.begin_process();
        for (const auto& line : c.lines) output.take_line(g, line);
        // failure_code keeps the code it is given unless an out-of-memory line was seen.
        EXPECT_EQ(failure_code(output.recent(), "engine_crashed"), c.code);
        EXPECT_EQ(failure_message(output.recent(), "The engine stopped unexpectedly"), c.message);
    }
}

TEST(EngineFailureWording, TheNewestErrorLineOutlivesTheRingButNotItsProcess) {
    // A program refusing an argument prints the cause, then pages of usage text.
    EngineOutput output(engine_logger(engine_logs_dir()));
    auto g = output.begin_process();
    output.take_line(g, "[ERROR] older error");
    output.take_line(g, "[ERROR] sd-server - unknown argument: --bogus");
    // The 240 usage lines push both error lines out of the ring, yet the newest of them still
    // words the message.
    for (size_t i = 0; i < 3 * TAIL_LINES; ++i) output.take_line(g, "  --option " + std::to_string(i));
    RecentOutput recent = output.recent();
    EXPECT_EQ(recent.tail.size(), TAIL_LINES);
    EXPECT_EQ(failure_message(recent, "The engine exited while loading the model"),
              "The engine exited while loading the model: [ERROR] sd-server - unknown argument: --bogus");
    // A late error line of the old process stays out of the new one's wording.
    auto next = output.begin_process();
    // Fed under the old generation g, this error line is ignored; the new process's lines hold no
    // error, so the bare message is left.
    output.take_line(g, "[ERROR] late line of the old process");
    output.take_line(next, "loading");
    EXPECT_EQ(failure_message(output.recent(), "The engine stopped unexpectedly"),
              "The engine stopped unexpectedly");
}

// The marker carries the temp dir's name, so it is unique to this run in the shared engine log;
// its "%s {}" checks that the line is written verbatim, not used as a format.
TEST(EngineLog, OutputLinesAndStartMarkersGoToEngineLogOnly) {
    EngineHarness h;
    h.add_model(klein());
    LogCapture logs;
    const std::string marker = "marker " + h.dir.path().filename().string();
    auto engine = h.engine("cpu", {{"load_lines", Json::array({marker + " 100% of %s {} loaded"})}});
    fs::path file = test_support::engine_log_file();
    std::string text;
    h.run([&]() -> async::Task<void> {
        co_await engine->start(klein());
        co_await engine->stop();
        // The reader of the stopped process may still be passing on its lines.
        co_await until([&] {
            text = test_support::read_file(file);
            return text.find(marker) != std::string::npos;
        });
    }());
    // A second engine object writes to the same file.
    auto second = h.engine("cpu", Json::object());
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    // If no newline comes before the marker, rfind gives npos and npos + 1 wraps to 0, the start
    // of the file.
    std::string line = text.substr(text.rfind('\n', at) + 1);
    line = line.substr(0, line.find('\n'));
    // "YYYY-MM-DD HH:MM:SS,mmm " and the line as the engine printed it.
    const std::string stamp = "0000-00-00 00:00:00,000 ";
    ASSERT_GT(line.size(), stamp.size()) << line;
    // Each '0' in the template stands for a digit; every other character must match exactly.
    for (size_t i = 0; i < stamp.size(); ++i) {
        bool fits = stamp[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == stamp[i];
        ASSERT_TRUE(fits) << line;
    }
    EXPECT_EQ(line.substr(stamp.size()), marker + " 100% of %s {} loaded");
    // The start marker for this engine must come before the marker line.
    EXPECT_NE(text.rfind("==== starting cpu with flux2-klein-4b-q4", at), std::string::npos);
    // Progress bars stay out of the log, and nothing of the engine's output reaches the root.
    EXPECT_EQ(text.find("1.25s/it"), std::string::npos);
    EXPECT_FALSE(logs.contains(marker));
    EXPECT_EQ(engine_logger(h.dir.path())->level(), spdlog::level::info);
    EXPECT_EQ(test_support::engine_log_file(), file);
}

// The limit is 5000000 bytes, and a record that would reach it rotates the files first; starting
// at 4999990 bytes, even the first short record moves the old file to engine.log.1.
TEST(EngineLog, RotatesBeforeARecordThatWouldReachTheLimitAndKeepsTwoBackups) {
    TempDir dir;
    fs::path logs = dir / "logs";
    fs::create_directories(logs);
    test_support::write_file(logs / "engine.log", std::string(4999990, 'a'));
    spdlog::logger logger("rotation", engine_log_sink(logs));
    logger.info("{}", "first record");
    EXPECT_EQ(fs::file_size(logs / "engine.log.1"), 4999990u);
    std::string fresh = test_support::read_file(logs / "engine.log");
    EXPECT_NE(fresh.find(" first record\n"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.find('a'), std::string::npos);

    // Trace: the first big record joins "first record" in engine.log. The second would pass the
    // limit, so .1 (the a's) becomes .2 and engine.log becomes .1. The third shifts again,
    // dropping the a's, so .2 holds no 'a' and no .3 exists.
    const std::string big(2600000, 'b');
    logger.info("{}", big);  // fits: 2.6 MB
    logger.info("{}", big);  // would pass 5000000: shifts the files first
    logger.info("{}", big);
    EXPECT_TRUE(fs::exists(logs / "engine.log.2"));
    EXPECT_FALSE(fs::exists(logs / "engine.log.3"));
    EXPECT_EQ(test_support::read_file(logs / "engine.log.2").find('a'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Answers of the engine program

TEST(EngineAnswers, JobIdsMustBePlainText) {
    // Accepted: a string id of plain characters, or a non-negative integer, given back as its
    // decimal text.
    EXPECT_EQ(parse_job_id(R"({"id":"job_6b23128a-00000000","status":"queued"})"),
              "job_6b23128a-00000000");
    EXPECT_EQ(parse_job_id(R"({"id":42})"), "42");
    // Refused: a slash, space, '?' or '%', an empty or null id, a missing id, a negative or
    // fractional number, and a body that is not an object, not JSON, or empty.
    for (const char* body : {R"({"id":"../../capabilities"})", R"({"id":"a/b"})", R"({"id":"a b"})",
                             R"({"id":"x?y"})", R"({"id":"%2e%2e"})", R"({"id":""})", R"({"id":null})",
                             R"({"status":"queued"})", R"({"id":-1})", R"({"id":1.5})", R"(["job_1"])",
                             "not json", ""})
        EXPECT_THROW(parse_job_id(body), MalformedAnswer) << body;
}

// Entries without an index, or with a null one, sort as index 0; the expected order is what a
// stable sort then gives, with "first without index" ahead of "zero" and the null-indexed entry
// after it.
TEST(EngineAnswers, ImagesAreSortedByIndexAndDecoded) {
    auto b64 = [](const std::string& s) { return util::base64_encode(s); };
    Json record = {{"status", "completed"},
                   {"result",
                    {{"images",
                      {{{"index", 2}, {"b64_json", b64("two")}},
                       {{"b64_json", b64("first without index")}},
                       {{"index", 1}, {"b64_json", b64("one")}},
                       {{"index", 0}, {"b64_json", b64("zero")}},
                       {{"index", nullptr}, {"b64_json", "c2Vjb25k\nIHdpdGhvdXQ=\r\n"}}}}}}};
    EXPECT_EQ(job_images(record),
              (std::vector<std::string>{"first without index", "zero", "second without", "one", "two"}));

    // A null or empty result, no images list, or no result at all each give EngineError
    // "generation_failed" rather than MalformedAnswer.
    for (const Json& empty : {Json{{"result", nullptr}}, Json{{"result", {{"images", Json::array()}}}},
                              Json{{"result", Json::object()}}, Json::object()}) {
        try {
            job_images(empty);
            ADD_FAILURE() << empty.dump();
        } catch (const EngineError& e) {
            EXPECT_STREQ(e.what(), "The engine returned no images");
            EXPECT_EQ(e.code(), "generation_failed");
        }
    }
    // An entry without b64_json, a result that is not an object, and a string index are malformed
    // answers.
    EXPECT_THROW(job_images({{"result", {{"images", {{{"index", 0}}}}}}}), MalformedAnswer);
    EXPECT_THROW(job_images({{"result", "done"}}), MalformedAnswer);
    EXPECT_THROW(job_images({{"result", {{"images", {{{"index", "0"}, {"b64_json", ""}}}}}}}),
                 MalformedAnswer);
    // Wrong padding is not taken for an engine failure.
    EXPECT_THROW(job_images({{"result", {{"images", {{{"b64_json", "abc"}}}}}}}), InvalidArgument);
}

// An empty or null error message, or none at all, falls back to "Generation failed"; an error
// given as a plain string is malformed.
TEST(EngineAnswers, FailedJobMessage) {
    EXPECT_EQ(job_error_message({{"error", {{"message", "out of luck"}}}}), "out of luck");
    EXPECT_EQ(job_error_message({{"error", {{"message", ""}}}}), "Generation failed");
    EXPECT_EQ(job_error_message({{"error", nullptr}}), "Generation failed");
    EXPECT_EQ(job_error_message(Json::object()), "Generation failed");
    EXPECT_THROW(job_error_message({{"error", "boom"}}), MalformedAnswer);
}
