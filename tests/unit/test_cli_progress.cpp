// The console progress display and its byte counts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "image_server/cli/progress.hpp"
#include "image_server/engine/binaries.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/store/catalog.hpp"
#include "image_server/store/models.hpp"

using namespace image_server;
using cli::Progress;

namespace {

// A display drawing into memory at the times the test sets.
class Screen {
public:
    explicit Screen(bool terminal, std::string verb = "downloading")
        : out_(::open_memstream(&buffer_, &size_)),
          progress_(std::move(verb), out_, terminal, [this] { return now_; }) {}
    ~Screen() {
        std::fclose(out_);
        std::free(buffer_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Reports at `time` seconds.
    template <typename Item>
    Screen& at(double time, const Item& item, std::uint64_t done, std::uint64_t total) {
        now_ = time;
        progress_(item, done, total);
        return *this;
    }
    std::string text() {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* out_;
    double now_ = 0;
    Progress progress_;
};

}  // namespace

TEST(Human, ByteCountsInUnitsOf1024) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25: a tie goes to the even digit
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {2460378560, "2.3 GB"},
        {1099511627776, "1024.0 GB"},
        {8.0 * 1024 * 1024 * 1024 * 1024, "8192.0 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(cli::human(n), text) << n;
}

TEST(Progress, RedrawsAnItemInPlaceOnATerminal) {
    Screen screen(true);
    screen.at(10.0, std::string("a.zip"), 0, 100)
        .at(10.125, std::string("a.zip"), 50, 100)   // skipped: too soon after the last drawing
        .at(10.1875, std::string("a.zip"), 55, 100)  // skipped, and the last drawing stays at 10.0
        .at(10.25, std::string("a.zip"), 60, 100)    // 0.2 s or more after the last drawing
        .at(10.26, std::string("a.zip"), 100, 100)   // the final report is always drawn
        .at(10.27, std::string("b.zip"), 1, 8)       // no empty line after a closed line
        .at(10.28, std::string("c.zip"), 150, 100)   // ends b's open line first; over 100% closes
        .at(10.29, std::string("c.zip"), 1, 2);      // after a close the same item draws again
    EXPECT_EQ(screen.text(),
              "\r  downloading a.zip:   0.0% 0 B / 100 B   "
              "\r  downloading a.zip:  60.0% 60 B / 100 B   "
              "\r  downloading a.zip: 100.0% 100 B / 100 B   \n"
              "\r  downloading b.zip:  12.5% 1 B / 8 B   \n"
              "\r  downloading c.zip: 150.0% 150 B / 100 B   \n"
              "\r  downloading c.zip:  50.0% 1 B / 2 B   ");
}

TEST(Progress, WithoutATotalEveryReportIsDrawnAndTheLineStaysOpen) {
    Screen screen(true);
    screen.at(5.0, std::string("sd.zip"), 1024, 0).at(5.01, std::string("sd.zip"), 2048, 0);
    EXPECT_EQ(screen.text(),
              "\r  downloading sd.zip:  1.0 KB / 0 B   "
              "\r  downloading sd.zip:  2.0 KB / 0 B   ");
}

TEST(Progress, LabelsAModelFileByItsFileName) {
    Screen screen(true, "hashing");
    const ModelFile& file = FLUX2_VAE;
    screen.at(1.0, file, 1048576, 2097152);
    EXPECT_EQ(screen.text(), "\r  hashing " + file.filename() + ":  50.0% 1.0 MB / 2.0 MB   ");
}

// The display is the progress callback of the model store and of the engine-build installer.
static_assert(std::is_convertible_v<Progress, ProgressFn>);
static_assert(std::is_convertible_v<Progress, engine::InstallProgress>);

TEST(Progress, WritesWholeLinesWhenNotOnATerminal) {
    Screen screen(false, "verifying");
    screen.at(1.0, std::string("a.gguf"), 0, 10)
        .at(1.125, std::string("a.gguf"), 5, 10)  // skipped
        .at(1.25, std::string("a.gguf"), 6, 10)
        .at(1.31, std::string("b.gguf"), 1, 10)
        .at(1.32, std::string("b.gguf"), 10, 10)
        .at(2.0, std::string("sd.zip"), 1, 0)
        .at(2.125, std::string("sd.zip"), 2, 0)  // without a total the lines are thinned out too
        .at(2.25, std::string("sd.zip"), 3, 0);
    EXPECT_EQ(screen.text(),
              "  verifying a.gguf:   0.0% 0 B / 10 B\n"
              "  verifying a.gguf:  60.0% 6 B / 10 B\n"
              "  verifying b.gguf:  10.0% 1 B / 10 B\n"
              "  verifying b.gguf: 100.0% 10 B / 10 B\n"
              "  verifying sd.zip:  1 B / 0 B\n"
              "  verifying sd.zip:  3 B / 0 B\n");
}

TEST(Progress, EachReportIsACheckPointForCtrlC) {
    Screen screen(true);
    platform::InterruptScope scope;
    screen.at(1.0, std::string("a.zip"), 1, 10);
    ::raise(SIGINT);
    EXPECT_THROW(screen.at(1.01, std::string("a.zip"), 2, 10), platform::Interrupted);
    EXPECT_EQ(screen.text(), "\r  downloading a.zip:  10.0% 1 B / 10 B   ");
}
