/*
 * Reads and writes the store file and others directly, so that a test can set a starting state and
 * check the result apart from pelk's own calls. Helpers that return a value report a failure with
 * EXPECT and go on, since gtest's ASSERT works only in functions returning void.
 */
#include "file_helpers.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Bytes store_bytes() {
    Bytes bytes;
    EXPECT_TRUE(sandbox::read_store(&bytes)) << "store file: " << strerror(errno);
    return bytes;
}

void put_store(const Bytes& bytes, mode_t mode) {
    ASSERT_TRUE(sandbox::write_store(bytes, mode)) << "store file: " << strerror(errno);
}

void put_root_file(const char* path, const Bytes& bytes, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    // open's mode is narrowed by the umask and ignored for a file already there, so fchmod sets it
    // exactly.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              fchmod(fd, mode) == 0 && fchown(fd, 0, 0) == 0;
    close(fd);
    ASSERT_TRUE(ok) << path << ": " << strerror(errno);
}

bool store_exists() {
    struct stat st;
    // lstat doesn't follow links, so a dangling symlink counts as existing.
    return lstat(sandbox::kStorePath, &st) == 0;
}

struct stat store_stat() {
    struct stat st = {};
    EXPECT_EQ(lstat(sandbox::kStorePath, &st), 0) << strerror(errno);
    return st;
}

void expect_file(const char* path, const Bytes& bytes, mode_t mode, uid_t uid, gid_t gid) {
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0) << path << ": " << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    // The 16 spare bytes make a longer file show: with 17 expected, a 20-byte file reads as 20 and
    // differs.
    Bytes got(bytes.size() + 16);
    ssize_t n = read(fd, got.data(), got.size());
    close(fd);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, bytes);
}

mode_t current_mask() {
    // The mask can be read only by setting it, so it is 0 between these two calls.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}
