#include "file_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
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
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              fchmod(fd, mode) == 0 && fchown(fd, 0, 0) == 0;
    close(fd);
    ASSERT_TRUE(ok) << path << ": " << strerror(errno);
}

bool store_exists() {
    struct stat st;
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
    Bytes got(bytes.size() + 16);
    ssize_t n = read(fd, got.data(), got.size());
    close(fd);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, bytes);
}

bool is_store_descriptor(pid_t pid, long long fd) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/fd/%lld", static_cast<int>(pid), fd);
    char target[sizeof(sandbox::kStorePath) + 1];
    ssize_t n = readlink(link, target, sizeof(target));
    return n == static_cast<ssize_t>(sizeof(sandbox::kStorePath) - 1) &&
           memcmp(target, sandbox::kStorePath, sizeof(sandbox::kStorePath) - 1) == 0;
}

mode_t current_mask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

int32_t run_with_file_size_limit(off_t limit, const std::function<int32_t()>& call) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_DFL);
        sandbox::limit_file_size(limit);
        _exit(static_cast<uint8_t>(call()));
    }
    int status = 0;
    EXPECT_GT(pid, 0) << strerror(errno);
    EXPECT_EQ(waitpid(pid, &status, 0), pid) << strerror(errno);
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the call ended the process: "
                      << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "not exited");
        return kKilled;
    }
    return static_cast<int8_t>(WEXITSTATUS(status));
}
