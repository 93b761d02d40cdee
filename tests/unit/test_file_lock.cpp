// The lock file: "held by another" is only what the system says it is.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

#include "image_server/platform/file_lock.hpp"
#include "test_helpers.hpp"

using image_server::platform::FileLock;

namespace {
// While set, flock fails with this error number, as a file system without lock records would.
std::atomic<int> flock_failure{0};
}  // namespace

// Stands in for the C library's flock in this test program; passes every call through to it
// unless a test asks for a failure.
extern "C" int flock(int fd, int operation) {
    if (int err = flock_failure.load()) {
        errno = err;
        return -1;
    }
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

TEST(FileLock, HeldMeansHeldAndOtherErrorsAreFailures) {
    test_support::TempDir tmp;
    const auto path = tmp / "file.lock";
    {
        auto held = FileLock::try_acquire(path);
        ASSERT_TRUE(held);
        EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    }
    for (int err : {ENOLCK, EINVAL}) {
        flock_failure = err;
        try {
            FileLock::try_acquire(path);
            ADD_FAILURE() << "taken for a lock held by another";
        } catch (const std::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), err);
            EXPECT_EQ(e.path1(), path);
        }
        flock_failure = 0;
    }
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}
