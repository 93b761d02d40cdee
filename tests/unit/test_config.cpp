// The settings file: its exact layout, the API key, validation, and safe saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "image_server/core/errors.hpp"
#include "image_server/store/config.hpp"
#include "image_server/util/text.hpp"
#include "test_helpers.hpp"

using namespace image_server;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

const char* const FIRST_RUN_TEXT =
    "{\n"
    "  \"host\": \"127.0.0.1\",\n"
    "  \"port\": 9810,\n"
    "  \"api_key\": \"KEY\",\n"
    "  \"backend\": \"auto\",\n"
    "  \"device\": null,\n"
    "  \"default_model\": \"auto\",\n"
    "  \"idle_unload_minutes\": 10,\n"
    "  \"max_queue\": 32,\n"
    "  \"output_ttl_hours\": 24,\n"
    "  \"generation_timeout_s\": 600,\n"
    "  \"cors_origins\": [\n"
    "    \"*\"\n"
    "  ],\n"
    "  \"engine_args\": []\n"
    "}";

std::string mask_key(std::string text) {
    const std::string member = "\"api_key\": \"";
    auto start = text.find(member);
    if (start == std::string::npos) return text;
    start += member.size();
    return text.replace(start, text.find('"', start) - start, "KEY");
}

std::string stored_key(const fs::path& file) {
    return Json::parse(read_file(file))["api_key"].get<std::string>();
}

ino_t inode(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
}

bool only_config_in(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "config.json") return false;
    return true;
}

// The message of the InvalidConfig that loading `text` ends with, or "" when it loads.
std::string invalid_config_message(const Paths& paths, const std::string& text) {
    write_file(paths.config_file(), text);
    try {
        load_settings(paths);
        return "";
    } catch (const InvalidConfig& e) {
        EXPECT_EQ(e.exit_status(), 1);
        EXPECT_EQ(read_file(paths.config_file()), text);  // nothing written
        return e.message();
    }
}

}  // namespace

TEST(Settings, FirstRunCreatesTheFileWithANewKey) {
    TempDir tmp;
    // The root is a subfolder that does not exist yet, so this first load must create the folder
    // as well as the file.
    Paths paths{tmp / "data"};
    LogCapture logs;
    Settings s = load_settings(paths);

    const std::string text = read_file(paths.config_file());
    // The generated key is masked first, so the whole file must match the fixed first-run layout
    // byte for byte.
    EXPECT_EQ(mask_key(text), FIRST_RUN_TEXT);
    EXPECT_EQ(stored_key(paths.config_file()), s.api_key);
    // 47 characters: the four-character prefix plus 43 characters from the alphabet checked in
    // GeneratedKeys.
    EXPECT_EQ(s.api_key.size(), 47u);
    EXPECT_EQ(logs.messages(spdlog::level::info, "image_server.config"),
              std::vector<std::string>{"Created " + paths.config_file().string() +
                                       " with a new API key"});
    struct stat st {};
    ASSERT_EQ(::stat(paths.config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the API key
    // Nothing but config.json is left in the folder, so no temporary file from the write remains.
    EXPECT_TRUE(only_config_in(paths.root));

    // A second load reads the same key back and writes nothing.
    logs.clear();
    // An unchanged inode together with unchanged text shows that the second load neither renamed a
    // new file into place nor rewrote this one.
    const ino_t before = inode(paths.config_file());
    EXPECT_EQ(load_settings(paths).api_key, s.api_key);
    EXPECT_EQ(inode(paths.config_file()), before);
    EXPECT_EQ(read_file(paths.config_file()), text);
    EXPECT_TRUE(logs.messages().empty());
}

TEST(Settings, AValidFileIsNeverRewrittenByLoading) {
    TempDir tmp;
    Paths paths{tmp.path()};
    // The members are compact and in reverse order, and the key has spaces around it. Loading must
    // keep this exact text and keep the spaces in the key, because a valid file with a key is only
    // read.
    const std::string text =
        "{\"engine_args\":[\"--x\"],\"cors_origins\":[],\"generation_timeout_s\":30,"
        "\"output_ttl_hours\":0,\"max_queue\":1,\"idle_unload_minutes\":0.5,"
        "\"default_model\":\"flux2-klein-4b-q8\",\"device\":\"Vulkan1\",\"backend\":\"vulkan\","
        "\"api_key\":\"  my own key  \",\"port\":1,\"host\":\"0.0.0.0\"}";
    write_file(paths.config_file(), text);
    Settings s = load_settings(paths);
    EXPECT_EQ(read_file(paths.config_file()), text);
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.port, 1);
    EXPECT_EQ(s.api_key, "  my own key  ");
    EXPECT_EQ(s.backend, "vulkan");
    EXPECT_EQ(s.device, "Vulkan1");
    EXPECT_EQ(s.default_model, "flux2-klein-4b-q8");
    // Minutes may be fractional, and a zero output_ttl_hours is accepted.
    EXPECT_EQ(s.idle_unload_minutes, 0.5);
    EXPECT_EQ(s.max_queue, 1);
    EXPECT_EQ(s.output_ttl_hours, 0.0);
    EXPECT_EQ(s.generation_timeout_s, 30.0);
    EXPECT_TRUE(s.cors_origins.empty());
    EXPECT_EQ(s.engine_args, std::vector<std::string>{"--x"});
}

TEST(Settings, MissingOrEmptyKeyIsMadeAndSaved) {
    TempDir tmp;
    Paths paths{tmp.path()};
    LogCapture logs;

    // {}: every default, a new key, all twelve keys written at once; no log line. (The file is
    // its owner's alone, as a saved one is: any other mode is mended with a warning.)
    write_file(paths.config_file(), "{}");
    // The mode is already owner-only before loading, so no permission warning is logged. The
    // empty-log check below then shows that filling in a key for an existing file is silent,
    // unlike first-run creation.
    fs::permissions(paths.config_file(), fs::perms::owner_read | fs::perms::owner_write);
    Settings s = load_settings(paths);
    // Rewriting {} gives exactly the first-run layout, with every default filled in.
    EXPECT_EQ(mask_key(read_file(paths.config_file())), FIRST_RUN_TEXT);
    EXPECT_EQ(stored_key(paths.config_file()), s.api_key);
    EXPECT_TRUE(util::starts_with(s.api_key, API_KEY_PREFIX));
    EXPECT_TRUE(logs.messages().empty());

    // An empty key gets a new one. Read values are floating-point numbers: "10.0".
    write_file(paths.config_file(),
               R"({"api_key": "", "idle_unload_minutes": 10, "extra": 1, "port": 9811.0})");
    s = load_settings(paths);
    EXPECT_EQ(s.api_key.size(), 47u);
    EXPECT_EQ(s.port, 9811);
    const std::string text = read_file(paths.config_file());
    EXPECT_EQ(stored_key(paths.config_file()), s.api_key);
    // The file gave idle_unload_minutes as 10, which is written back as 10.0. The untouched
    // default output_ttl_hours stays 24, and the integer port is written as 9811.
    EXPECT_NE(text.find("\"idle_unload_minutes\": 10.0,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"output_ttl_hours\": 24,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"port\": 9811,\n"), std::string::npos) << text;
    // The unknown key is dropped by the rewrite.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_TRUE(only_config_in(paths.root));
}

TEST(Settings, AFileOpenToOtherUsersIsMadeTheOwnersAloneWithOneWarning) {
    TempDir tmp;
    Paths paths{tmp.path()};
    const std::string text = R"({"api_key": "tis-secret", "port": 9000})";
    struct Case {
        mode_t mode;
        mode_t after;  // 0600 for every mode that lets another user in
    };
    // Any mode with group or other bits, including execute bits as in 0755, ends at 0600. The
    // owner-only modes 0600 and 0400 keep their mode and produce no warning, so read-only 0400 is
    // not widened.
    for (const Case& c : {Case{0644, 0600}, Case{0640, 0600}, Case{0604, 0600}, Case{0666, 0600},
                          Case{0622, 0600}, Case{0755, 0600}, Case{0600, 0600}, Case{0400, 0400}}) {
        char mode[8];
        // The mode is formatted as four octal digits, for example "0644". The same text names the
        // failing case and appears inside the expected warning.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        SCOPED_TRACE(mode);
        write_file(paths.config_file(), text);
        // chmod runs after the write, so the mode under test does not depend on the umask.
        ASSERT_EQ(::chmod(paths.config_file().c_str(), c.mode), 0);
        // A fresh capture for each case, so the warnings of earlier cases are not counted.
        LogCapture logs;
        EXPECT_EQ(load_settings(paths).api_key, "tis-secret");
        struct stat st {};
        ASSERT_EQ(::stat(paths.config_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(read_file(paths.config_file()), text);  // the content is left as it was
        std::vector<std::string> expected;
        if (c.after != c.mode)
            expected.push_back(paths.config_file().string() + " was open to other users (mode " +
                               mode + ") and holds the API key; its mode is now 0600");
        EXPECT_EQ(logs.messages(spdlog::level::warn, "image_server.config"), expected);
        // The total count equals the warning count, so mending the mode logs nothing else, such as
        // an info line.
        EXPECT_EQ(logs.messages().size(), expected.size());
        // Once mended, loading says nothing more.
        logs.clear();
        // A second load of the mended file must log nothing.
        load_settings(paths);
        EXPECT_TRUE(logs.messages().empty());
    }
}

TEST(Settings, UnknownKeysAreIgnoredAndKeptUntilTheNextSave) {
    TempDir tmp;
    Paths paths{tmp.path()};
    const std::string text = R"({"api_key": "k", "theme": "dark", "port": 9000})";
    write_file(paths.config_file(), text);
    Settings s = load_settings(paths);
    EXPECT_EQ(s.port, 9000);
    // Loading never writes, so the unknown member survives until save_settings rewrites the file
    // from the record alone.
    EXPECT_EQ(read_file(paths.config_file()), text);
    save_settings(paths, s);
    EXPECT_EQ(read_file(paths.config_file()).find("theme"), std::string::npos);
}

TEST(Settings, BoundsAndTypes) {
    struct Case {
        const char* member;  // a JSON member
        bool accepted;
    };
    // The cases show these rules. port must be a whole number in 1..65535. max_queue must be in
    // 1..2147483647. idle_unload_minutes and output_ttl_hours must be at least 0, while
    // generation_timeout_s must be above 0. backend must be one of the lowercase names. device is
    // null or a string. host and api_key must be strings, though host may be empty. The two arrays
    // must hold only strings.
    const Case cases[] = {
        {R"("port": 0)", false},
        {R"("port": 1)", true},
        {R"("port": 65535)", true},
        {R"("port": 65536)", false},
        {R"("port": 80.5)", false},
        {R"("port": "9810")", false},
        {R"("port": true)", false},
        {R"("port": 1e300)", false},
        {R"("port": -99999999999999999999)", false},
        {R"("max_queue": 0)", false},
        {R"("max_queue": 1)", true},
        {R"("max_queue": 2147483647)", true},
        {R"("max_queue": 2147483648)", false},
        {R"("max_queue": 1e10)", false},
        {R"("max_queue": 18446744073709551615)", false},
        {R"("idle_unload_minutes": 0)", true},
        {R"("idle_unload_minutes": -0.001)", false},
        {R"("output_ttl_hours": 0)", true},
        {R"("output_ttl_hours": -1)", false},
        {R"("generation_timeout_s": 0)", false},
        {R"("generation_timeout_s": 0.001)", true},
        {R"("generation_timeout_s": "600")", false},
        {R"("backend": "cuda")", true},
        {R"("backend": "metal")", true},
        {R"("backend": "CUDA")", false},
        {R"("backend": "")", false},
        {R"("device": null)", true},
        {R"("device": "CUDA0")", true},
        {R"("device": 0)", false},
        {R"("host": null)", false},
        {R"("host": "")", true},
        {R"("api_key": null)", false},
        {R"("default_model": "anything at all")", true},
        {R"("cors_origins": ["http://a", "http://b"])", true},
        {R"("cors_origins": "*")", false},
        {R"("engine_args": ["--a", 1])", false},
        {R"("engine_args": [])", true},
    };
    TempDir tmp;
    Paths paths{tmp.path()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // Every text carries a non-empty api_key, so loading never has to generate and save one.
        // The member under test is the only other member.
        const std::string text = std::string(R"({"api_key": "k", )") + c.member + "}";
        const std::string message = invalid_config_message(paths, text);
        if (c.accepted) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_TRUE(util::starts_with(
                message, "Invalid config file " + paths.config_file().string() + ": "))
                << message;
            // The report names the key at fault.
            std::string key = std::string(c.member).substr(1);
            key = key.substr(0, key.find('"'));
            EXPECT_NE(message.find(key), std::string::npos) << message;
        }
    }
}

TEST(Settings, InvalidFilesEndTheProgram) {
    TempDir tmp;
    Paths paths{tmp.path()};
    const std::string prefix = "Invalid config file " + paths.config_file().string() + ": ";
    // The cases are: a top-level array, a truncated object, empty text, null, a bare string, extra
    // bytes before the brace, two values in a row, and a number too large for a double.
    for (const std::string& text :
         {std::string("[1, 2]"), std::string("{\"port\": 9810"), std::string(""),
          std::string("null"), std::string("\"text\""), std::string("\xEF\xBB\xBF{}"),
          std::string("{} {}"), std::string(R"({"generation_timeout_s": 1e400})")}) {
        SCOPED_TRACE(text);
        std::string message = invalid_config_message(paths, text);
        EXPECT_TRUE(util::starts_with(message, prefix)) << message;
        // The message must carry some detail after the file prefix.
        EXPECT_GT(message.size(), prefix.size());
    }
    // Every rejected key is reported.
    std::string message =
        invalid_config_message(paths, R"({"port": 0, "max_queue": 0, "backend": "gpu"})");
    for (const char* key : {"port", "max_queue", "backend"})
        EXPECT_NE(message.find(key), std::string::npos) << message;
    EXPECT_NE(message.find("backend: Input should be 'auto', 'cuda', 'vulkan', 'metal' or 'cpu'"),
              std::string::npos)
        << message;
    // A whole number beyond what the record can hold gets the bounds message, not a wrapped value.
    message = invalid_config_message(paths, R"({"max_queue": 1e10})");
    EXPECT_NE(message.find("max_queue: Input should be less than or equal to 2147483647"),
              std::string::npos)
        << message;
}

TEST(Settings, InvalidConfigIsNotAnOrdinaryFailure) {
    TempDir tmp;
    Paths paths{tmp.path()};
    write_file(paths.config_file(), "{");
    bool ordinary = false, ends_program = false;
    try {
        // The inner handler catches anything derived from std::exception. The outer one only sees
        // InvalidConfig if it is not such a type, which is what this test requires.
        try {
            load_settings(paths);
        } catch (const std::exception&) {
            ordinary = true;
        }
    } catch (const InvalidConfig&) {
        ends_program = true;
    }
    EXPECT_FALSE(ordinary);
    EXPECT_TRUE(ends_program);
}

TEST(Settings, UnreadableFilesAreOrdinaryFailures) {
    TempDir tmp;
    Paths paths{tmp.path()};
    // Bytes that are not UTF-8 (inside a string, where a JSON reader might let them pass).
    write_file(paths.config_file(), "{\"host\": \"caf\xE9\"}");
    // Bytes that are not UTF-8 raise Error, not InvalidConfig, and the file is left untouched.
    EXPECT_THROW(load_settings(paths), Error);
    EXPECT_EQ(read_file(paths.config_file()), "{\"host\": \"caf\xE9\"}");
    // A folder in the way.
    fs::remove(paths.config_file());
    fs::create_directories(paths.config_file());
    // With a directory where the file should be, the filesystem error propagates as it is.
    EXPECT_THROW(load_settings(paths), fs::filesystem_error);
}

TEST(Settings, SavedTextIsAsciiWithExactNumbers) {
    TempDir tmp;
    // Two missing folder levels: saving must create the parent folders.
    Paths paths{tmp / "new" / "data"};
    Settings s;
    s.api_key = "key";
    s.host = "h\xC3\xA9te\xF0\x9F\x98\x80";  // é and an emoji
    s.device = "dev \"quoted\"";
    s.idle_unload_minutes = 2.5;
    s.output_ttl_hours = 48.0;
    s.generation_timeout_s = 120;
    s.cors_origins = {"http://a", "http://b"};
    s.engine_args = {"--x"};
    save_settings(paths, s);
    const std::string text = read_file(paths.config_file());
    EXPECT_EQ(text,
              "{\n"
              "  \"host\": \"h\\u00e9te\\ud83d\\ude00\",\n"
              "  \"port\": 9810,\n"
              "  \"api_key\": \"key\",\n"
              "  \"backend\": \"auto\",\n"
              "  \"device\": \"dev \\\"quoted\\\"\",\n"
              "  \"default_model\": \"auto\",\n"
              "  \"idle_unload_minutes\": 2.5,\n"
              "  \"max_queue\": 32,\n"
              "  \"output_ttl_hours\": 48.0,\n"
              "  \"generation_timeout_s\": 120,\n"
              "  \"cors_origins\": [\n"
              "    \"http://a\",\n"
              "    \"http://b\"\n"
              "  ],\n"
              "  \"engine_args\": [\n"
              "    \"--x\"\n"
              "  ]\n"
              "}");
    // What is written reads back as the same record.
    Settings back = load_settings(paths);
    EXPECT_EQ(back.host, s.host);
    EXPECT_EQ(back.device, s.device);
    // 48.0 reads back as the same value, so the written form loses nothing.
    EXPECT_EQ(back.output_ttl_hours, 48.0);
    EXPECT_EQ(back.cors_origins, s.cors_origins);
}

TEST(Settings, FailedSaveLeavesTheFileAndNoTemporaryFile) {
    TempDir tmp;
    Paths paths{tmp.path()};
    // A non-empty folder named config.json refuses the rename.
    fs::create_directories(paths.config_file() / "inside");
    EXPECT_THROW(save_settings(paths, Settings{}), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(paths.config_file() / "inside"));
    // After the failed save the directory is intact and no temporary file is left beside it.
    EXPECT_TRUE(only_config_in(paths.root));
}

TEST(Settings, ConcurrentSavesNeverLeaveAnUnreadableFile) {
    TempDir tmp;
    Paths paths{tmp.path()};
    save_settings(paths, Settings{});
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, failed_saves{0};
    // The reader parses the file in a loop while the writers save. Any moment where the file is
    // partial or missing counts as a bad read.
    std::thread reader([&] {
        while (!done) {
            try {
                Settings::from_json(Json::parse(read_file(paths.config_file())));
            } catch (...) {
                ++bad_reads;
            }
        }
    });
    std::vector<std::thread> writers;
    std::set<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        Settings s;
        // Each writer has a different size, 50 + i*37 entries of 100 characters (for example, i =
        // 7 gives 309 entries). A torn or mixed write would therefore fail to parse or validate.
        s.engine_args.assign(static_cast<size_t>(50 + i * 37), std::string(100, 'a' + i));
        // Each default-built record generates its own key, so the final key identifies which
        // writer's save won.
        keys.insert(s.api_key);
        // s is captured by value, so every thread saves its own copy.
        writers.emplace_back([&paths, &failed_saves, s] {
            for (int round = 0; round < 25; ++round) {
                try {
                    save_settings(paths, s);
                } catch (...) {
                    ++failed_saves;
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(failed_saves, 0);
    Settings last = load_settings(paths);
    // The file left at the end must be exactly one writer's record.
    EXPECT_TRUE(keys.count(last.api_key));
    EXPECT_TRUE(only_config_in(paths.root));
}

TEST(Settings, LanExposure) {
    // Only these three exact host strings count as local.
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
        Settings s;
        s.host = host;
        EXPECT_FALSE(s.is_lan_exposed()) << host;
    }
    for (const char* host : {"0.0.0.0", "::", "127.0.0.2", "LOCALHOST", "192.168.1.5", ""}) {
        Settings s;
        s.host = host;
        EXPECT_TRUE(s.is_lan_exposed()) << host;
    }
}

TEST(Settings, GeneratedKeys) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string key = generate_api_key();
        EXPECT_EQ(key.size(), 47u);
        EXPECT_EQ(key.substr(0, 4), "tis-");
        // Every character after the prefix must come from the letters, the digits, '-' or '_'.
        EXPECT_EQ(key.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
                  std::string::npos)
            << key;
        seen.insert(key);
    }
    // Twenty calls must give twenty distinct keys.
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(API_KEY_PREFIX.size(), 4u);
    // Each record built without a key makes its own.
    EXPECT_NE(Settings{}.api_key, Settings{}.api_key);
}
