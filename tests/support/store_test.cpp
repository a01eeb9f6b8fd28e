/*
 * Resets the sandbox around each test, checks for descriptors left open, and gives direct access
 * to the store file. A call that may be killed, or that needs a file-size limit, runs in a forked
 * child, and its result comes back through the one byte of the child's exit status.
 */
#include "store_test.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandbox.h"

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes store_bytes() {
    Bytes bytes;
    EXPECT_TRUE(sandbox::read_store(&bytes)) << "store file: " << strerror(errno);
    return bytes;
}

void put_store(const Bytes& bytes, mode_t mode) {
    ASSERT_TRUE(sandbox::write_store(bytes, mode)) << "store file: " << strerror(errno);
}

bool store_exists() {
    struct stat st;
    // A symlink whose target is gone still counts as existing, since lstat looks at the link
    // itself.
    return lstat(sandbox::kStorePath, &st) == 0;
}

struct stat store_stat() {
    struct stat st = {};
    EXPECT_EQ(lstat(sandbox::kStorePath, &st), 0) << strerror(errno);
    return st;
}

int open_fd_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

nv_persist_params make_record(uint32_t id, uint32_t locked, const Bytes& value) {
    nv_persist_params record = {};
    record.item_id = id;
    record.locked = locked;
    record.length = static_cast<uint8_t>(value.size());
    // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
    std::copy_n(value.begin(), std::min(value.size(), sizeof(record.value)), record.value);
    return record;
}

int32_t run_with_file_size_limit(off_t limit, const std::function<int32_t()>& call) {
    pid_t pid = fork();
    if (pid == 0) {
        // The signal action and the limit belong to the process, so setting them after the fork
        // leaves the test process as it was.
        signal(SIGXFSZ, SIG_DFL);
        sandbox::limit_file_size(limit);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be printed twice. A result of -1 leaves as 255.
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
    // The cast brings the sign back: 255 becomes -1.
    return static_cast<int8_t>(WEXITSTATUS(status));
}

void StoreTest::SetUp() {
    sandbox::reset();
    // Counted after the reset, so that a descriptor the reset leaves open isn't held against the
    // test.
    fds_at_start_ = open_fd_count();
}

void StoreTest::TearDown() {
    EXPECT_EQ(open_fd_count(), fds_at_start_) << "a descriptor was left open";
}
