/*
 * Tests the logging layer: the record layouts of the server, engine, console and bare formats, the
 * rotating file sink's size limit, backups, file mode and failed renames, and module loggers
 * fetched by name from a shared registry. `file_logger` builds a standalone spdlog logger over one
 * `RotatingFileSink`, so its records reach only a file in a `TempDir`. Named module loggers are
 * checked through `LogCapture` instead. `shape` turns each digit into 9, so timestamps and numbers
 * are compared by layout alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <future>
#include <thread>

#include "image_server/core/log.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using test_support::LogCapture;
using test_support::read_file;
using test_support::shape;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// A logger of its own that writes only to `sink`.
std::shared_ptr<spdlog::logger> file_logger(const std::shared_ptr<log::RotatingFileSink>& sink,
                                            log::Format format, const std::string& name) {
    // The formatter belongs to the sink, not the logger. Every logger sharing this sink writes in
    // the format set last. In RecordLayouts, all three `server` loggers pass the same format.
    sink->set_formatter(log::make_formatter(format));
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    // Debug level lets the debug record in RecordLayouts reach the file. A level left unset could
    // drop it before the sink sees it.
    logger->set_level(spdlog::level::debug);
    return logger;
}

}  // namespace

TEST(LogFormat, RecordLayouts) {
    TempDir dir;
    auto server = std::make_shared<log::RotatingFileSink>(dir / "server.log", 0, 3);
    auto engine = std::make_shared<log::RotatingFileSink>(dir / "engine.log", 0, 2);
    // After `shape`, 3 and 32 read as 9 and 99, so the expectation checks only their positions.
    file_logger(server, log::Format::server, "image_server.jobs")->warn("queue {} of {}", 3, 32);
    file_logger(server, log::Format::server, "image_server")->debug("debug line");
    file_logger(server, log::Format::server, "image_server")->critical("bad");
    // The text goes in as an argument, so its `%` is never read as a format or pattern directive.
    file_logger(engine, log::Format::engine, "image_server.engine.output")->info("{}", "100% done %s");

    // Level names are padded to seven characters and then followed by a space. CRITICAL is eight
    // letters long, so it simply gets its one space. The logger name and a colon come before the
    // message.
    EXPECT_EQ(shape(read_file(dir / "server.log")),
              "9999-99-99 99:99:99,999 WARNING image_server.jobs: queue 9 of 99\n"
              "9999-99-99 99:99:99,999 DEBUG   image_server: debug line\n"
              "9999-99-99 99:99:99,999 CRITICAL image_server: bad\n");
    // The engine layout drops the level and the logger name, leaving only the timestamp and the
    // message.
    EXPECT_EQ(shape(read_file(dir / "engine.log")), "9999-99-99 99:99:99,999 999% done %s\n");
}

TEST(LogFormat, ConsoleLayoutHasTimeLevelAndMessageOnly) {
    auto formatter = log::make_formatter(log::Format::console);
    // A hand-built `log_msg` tests the formatter on its own, without any logger or sink.
    spdlog::details::log_msg msg("image_server.jobs", spdlog::level::info, "started");
    spdlog::memory_buf_t buf;
    formatter->format(msg, buf);
    std::string line(buf.data(), buf.size());
    // The console layout has a time of day but no date and no logger name.
    EXPECT_EQ(shape(line), "99:99:99 INFO    started\n");
}

TEST(RotatingFileSink, RotatesBeforeARecordThatWouldReachTheLimitAndKeepsBackups) {
    TempDir dir;
    const fs::path path = dir / "server.log";
    // Each record is "<message>\n": 10 bytes with the bare format.
    auto sink = std::make_shared<log::RotatingFileSink>(path, 30, 3);
    auto logger = file_logger(sink, log::Format::bare, "t");
    logger->info("record-01");
    logger->info("record-02");
    // 20 bytes written; the third record would make 30, which reaches the limit: rotate first.
    logger->info("record-03");
    // Rotation happens before record-03 is written, so the live file holds that record alone.
    EXPECT_EQ(read_file(path), "record-03\n");
    EXPECT_EQ(read_file(dir / "server.log.1"), "record-01\nrecord-02\n");

    // Each pair fills 20 bytes, so records 5, 7 and 9 each trigger a rotation. Record-01 and
    // record-02 are shifted past .3 on the last rotation and are dropped.
    for (int i = 4; i <= 9; ++i) logger->info("record-0{}", i);
    // Backups shift up to .3; the oldest content is gone.
    EXPECT_EQ(read_file(path), "record-09\n");
    EXPECT_EQ(read_file(dir / "server.log.1"), "record-07\nrecord-08\n");
    EXPECT_EQ(read_file(dir / "server.log.2"), "record-05\nrecord-06\n");
    EXPECT_EQ(read_file(dir / "server.log.3"), "record-03\nrecord-04\n");
    EXPECT_FALSE(fs::exists(dir / "server.log.4"));
}

TEST(RotatingFileSink, AppendsToAnExistingFileAndCountsItsSize) {
    TempDir dir;
    const fs::path path = dir / "engine.log";
    test_support::write_file(path, std::string(25, 'x'));
    auto sink = std::make_shared<log::RotatingFileSink>(path, 30, 2);
    auto logger = file_logger(sink, log::Format::bare, "t");
    logger->info("1234");  // 25 + 5 = 30: rotates first
    EXPECT_EQ(read_file(path), "1234\n");
    // The file's earlier content moves to the backup untouched. The 25 bytes it already held
    // counted toward the limit.
    EXPECT_EQ(read_file(dir / "engine.log.1"), std::string(25, 'x'));
}

TEST(RotatingFileSink, FilesAreReadableByTheOwnerOnly) {
    TempDir dir;
    auto sink = std::make_shared<log::RotatingFileSink>(dir / "server.log", 0, 3);
    struct stat st {};
    // The file exists right after construction, before any record is written.
    ASSERT_EQ(::stat((dir / "server.log").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: read and write for the owner, nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ModuleLoggers, ShareTheRootAndFollowItsLevel) {
    LogCapture capture;  // root level DEBUG while it lives
    auto a = log::get("image_server.test_a");
    // The same name gives back the same shared logger object.
    EXPECT_EQ(a, log::get("image_server.test_a"));
    a->debug("seen {}", 1);
    // Raising the root to info drops debug records from every logger that follows the root.
    log::set_root_level(spdlog::level::info);
    a->debug("not seen");
    // Braces inside an argument are not formatted a second time.
    a->warn("{}", "outside {} text");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "seen 1");
    EXPECT_EQ(records[0].logger, "image_server.test_a");
    EXPECT_EQ(records[1].message, "outside {} text");
    EXPECT_STREQ(log::level_name(records[1].level), "WARNING");
}

TEST(ModuleLoggers, ALoggerWithALevelOfItsOwnKeepsItWhateverTheRoot) {
    LogCapture capture;
    auto chatty = log::get("image_server.test_chatty");
    // The own level is set first, so the later change of the root leaves this logger at warn.
    log::set_own_level("image_server.test_chatty", spdlog::level::warn);
    log::set_root_level(spdlog::level::debug);
    chatty->info("one line per request");
    chatty->warn("refused");
    // A logger without its own level still follows the root down to debug.
    log::get("image_server.test_other")->debug("others still follow the root");
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"refused", "others still follow the root"}));
}

TEST(ModuleLoggers, FailureReportFollowsTheMessage) {
    LogCapture capture;
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // `log_with_error` rethrows nothing. It appends the exception's type and message on a new
        // line after the text.
        log::log_with_error(log::get("image_server.test_b"), spdlog::level::err, "Unhandled error",
                            std::current_exception());
    }
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Unhandled error\nstd::runtime_error: disk full");
}

TEST(RotatingFileSink, AFileThatCannotBeRenamedIsEmptiedAndReportedOnce) {
    TempDir dir;
    const fs::path path = dir / "server.log";
    // A non-empty folder where the one backup goes: neither removed nor replaced by a rename.
    fs::create_directories(dir / "server.log.1" / "occupied");
    auto sink = std::make_shared<log::RotatingFileSink>(path, 30, 1);
    auto logger = file_logger(sink, log::Format::bare, "t");
    testing::internal::CaptureStderr();
    // Thirty 10-byte records, two per file: each third record would reach the 30-byte limit and
    // asks for a rotation that fails.
    for (int i = 10; i < 40; ++i) logger->info("record-{}", i);
    std::string reported = testing::internal::GetCapturedStderr();
    // The file never passes the limit, though it could not be rotated.
    EXPECT_EQ(read_file(path), "record-38\nrecord-39\n");
    EXPECT_LT(fs::file_size(path), 30u);
    EXPECT_TRUE(fs::is_directory(dir / "server.log.1" / "occupied"));
    // One report, naming the file, however many rotations failed.
    EXPECT_NE(reported.find("Could not rotate log file " + path.string()), std::string::npos)
        << reported;
    // `find` equals `rfind` only when the phrase occurs exactly once.
    EXPECT_EQ(reported.find("Could not rotate"), reported.rfind("Could not rotate")) << reported;
}

TEST(ModuleLoggers, AnIsolatedLoggersSinkFactoryMayLog) {
    LogCapture capture;
    // The factory runs outside the registry's lock: logging from it must not deadlock.
    std::promise<log::Logger> made;
    auto future = made.get_future();
    // The call runs on its own thread, so a deadlock hangs only that thread and the test can time
    // out and report it.
    std::thread maker([&made] {
        made.set_value(log::get_isolated("image_server.test_isolated", [] {
            log::get("image_server.test_factory")->warn("opening the isolated file");
            return std::make_shared<spdlog::sinks::null_sink_mt>();
        }));
    });
    bool finished = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        maker.detach();  // stuck for good: the process ends with it
        FAIL() << "get_isolated deadlocked while its sink factory logged";
    }
    maker.join();
    auto logger = future.get();
    // The isolated logger is registered under its name, so a plain `get` returns it.
    EXPECT_EQ(logger, log::get("image_server.test_isolated"));
    // The second call gives the same logger without making another sink.
    EXPECT_EQ(log::get_isolated("image_server.test_isolated",
                                []() -> spdlog::sink_ptr { throw std::logic_error("made twice"); }),
              logger);
    // The factory's warning went through the shared root path and was captured.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"opening the isolated file"});
}
