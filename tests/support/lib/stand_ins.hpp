// Stand-ins for the desktop programs a tray program runs (dialogs, clipboard, opener): small
// scripts that record how they were called, and an environment variable set for a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_helpers.hpp"

namespace test_support {

// Sets (or, with none, removes) an environment variable of this process while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder of stand-in programs ("bin") meant to be the whole PATH of whoever runs them, so no
// real dialog, clipboard or browser program is reached. Each one records its arguments (one per
// line) and its standard input, runs an extra script line, and exits with a status.
class StandInPrograms {
public:
    StandInPrograms();
    void add(const std::string& name, int status = 0, const std::string& extra = "");
    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path record(const std::string& name) const { return dir_.path() / name; }
    bool called(const std::string& name) const;
    std::vector<std::string> args(const std::string& name) const;
    std::string input(const std::string& name) const;

private:
    TempDir dir_;
};

}  // namespace test_support
