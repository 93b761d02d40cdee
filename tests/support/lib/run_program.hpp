// Runs a program as a child process (no shell) and collects its output.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ProgramResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string output;  // standard output and error, merged
};

// Runs `argv` (argv[0] is the program's path) to its end.
ProgramResult run_program(const std::vector<std::string>& argv);

}  // namespace test_support
