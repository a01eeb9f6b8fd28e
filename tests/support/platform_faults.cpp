#include "platform_faults.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void put_symlink_to_a_store_file() {
    put_root_file(kElsewhere, kHandWritten, kHandMode);
    sandbox::place_symlink(kElsewhere);
}

void put_dangling_symlink() {
    sandbox::place_symlink(kElsewhere);
}

void put_hard_link_to_another_file() {
    put_root_file(kElsewhere, kHandWritten, kOpenToAllMode);
    // The path is freed first: the command's table starts with a file there.
    ASSERT_TRUE(unlink(sandbox::kStorePath) == 0 || errno == ENOENT) << strerror(errno);
    ASSERT_EQ(link(kElsewhere, sandbox::kStorePath), 0) << strerror(errno);
}
