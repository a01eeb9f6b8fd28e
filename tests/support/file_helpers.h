// The store file as a test sees it, past the library: its bytes and status, files put in place by
// hand and the mask. The records and files they hold are built by store_fixtures.h.
#ifndef PELK_TESTS_SUPPORT_FILE_HELPERS_H
#define PELK_TESTS_SUPPORT_FILE_HELPERS_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>

#include "pelk.h"
#include "sandbox.h"
#include "store_fixtures.h"

// The store file's bytes; fails the test when it can't be read.
Bytes store_bytes();
// Writes the store file as it stands on a device that wrote it earlier: owner "bluetooth",
// mode 0600 unless told otherwise.
void put_store(const Bytes& bytes, mode_t mode = 0600);
// Writes a file as a hand other than the library's would: owned by root (user and group 0),
// with the given mode. At the store path it shows whether a call rewrote the file, since the
// library gives every file it writes to "bluetooth".
void put_root_file(const char* path, const Bytes& bytes, mode_t mode);
bool store_exists();
struct stat store_stat();
// A regular file at path, not followed if a link, with exactly these bytes, mode and owner.
void expect_file(const char* path, const Bytes& bytes, mode_t mode, uid_t uid, gid_t gid);
// Something of this type (S_IFIFO, S_IFDIR, ...) still at the store path.
template <mode_t Type>
void expect_still_a() {
    struct stat st;
    ASSERT_EQ(lstat(sandbox::kStorePath, &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, Type);
}

// The process's file mode creation mask, left as it was.
mode_t current_mask();

#endif  // PELK_TESTS_SUPPORT_FILE_HELPERS_H
