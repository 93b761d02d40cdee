// Model downloads against a local hub: resume, retries, checks, the per-file lock and
// cancellation through the progress callback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "file_server_fixture.hpp"
#include "image_server/platform/file_lock.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/codec.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Thrown from a progress callback to show that the store passes the callback's own exception
// through.
struct Cancelled {};

class Downloads : public ::testing::Test {
protected:
    Downloads() {
        // Millisecond pauses keep retry tests fast. The 10-second network timeouts apply unless a
        // test lowers them before calling store().
        timings.download_retry_pause_base = Seconds(0.001);
        timings.replace_pause_unit = Seconds(0.001);
        timings.download_connect_timeout = Seconds(10);
        timings.download_read_timeout = Seconds(10);
        hub.add_file(target, content);
    }

    ModelStore store() const {
        // A new store per call picks up any timings a test changed. Only http is allowed, matching
        // the local hub.
        return ModelStore(tmp / "models", DownloadSource{hub.base_url(), {"http"}, timings});
    }
    fs::path dest() const { return tmp / "models" / "model.gguf"; }
    fs::path part() const { return partial_path(dest()); }
    void write_part(const std::string& bytes) const {
        fs::create_directories(tmp / "models");
        write_file(part(), bytes);
    }
    // One entry per request the hub saw, in order; an empty string means the request carried no
    // Range header.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : hub.requests()) out.push_back(r.header("range"));
        return out;
    }
    // Checks on every call that the callback names this file with its catalog size as total, and
    // records the done count.
    ProgressFn record() {
        return [this](const ModelFile& f, std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(f, file);
            EXPECT_EQ(total, file.size);
            progress.push_back(done);
        };
    }
    // An installed download leaves the final file with the exact content and removes both the
    // partial file and the lock file.
    void expect_installed() const {
        EXPECT_EQ(read_file(dest()), content);
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(lock_path(dest())));
    }

    TempDir tmp;
    FileServer hub;
    Timings timings;
    const std::string target = "/org/repo/resolve/main/dir/model.gguf";
    // Two and a half chunks, so a full download reports two whole chunks and then the half-chunk
    // rest.
    const std::string content = test_content(2 * CHUNK + CHUNK / 2, 7);
    const ModelFile file{"diffusion", "org/repo", "dir/model.gguf", content.size(),
                         util::sha256_hex(content)};
    const ModelProfile profile{.id = "p", .name = "P", .description = "", .files = {file}};
    std::vector<std::uint64_t> progress;
    LogCapture logs;
};

}  // namespace

TEST_F(Downloads, FreshDownloadReportsEachChunk) {
    store().download(profile, record());
    expect_installed();
    // Progress comes once per written chunk as a running total: CHUNK, 2·CHUNK, then the full
    // size.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{CHUNK, 2 * CHUNK, content.size()}));
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, target);
    EXPECT_FALSE(requests[0].has_header("range"));
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

TEST_F(Downloads, PresentFilesAreSkipped) {
    fs::create_directories(tmp / "models");
    // Same size but wrong bytes still counts as present; no request is made and the digest is not
    // checked.
    write_file(dest(), std::string(content.size(), 'x'));  // presence goes by size only
    store().download(profile, record());
    EXPECT_EQ(hub.request_count(), 0u);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(logs.messages(spdlog::level::info, "image_server.models"),
              std::vector<std::string>{"model.gguf already present"});
}

TEST_F(Downloads, ResumesFromThePartialFile) {
    write_part(content.substr(0, 1000));
    store().download(profile, record());
    expect_installed();
    // Resuming asks for the bytes after the 1000 already on disk.
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
    // Totals include the resumed bytes, so the first report is 1000 plus one chunk.
    EXPECT_EQ(progress.front(), 1000 + CHUNK);
    EXPECT_EQ(progress.back(), content.size());
}

TEST_F(Downloads, AnIgnoredRangeStartsAfresh) {
    write_part(content.substr(0, 1000));
    hub.queue_modes({ServeMode::ignore_range});
    store().download(profile, record());
    expect_installed();
    // The hub answers the ranged request with the whole file. The client starts from zero instead
    // of appending, so progress matches a fresh download.
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{CHUNK, 2 * CHUNK, content.size()}));
}

TEST_F(Downloads, FiveFailedAttemptsGiveUpWithTheClientsText) {
    write_part(content.substr(0, 1000));
    hub.set_default_mode(ServeMode::status_416);
    // The status text is the client's own error message, carried unchanged into the store's error
    // and its warnings.
    const std::string status_text =
        "HTTP status 416 for url '" + hub.base_url() + target.substr(1) + "'";
    try {
        store().download(profile, record());
        ADD_FAILURE();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), "Download of model.gguf failed: " + status_text);
        // The client's error is kept as the cause.
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE();
        } catch (const HttpStatusError& cause) {
            EXPECT_EQ(cause.status(), 416);
        }
    }
    EXPECT_EQ(hub.request_count(), 5u);
    std::vector<std::string> expected;
    // Five attempts give four waits, doubling from twice the 0.001 s base: 0.002, 0.004, 0.008,
    // 0.016.
    for (const char* pause : {"0.002", "0.004", "0.008", "0.016"})
        expected.push_back("Download of model.gguf interrupted (" + status_text +
                           "); retrying in " + pause + "s");
    EXPECT_EQ(logs.messages(spdlog::level::warn, "image_server.models"), expected);
    // The partial file stays for a later run; the lock is gone.
    EXPECT_EQ(read_file(part()), content.substr(0, 1000));
    EXPECT_FALSE(fs::exists(lock_path(dest())));
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Downloads, TransientFailuresAreRetriedAndResumed) {
    // Two error statuses, then a body cut off after 60 %: the next attempt resumes after the
    // whole chunk that was written.
    hub.queue_modes({ServeMode::status_500, ServeMode::status_503, ServeMode::cut_body});
    store().download(profile, record());
    expect_installed();
    // Three attempts without Range. 60 % of 2.5 chunks is 1.5 chunks, so only the first whole
    // chunk was written, and the fourth attempt resumes at 1048576, one CHUNK.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "", "", "bytes=1048576-"}));
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 3u);
}

TEST_F(Downloads, AStalledTransferTimesOutAndResumes) {
    timings.download_read_timeout = Seconds(0.3);
    hub.queue_modes({ServeMode::stall});
    store().download(profile, record());
    expect_installed();
    // The stalled attempt had written its first chunk before timing out, so the retry resumes
    // after it.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=1048576-"}));
    auto warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("timed out"), std::string::npos) << warnings[0];
}

TEST_F(Downloads, RedirectedAndZstdEncodedBodies) {
    hub.queue_modes({ServeMode::redirect});
    // Called without a progress callback, which must also work.
    store().download(profile);
    expect_installed();
    fs::remove(dest());
    hub.queue_modes({ServeMode::zstd});
    store().download(profile, record());
    expect_installed();
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{CHUNK, 2 * CHUNK, content.size()}));
    auto requests = hub.requests();
    // The redirect takes two requests, the original and the /cdn target, and the zstd download one
    // more.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/cdn" + target);
}

TEST_F(Downloads, ALongBodyIsCutAtTheCatalogSize) {
    hub.queue_modes({ServeMode::long_body});
    store().download(profile, record());
    expect_installed();
    // Bytes beyond the catalog size are dropped, and the last report stops at that size.
    EXPECT_EQ(progress.back(), content.size());
}

TEST_F(Downloads, ShortAndCorruptBodiesRemoveThePartialFile) {
    hub.queue_modes({ServeMode::short_body});
    try {
        store().download(profile);
        ADD_FAILURE();
    } catch (const ModelError& e) {
        // A body 1000 bytes short fails with the byte counts and is not retried; the partial file
        // is removed.
        EXPECT_EQ(std::string(e.what()), "model.gguf: downloaded " +
                                             std::to_string(content.size() - 1000) +
                                             " bytes, expected " + std::to_string(content.size()) +
                                             "; the partial file was removed, so try again");
    }
    EXPECT_FALSE(fs::exists(part()));

    hub.queue_modes({ServeMode::corrupt_body});
    try {
        store().download(profile);
        ADD_FAILURE();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "model.gguf: checksum mismatch after download; the partial file was removed");
    }
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(lock_path(dest())));
    // Size and digest failures are not retried, so each mode costs exactly one request.
    EXPECT_EQ(hub.request_count(), 2u);  // neither is retried
}

TEST_F(Downloads, PartialFilesOfTheFullSizeOrLarger) {
    // Larger than the file: deleted, fetched from the start.
    write_part(content + "extra");
    store().download(profile, record());
    expect_installed();
    // A partial larger than the catalog size is deleted, and the download starts with no Range.
    EXPECT_EQ(ranges(), std::vector<std::string>{""});

    // Exactly the size: no request, straight to the checks.
    fs::remove(dest());
    write_part(content);
    progress.clear();
    store().download(profile, record());
    expect_installed();
    EXPECT_EQ(hub.request_count(), 1u);
    EXPECT_TRUE(progress.empty());

    // Exactly the size but wrong: the digest check removes it.
    fs::remove(dest());
    std::string wrong = content;
    // Flipping one bit keeps the size but changes the digest.
    wrong[5] ^= 1;
    write_part(wrong);
    EXPECT_THROW(store().download(profile), ModelError);
    EXPECT_FALSE(fs::exists(part()));
    // Still only the first test's request: the wrong full-size partial was removed without
    // contacting the hub.
    EXPECT_EQ(hub.request_count(), 1u);
}

TEST_F(Downloads, ACallbackFailurePassesThroughAndTheNextRunResumes) {
    EXPECT_THROW(store().download(profile, [](const ModelFile&, std::uint64_t,
                                              std::uint64_t) { throw Cancelled{}; }),
                 Cancelled);
    // The callback ran after the first chunk was written, so the partial holds exactly one CHUNK
    // and no retry or warning follows.
    EXPECT_EQ(hub.request_count(), 1u);  // not retried
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
    EXPECT_FALSE(fs::exists(lock_path(dest())));
    EXPECT_EQ(read_file(part()), content.substr(0, CHUNK));

    // Even a failure that looks like a file-system error is the callback's own.
    EXPECT_THROW(store().download(profile,
                                  [](const ModelFile&, std::uint64_t, std::uint64_t) {
                                      // A system_error from the callback must not be taken for the
                                      // store's own disk failure and retried.
                                      throw std::system_error(
                                          std::make_error_code(std::errc::no_space_on_device));
                                  }),
                 std::system_error);
    EXPECT_EQ(hub.request_count(), 2u);
    EXPECT_EQ(read_file(part()).size(), 2 * CHUNK);

    store().download(profile, record());
    expect_installed();
    // Each run resumes where the last stopped. The final run has only the half-chunk rest left, so
    // it reports once, with the full size.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=1048576-", "bytes=2097152-"}));
    EXPECT_EQ(progress, std::vector<std::uint64_t>{content.size()});
}

TEST_F(Downloads, ASecondDownloaderFailsAtOnceWhileTheFirstGoesOn) {
    std::promise<void> first_chunk_written, go_on;
    auto resume = go_on.get_future().share();
    std::thread first([&] {
        store().download(
            profile, [&, called = false](const ModelFile&, std::uint64_t, std::uint64_t) mutable {
                if (called) return;
                called = true;
                first_chunk_written.set_value();
                resume.wait();
            });
    });
    first_chunk_written.get_future().wait();

    // In this process.
    try {
        // A second download in the same process fails at once instead of waiting for the lock.
        store().download(profile);
        ADD_FAILURE();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "model.gguf is already being downloaded by another program (the studio's "
                  "setup page or another 'models download'). Wait for it to finish.");
    }
    // In another process.
    const std::vector<std::string> helper{test_program("download-helper").string(),
                                          (tmp / "models").string(),
                                          hub.base_url(),
                                          file.repo,
                                          file.repo_path,
                                          std::to_string(file.size),
                                          file.sha256};
    // The helper runs the same download in another process. Exit code 3 with the lock-taken
    // message shows the lock holds across processes.
    auto other = platform::run_command(helper, Seconds(60));
    EXPECT_EQ(other.returncode, 3) << other.out << other.err;
    EXPECT_EQ(other.out + other.err, "ModelError: " + lock_taken_message("model.gguf") + "\n");

    go_on.set_value();
    first.join();
    expect_installed();
    EXPECT_EQ(hub.request_count(), 1u);

    // Once it is done, the other process finds the file present.
    other = platform::run_command(helper, Seconds(60));
    EXPECT_EQ(other.returncode, 0) << other.out << other.err;
    EXPECT_EQ(hub.request_count(), 1u);
}

TEST_F(Downloads, SharedFilesAreFetchedOnceAndTheFirstFailureEndsTheProfile) {
    const std::string shared_content = test_content(3000, 11);
    const std::string other_content = test_content(4000, 12);
    hub.add_file("/org/shared/resolve/main/shared.bin", shared_content);
    hub.add_file("/org/other/resolve/main/other.bin", other_content);
    const ModelFile shared{"vae", "org/shared", "shared.bin", shared_content.size(),
                           util::sha256_hex(shared_content)};
    const ModelFile other{"llm", "org/other", "other.bin", other_content.size(),
                          util::sha256_hex(other_content)};
    const ModelProfile first{.id = "a", .name = "A", .description = "", .files = {file, shared}};
    const ModelProfile second{.id = "b", .name = "B", .description = "", .files = {shared, other}};

    store().download(first);
    logs.clear();
    store().download(second);
    // The first profile costs two requests. The second skips the shared file and fetches only
    // other.bin, making three.
    EXPECT_EQ(hub.request_count(), 3u);
    EXPECT_EQ(logs.messages(spdlog::level::info, "image_server.models"),
              std::vector<std::string>{"shared.bin already present"});
    EXPECT_EQ(read_file(tmp / "models" / "other.bin"), other_content);

    // A failing first file: the later files are not attempted.
    fs::remove(dest());
    fs::remove(tmp / "models" / "shared.bin");
    hub.set_default_mode(ServeMode::corrupt_body);
    // With every body corrupt, the first file fails and shared.bin is never requested, so one
    // request is added.
    EXPECT_THROW(store().download(first), ModelError);
    EXPECT_EQ(hub.request_count(), 4u);
    EXPECT_FALSE(fs::exists(tmp / "models" / "shared.bin"));
}

TEST(DownloadLock, OneHolderAtATimeEvenWhileHoldersDeleteTheFile) {
    TempDir tmp;
    const fs::path path = tmp / "model.gguf.lock";
    {
        auto first = platform::FileLock::try_acquire(path);
        ASSERT_TRUE(first);
        // A second handle in the same process is refused, so the lock is held per handle, not per
        // process.
        EXPECT_FALSE(platform::FileLock::try_acquire(path));  // another handle, same process
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The lock file is created with mode 0644.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    EXPECT_FALSE(fs::exists(path));  // deleted when released

    // Every holder deletes the file on release, so contenders keep opening files that are
    // about to go. Two holders at once would mean two writers of one partial file.
    std::atomic<int> holders{0}, overlaps{0}, acquired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto lock = platform::FileLock::try_acquire(path);
                if (!lock) continue;
                ++acquired;
                if (++holders > 1) ++overlaps;
                std::this_thread::yield();
                --holders;
            }
        });
    }
    for (auto& t : threads) t.join();
    // No overlap and at least one acquisition, and the file is gone once every holder has released
    // it.
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(acquired, 0);
    EXPECT_FALSE(fs::exists(path));
}
