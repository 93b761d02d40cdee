/*
 * Sets environment variables for the length of a scope, and writes shell scripts that record the
 * arguments and input they were run with.
 */
#include "stand_ins.hpp"

#include <cstdlib>

#include "image_server/util/text.hpp"

namespace test_support {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied, since the string getenv returns can change once the variable is set
    // again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// A variable that was absent before is removed again rather than left set.
ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

StandInPrograms::StandInPrograms() { std::filesystem::create_directories(bin()); }

void StandInPrograms::add(const std::string& name, int status, const std::string& extra) {
    // The arguments go to a .tmp file, which is moved into place only after standard input has
    // been read to its end, so called() sees .args only once both records are complete.
    const auto file = bin() / name;
    // The script finds its own tools on a PATH of its own.
    write_file(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record(name + ".args").string() + ".tmp'\n"
                     "cat > '" + record(name + ".input").string() + "'\n"
                     "mv '" + record(name + ".args").string() + ".tmp' '" + record(name + ".args").string() + "'\n" +
                     extra + "\nexit " + std::to_string(status) + "\n");
    // owner_all lets the owner read, write and run the script; no one else gets any permission.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

bool StandInPrograms::called(const std::string& name) const {
    return std::filesystem::exists(record(name + ".args"));
}

std::vector<std::string> StandInPrograms::args(const std::string& name) const {
    return image_server::util::split_lines(read_file(record(name + ".args")));
}

std::string StandInPrograms::input(const std::string& name) const {
    return read_file(record(name + ".input"));
}

}  // namespace test_support
