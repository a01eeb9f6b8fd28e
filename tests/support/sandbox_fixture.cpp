/*
 * Compares the number of open descriptors before and after each test.
 */
#include "sandbox_fixture.h"

#include <dirent.h>

#include "sandbox.h"

int open_fd_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    // The count takes in ".", ".." and opendir's own descriptor, which cancel out when two counts
    // are compared.
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

void SandboxTest::SetUp() {
    sandbox::reset();
    fds_at_start_ = open_fd_count();
}

void SandboxTest::TearDown() {
    EXPECT_EQ(open_fd_count(), fds_at_start_) << "a descriptor was left open";
}
