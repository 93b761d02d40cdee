// Engine process binding: an engine started through the child-process layer dies with the
// process that started it, even when that process is killed with SIGKILL.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "image_server/engine/procutil.hpp"
#include "image_server/platform/process.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"
#include "test_http_client.hpp"

namespace fs = std::filesystem;
using image_server::Json;
using namespace image_server::platform;

namespace {

// Reads one line from `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

bool answers(int port) {
    try {
        return test_support::http_call(port, "GET", "/sdcpp/v1/capabilities").status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

TEST(EngineProcessBinding, EngineDiesWhenItsServerIsKilled) {
    test_support::TempDir dir;
    test_support::write_file(dir / "model.gguf", "weights");
    fs::path engine = test_support::install_test_engine(dir / "bin", "cpu");
    int port = free_loopback_port();

    SpawnOptions options;
    options.argv = {test_support::test_program("engine-parent").string(), engine.string(), "--listen-ip",
                    "127.0.0.1", "--listen-port", std::to_string(port), "--diffusion-model",
                    (dir / "model.gguf").string()};
    options.output = Output::separate;
    ChildProcess server(options);
    std::string line = read_line(server.output_fd(), std::chrono::seconds(60));
    ASSERT_FALSE(line.empty()) << "the helper did not report its engine";
    int engine_pid = std::stoi(line);

    // A descriptor of the engine process itself, so its end is seen even though it is not our
    // child (and no recycled process id can be mistaken for it).
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, engine_pid, 0));
    ASSERT_GE(pidfd, 0) << "the engine is not running";
    // Wait until the engine program itself runs and serves, not merely its start-up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answers(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(answers(port)) << "the engine never answered";

    server.kill();
    server.wait();
    pollfd p{pidfd, POLLIN, 0};
    bool gone = ::poll(&p, 1, 2000) == 1;
    if (!gone) ::kill(engine_pid, SIGKILL);  // do not leave it behind
    ::close(pidfd);
    EXPECT_TRUE(gone) << "the engine outlived its server by more than 2 s";
}
