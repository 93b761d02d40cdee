// The model store on real files: presence, status, verification, import, digests and the safe
// replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "file_server_fixture.hpp"
#include "image_server/platform/file_lock.hpp"
#include "image_server/store/models.hpp"
#include "image_server/util/codec.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using test_support::read_file;
using test_support::TempDir;
using test_support::test_content;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// A small catalog whose files cross the 1 MiB piece boundary.
struct SmallCatalog {
    std::string big = test_content(CHUNK + 123, 1);
    std::string exact = test_content(CHUNK, 2);
    std::string tiny = test_content(10, 3);
    ModelFile big_file{"diffusion", "o/a", "sub/big.gguf", big.size(), util::sha256_hex(big)};
    ModelFile exact_file{"llm", "o/b", "exact.gguf", exact.size(), util::sha256_hex(exact)};
    ModelFile tiny_file{"vae", "o/c", "x/y/tiny.safetensors", tiny.size(), util::sha256_hex(tiny)};
    ModelProfile profile{.id = "small",
                         .name = "Small",
                         .description = "",
                         .files = {big_file, exact_file, tiny_file}};

    const std::string& content_of(const ModelFile& f) const {
        return f == big_file ? big : f == exact_file ? exact : tiny;
    }
};

struct ProgressLog {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> calls;
    ProgressFn fn() {
        return [this](const ModelFile& f, std::uint64_t done, std::uint64_t total) {
            calls.emplace_back(f.filename(), done, total);
        };
    }
    // The (done, total) pairs reported for one file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> of(const std::string& name) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const auto& [n, d, t] : calls)
            if (n == name) out.emplace_back(d, t);
        return out;
    }
};

// Changes one byte of a file in place, as another program writing to it would.
void flip_byte(const fs::path& path, std::uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ 1));
}

void sparse_file(const fs::path& path, std::uint64_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
}

}  // namespace

TEST(ModelStore, PresenceIsByExactSize) {
    TempDir tmp;
    SmallCatalog cat;
    ModelStore store(tmp / "models");
    EXPECT_EQ(store.dir(), tmp.path() / "models");
    EXPECT_EQ(store.path_for(cat.tiny_file), tmp.path() / "models" / "tiny.safetensors");
    // No models folder: everything missing, nothing created.
    EXPECT_FALSE(store.is_present(cat.tiny_file));
    EXPECT_EQ(store.status(cat.profile).missing, cat.profile.files);
    EXPECT_FALSE(fs::exists(tmp / "models"));

    fs::create_directories(store.dir());
    write_file(store.path_for(cat.tiny_file), cat.tiny + "!");
    EXPECT_FALSE(store.is_present(cat.tiny_file));  // one byte too long
    write_file(store.path_for(cat.tiny_file), cat.tiny.substr(1));
    EXPECT_FALSE(store.is_present(cat.tiny_file));  // one byte too short
    write_file(store.path_for(cat.tiny_file), std::string(10, 'z'));
    EXPECT_TRUE(store.is_present(cat.tiny_file));  // content is not read
    fs::create_directories(store.path_for(cat.exact_file));
    EXPECT_FALSE(store.is_present(cat.exact_file));  // a folder of that name
    write_file(tmp / "elsewhere", cat.big);
    fs::create_symlink(tmp / "elsewhere", store.path_for(cat.big_file));
    EXPECT_TRUE(store.is_present(cat.big_file));  // a link to a file counts

    ProfileStatus status = store.status(cat.profile);
    EXPECT_EQ(status.missing, std::vector<ModelFile>{cat.exact_file});
    EXPECT_FALSE(status.installed());
    fs::remove(store.path_for(cat.exact_file));
    write_file(store.path_for(cat.exact_file), cat.exact);
    EXPECT_TRUE(store.status(cat.profile).installed());
}

TEST(ModelStore, InstalledProfilesFollowCatalogOrderAndShareFiles) {
    TempDir tmp;
    ModelStore store(tmp / "models");
    EXPECT_TRUE(store.installed_profiles().empty());
    fs::create_directories(store.dir());
    // Sparse files of the catalog sizes: presence never reads content.
    const auto& q8 = get_profile("flux2-klein-4b-q8");
    for (const auto& f : q8.files) sparse_file(store.path_for(f), f.size);
    auto installed = store.installed_profiles();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].id, "flux2-klein-4b-q8");
    const auto& q4 = get_profile("flux2-klein-4b-q4");
    for (const auto& f : q4.files)
        if (!store.is_present(f)) sparse_file(store.path_for(f), f.size);
    installed = store.installed_profiles();
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].id, "flux2-klein-4b-q4");
    EXPECT_EQ(installed[1].id, "flux2-klein-4b-q8");
    // z-image shares the language model and needs only two more files.
    EXPECT_EQ(store.status(get_profile("z-image-turbo-q8")).missing.size(), 2u);
}

TEST(ModelStore, Sha256OfReportsRunningTotals) {
    TempDir tmp;
    const std::string content = test_content(2 * CHUNK + 5);
    write_file(tmp / "f", content);
    std::vector<std::uint64_t> reports;
    EXPECT_EQ(sha256_of(tmp / "f", [&](std::uint64_t done) { reports.push_back(done); }),
              util::sha256_hex(content));
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{CHUNK, 2 * CHUNK, 2 * CHUNK + 5}));

    write_file(tmp / "empty", "");
    reports.clear();
    EXPECT_EQ(sha256_of(tmp / "empty", [&](std::uint64_t d) { reports.push_back(d); }),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(reports.empty());
    EXPECT_THROW(sha256_of(tmp / "missing"), fs::filesystem_error);
}

// A download feeds the digest as it writes; on a resume it reads what the file already holds
// (and what a write that failed half-way left), and a file cut shorter is hashed afresh.
TEST(ModelStore, FileDigestCatchesUpWithTheFile) {
    TempDir tmp;
    const std::string content = test_content(2 * CHUNK);
    const fs::path part = tmp / "f.part";
    write_file(part, content);
    detail::FileDigest digest;
    digest.add(content.substr(0, 1000));
    std::vector<std::uint64_t> reports;
    digest.catch_up(part, [&](std::uint64_t done) { reports.push_back(done); });
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{1000 + CHUNK, 2 * CHUNK}));
    digest.catch_up(part);  // nothing new
    EXPECT_EQ(digest.hashed(), content.size());
    EXPECT_EQ(digest.hex(), util::sha256_hex(content));

    detail::FileDigest ahead;
    ahead.add(content);
    write_file(part, content.substr(0, 500));
    ahead.catch_up(part);
    EXPECT_EQ(ahead.hex(), util::sha256_hex(content.substr(0, 500)));

    // Pieces of many sizes, hashed on the digest's thread in buffers it uses again, and a
    // start-over while pieces are still queued.
    detail::FileDigest pieces;
    pieces.add(content.substr(0, CHUNK));
    pieces.reset();
    std::size_t offset = 0;
    for (std::size_t length = 1; offset < content.size(); length = length * 3 % 70001 + 1) {
        pieces.add(content.substr(offset, length));
        offset += std::min(length, content.size() - offset);
    }
    EXPECT_EQ(pieces.hashed(), content.size());
    EXPECT_EQ(pieces.hex(), util::sha256_hex(content));

    // Pieces handed over in their own buffers, between copied ones; the writer refills the
    // buffer it is left with at once, as a download does, while earlier pieces still queue.
    detail::FileDigest taken;
    std::string buffer;
    offset = 0;
    for (int round = 0; offset < content.size(); ++round) {
        const std::size_t length = std::min(CHUNK / 3 + round, content.size() - offset);
        buffer.assign(content, offset, length);
        if (round % 3 == 2)
            taken.add(buffer);
        else
            taken.take(buffer);
        buffer.assign(CHUNK, '#');
        offset += length;
    }
    EXPECT_EQ(taken.hashed(), content.size());
    EXPECT_EQ(taken.hex(), util::sha256_hex(content));
}

TEST(ModelStore, VerifyReportsEveryBadFileInOrder) {
    TempDir tmp;
    SmallCatalog cat;
    ModelStore store(tmp / "models");
    auto problems = store.verify(cat.profile);
    EXPECT_EQ(problems, (std::vector<std::string>{"big.gguf: missing", "exact.gguf: missing",
                                                  "tiny.safetensors: missing"}));

    fs::create_directories(store.dir());
    std::string corrupt = cat.big;
    corrupt[CHUNK + 5] ^= 1;  // after the first piece
    write_file(store.path_for(cat.big_file), corrupt);
    write_file(store.path_for(cat.tiny_file), cat.tiny + "??");
    ProgressLog progress;
    problems = store.verify(cat.profile, progress.fn());
    EXPECT_EQ(problems,
              (std::vector<std::string>{"big.gguf: checksum mismatch (corrupted or different file)",
                                        "exact.gguf: missing",
                                        "tiny.safetensors: wrong size (12 bytes, expected 10)"}));
    // Only the file of the right size was hashed; its last report is its whole size.
    EXPECT_EQ(progress.of("big.gguf"),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                  {CHUNK, cat.big.size()}, {cat.big.size(), cat.big.size()}}));
    EXPECT_TRUE(progress.of("tiny.safetensors").empty());

    write_file(store.path_for(cat.big_file), cat.big);
    write_file(store.path_for(cat.exact_file), cat.exact);
    write_file(store.path_for(cat.tiny_file), cat.tiny);
    EXPECT_TRUE(store.verify(cat.profile).empty());
    // Verification changes nothing.
    EXPECT_EQ(read_file(store.path_for(cat.big_file)), cat.big);
}

TEST(ModelStore, ImportTakesTheFirstCandidateInSearchOrder) {
    TempDir tmp;
    SmallCatalog cat;
    const fs::path src = tmp / "source";
    // The source folder itself and a subfolder both hold a good big file; a deeper folder holds
    // the exact file; the tiny file only exists with another size.
    fs::create_directories(src / "a" / "b");
    write_file(src / "big.gguf", cat.big);
    write_file(src / "a" / "big.gguf", cat.big);
    write_file(src / "a" / "b" / "exact.gguf", cat.exact);
    write_file(src / "a" / "tiny.safetensors", cat.tiny + "more");

    ModelStore store(tmp / "models");
    ProgressLog progress;
    auto not_found = store.import_from(src, cat.profile, true, progress.fn());
    EXPECT_EQ(not_found, std::vector<std::string>{"tiny.safetensors"});
    EXPECT_EQ(read_file(store.path_for(cat.big_file)), cat.big);
    EXPECT_EQ(read_file(store.path_for(cat.exact_file)), cat.exact);
    // Moved: the copy in the source folder itself was taken, the one below stays.
    EXPECT_FALSE(fs::exists(src / "big.gguf"));
    EXPECT_TRUE(fs::exists(src / "a" / "big.gguf"));
    EXPECT_FALSE(fs::exists(src / "a" / "b" / "exact.gguf"));
    EXPECT_EQ(progress.of("big.gguf").back(),
              (std::pair<std::uint64_t, std::uint64_t>{cat.big.size(), cat.big.size()}));
    EXPECT_FALSE(fs::exists(partial_path(store.path_for(cat.big_file))));
    EXPECT_FALSE(fs::exists(lock_path(store.path_for(cat.big_file))));

    // Present files are neither read nor replaced.
    progress.calls.clear();
    write_file(src / "tiny.safetensors", cat.tiny);
    EXPECT_TRUE(store.import_from(src, cat.profile, false, progress.fn()).empty());
    EXPECT_EQ(progress.calls.size(), 1u);                      // only the tiny file, hashed once
    EXPECT_EQ(read_file(src / "tiny.safetensors"), cat.tiny);  // copied
    EXPECT_EQ(read_file(store.path_for(cat.tiny_file)), cat.tiny);
    EXPECT_TRUE(store.import_from(src, cat.profile).empty());
}

TEST(ModelStore, ImportStopsAtAFirstCandidateWithAnotherDigest) {
    TempDir tmp;
    SmallCatalog cat;
    const fs::path src = tmp / "source";
    fs::create_directories(src / "deeper");
    std::string other = cat.exact;
    other[0] ^= 1;
    write_file(src / "exact.gguf", other);
    write_file(src / "deeper" / "exact.gguf", cat.exact);
    write_file(src / "big.gguf", cat.big);
    ModelStore store(tmp / "models");
    try {
        store.import_from(src, cat.profile);
        ADD_FAILURE();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), (src / "exact.gguf").string() +
                                             " does not match the expected checksum for "
                                             "exact.gguf");
    }
    // The file before stays imported; nothing was written for the bad one.
    EXPECT_TRUE(store.is_present(cat.big_file));
    EXPECT_FALSE(fs::exists(store.path_for(cat.exact_file)));
    EXPECT_FALSE(fs::exists(partial_path(store.path_for(cat.exact_file))));
    EXPECT_EQ(read_file(src / "exact.gguf"), other);
}

// A copy is checked as it is written: a source changed while it is read never reaches the final
// name, and one changed after it was read does not matter. Across file systems a move is such a
// checked copy, and the source goes only once the copy stands under its name.
TEST(ModelStore, ImportKeepsOnlyTheBytesItHashed) {
    TempDir tmp;
    SmallCatalog cat;
    std::optional<TempDir> elsewhere;  // a folder on another file system, where there is one
    struct stat here {}, shm {};
    if (::stat(tmp.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev)
        elsewhere.emplace("/dev/shm");

    struct Case {
        std::string name;
        bool move;
        bool across;
    };
    for (const Case& c : {Case{"copy", false, false}, Case{"move-across", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.across && !elsewhere) GTEST_SKIP() << "no second file system at /dev/shm";
        const fs::path src = (c.across ? elsewhere->path() : tmp.path()) / c.name;
        const fs::path candidate = src / "big.gguf";
        fs::create_directories(src);
        ModelStore store(tmp / c.name / "models");
        const fs::path dest = store.path_for(cat.big_file);
        const std::vector<std::string> not_found{"exact.gguf", "tiny.safetensors"};

        // Changed ahead of the reader: nothing is kept and the source stays.
        write_file(candidate, cat.big);
        try {
            store.import_from(src, cat.profile, c.move,
                              [&](const ModelFile&, std::uint64_t done, std::uint64_t) {
                                  if (done == CHUNK) flip_byte(candidate, CHUNK + 5);
                              });
            ADD_FAILURE();
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()),
                      candidate.string() + " does not match the expected checksum for big.gguf");
        }
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(partial_path(dest)));
        EXPECT_TRUE(fs::exists(candidate));

        // Changed once it was read: the model file holds what was read and hashed.
        write_file(candidate, cat.big);
        std::vector<std::uint64_t> reports;
        auto change_behind = [&](const ModelFile&, std::uint64_t done, std::uint64_t total) {
            reports.push_back(done);
            if (done == total) flip_byte(candidate, 0);
        };
        EXPECT_EQ(store.import_from(src, cat.profile, c.move, change_behind), not_found);
        EXPECT_EQ(util::sha256_hex(read_file(dest)), cat.big_file.sha256);
        EXPECT_EQ(reports, (std::vector<std::uint64_t>{CHUNK, cat.big.size()}));
        EXPECT_EQ(fs::exists(candidate), !c.move);
        EXPECT_FALSE(fs::exists(partial_path(dest)));
    }
}

TEST(ModelStore, ImportFromNothingFindsNothing) {
    TempDir tmp;
    SmallCatalog cat;
    ModelStore store(tmp / "models");
    std::vector<std::string> all{"big.gguf", "exact.gguf", "tiny.safetensors"};
    EXPECT_EQ(store.import_from(tmp / "absent", cat.profile), all);
    EXPECT_TRUE(fs::is_directory(store.dir()));
    EXPECT_TRUE(fs::is_empty(store.dir()));
    write_file(tmp / "a-file", "x");
    EXPECT_EQ(store.import_from(tmp / "a-file", cat.profile), all);

    // Links to folders are not followed.
    fs::create_directories(tmp / "real");
    write_file(tmp / "real" / "tiny.safetensors", cat.tiny);
    fs::create_directories(tmp / "src");
    fs::create_directory_symlink(tmp / "real", tmp / "src" / "linked");
    EXPECT_EQ(store.import_from(tmp / "src", cat.profile), all);
}

TEST(ModelStore, ImportRespectsADownloadInProgress) {
    TempDir tmp;
    SmallCatalog cat;
    write_file(tmp / "exact.gguf", cat.exact);
    ModelStore store(tmp / "models");
    fs::create_directories(store.dir());
    auto held = platform::FileLock::try_acquire(lock_path(store.path_for(cat.exact_file)));
    ASSERT_TRUE(held);
    try {
        store.import_from(tmp.path(), cat.profile);
        ADD_FAILURE();
    } catch (const ModelError& e) {
        EXPECT_EQ(std::string(e.what()), lock_taken_message("exact.gguf"));
    }
    EXPECT_FALSE(fs::exists(partial_path(store.path_for(cat.exact_file))));
    held->release();
    EXPECT_EQ(store.import_from(tmp.path(), cat.profile),
              (std::vector<std::string>{"big.gguf", "tiny.safetensors"}));
    EXPECT_TRUE(store.is_present(cat.exact_file));
}

TEST(ModelStore, ProgressFailureDuringImportComesOutUnchanged) {
    TempDir tmp;
    SmallCatalog cat;
    write_file(tmp / "big.gguf", cat.big);
    ModelStore store(tmp / "models");
    struct Cancelled {};
    for (bool move : {true, false}) {
        SCOPED_TRACE(move ? "move" : "copy");
        EXPECT_THROW(store.import_from(tmp.path(), cat.profile, move,
                                       [](const ModelFile&, std::uint64_t, std::uint64_t) {
                                           throw Cancelled{};
                                       }),
                     Cancelled);
        EXPECT_EQ(read_file(tmp / "big.gguf"), cat.big);
        EXPECT_FALSE(fs::exists(store.path_for(cat.big_file)));
        // A copy cut short holds unchecked bytes: no download may resume from them.
        EXPECT_FALSE(fs::exists(partial_path(store.path_for(cat.big_file))));
        EXPECT_FALSE(fs::exists(lock_path(store.path_for(cat.big_file))));
    }
}

TEST(ReplaceWithRetry, PausesGrowOnPermissionErrorsOnly) {
    TempDir tmp;
    write_file(tmp / "src", "new");
    write_file(tmp / "dest", "old");
    auto denied = std::make_error_code(std::errc::permission_denied);
    std::vector<double> pauses;
    int calls = 0;
    auto pause = [&](Seconds s) { pauses.push_back(s.count()); };

    // Busy three times, then free: the file is replaced.
    detail::replace_with_retry(
        tmp / "src", tmp / "dest", 20, Seconds(0.5),
        [&](const fs::path& a, const fs::path& b) {
            if (++calls <= 3) throw fs::filesystem_error("rename", a, b, denied);
            fs::rename(a, b);
        },
        pause);
    EXPECT_EQ(pauses, (std::vector<double>{0.5, 1.0, 1.5}));
    EXPECT_EQ(read_file(tmp / "dest"), "new");

    // Always busy: 20 attempts, 19 pauses (0.5 ... 9.5 s), then the permission error itself.
    pauses.clear();
    calls = 0;
    try {
        detail::replace_with_retry(
            tmp / "a", tmp / "b", 20, Seconds(0.5),
            [&](const fs::path& a, const fs::path& b) {
                ++calls;
                throw fs::filesystem_error("rename", a, b, denied);
            },
            pause);
        ADD_FAILURE();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), denied);
    }
    EXPECT_EQ(calls, 20);
    ASSERT_EQ(pauses.size(), 19u);
    EXPECT_EQ(pauses.back(), 9.5);

    // Any other error at once.
    pauses.clear();
    EXPECT_THROW(replace_with_retry(tmp / "missing", tmp / "dest", 20, Seconds(0.001)),
                 fs::filesystem_error);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(read_file(tmp / "dest"), "new");
}
