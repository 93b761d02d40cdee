// A child process for the tests of the child-process layer. The first argument picks what it
// does:
//   list-fds               one line per open descriptor: "<number> <target>" (the listing's own
//                          descriptor left out)
//   print-args ARGS...     each argument on a line, then "cwd=<working folder>"
//   signals                the SigBlk and SigIgn lines of /proc/self/status
//   ignore-term            ignores SIGTERM, prints "ready", sleeps
//   sleep                  prints "ready", sleeps
//   exit N                 prints "out" to standard output and "err" to standard error, exits N
//   chatty N               writes N bytes to standard error and N to standard output, in turns
//   spawn-child-and-wait   starts "proc-helper sleep" through the platform layer, prints the
//                          child's pid, sleeps
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "image_server/platform/process.hpp"

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) std::exit(3);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_line(int fd, const std::string& text) {
    std::string line = text + "\n";
    write_all(fd, line.data(), line.size());
}

[[noreturn]] void sleep_long() {
    for (int i = 0; i < 600; ++i) ::sleep(1);
    std::exit(0);
}

int list_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 2;
    int own = ::dirfd(dir);
    std::string out;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        out += std::to_string(fd) + " " + target + "\n";
    }
    ::closedir(dir);
    write_all(1, out.data(), out.size());
    return 0;
}

int signals() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) write_line(1, line);
    return 0;
}

int chatty(long long bytes) {
    std::string chunk(4096, 'x');
    for (long long done = 0; done < bytes;) {
        size_t n = static_cast<size_t>(std::min<long long>(bytes - done, 4096));
        write_all(2, chunk.data(), n);
        write_all(1, chunk.data(), n);
        done += static_cast<long long>(n);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "list-fds") return list_fds();
    if (mode == "print-args") {
        for (int i = 2; i < argc; ++i) write_line(1, argv[i]);
        write_line(1, "cwd=" + std::filesystem::current_path().string());
        return 0;
    }
    if (mode == "signals") return signals();
    if (mode == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
        write_line(1, "ready");
        sleep_long();
    }
    if (mode == "sleep") {
        write_line(1, "ready");
        sleep_long();
    }
    if (mode == "exit" && argc >= 3) {
        write_line(1, "out");
        write_line(2, "err");
        return std::atoi(argv[2]);
    }
    if (mode == "chatty" && argc >= 3) return chatty(std::atoll(argv[2]));
    if (mode == "spawn-child-and-wait") {
        image_server::platform::SpawnOptions options;
        options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "sleep"};
        options.output = image_server::platform::Output::discard;
        image_server::platform::ChildProcess child(options);
        write_line(1, std::to_string(child.pid()));
        sleep_long();
    }
    return 2;
}
