/*
 * Puts awkward files and groups in the library's way, and runs calls in a child process while the
 * platform misbehaves. The faults in mid-call come from a tracer hook, which waits for the first
 * matching system call on the store file, does its damage while the child is stopped there, and
 * lets it run on untraced. The call's result returns as the child's exit status, and a flag set by
 * the hook proves that the fault took place.
 */
#include "platform_faults.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tracer.h"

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
    // Both names now share one inode, so a write or change of owner through the store path shows
    // at kElsewhere too. link needs both on one file system.
    ASSERT_EQ(link(kElsewhere, sandbox::kStorePath), 0) << strerror(errno);
}

void put_group_larger_than_the_buffer() {
    // 400 members of 12 bytes come to 4800 bytes, more than 4096.
    sandbox::enlarge_group(400);
}

void put_group_within_the_buffer() {
    sandbox::enlarge_group(150);
}

// Returns whether there is a new file to look at: false where creation itself needs a block, as on
// xfs, true where an empty file is left, as on tmpfs.
bool expect_what_a_full_partition_leaves_of_a_new_file() {
    if (sandbox::persist_file_system().creation_needs_a_block) {
        struct stat st;
        EXPECT_NE(lstat(sandbox::kStorePath, &st), 0) << "a store file was made";
        return false;
    }
    expect_file(sandbox::kStorePath, {}, 0600, sandbox::kBluetoothUid, sandbox::kBluetoothGid);
    return true;
}

namespace {

// Runs call in a child, traced through hook when there is one, prepared in the child by prepare,
// and decodes how the child ended.
int32_t run_in_child(const std::function<void()>& prepare, const std::function<int32_t()>& call,
                     const tracer::Hook* hook) {
    tracer::Child child;
    std::string error;
    int status = 0;
    bool ran =
        child.start(
            hook != nullptr,
            [&] {
                prepare();
                return call();
            },
            &error) &&
        (hook != nullptr ? child.trace(*hook, &status, &error) : child.wait(&status, &error));
    if (!ran) {
        ADD_FAILURE() << error;
        return kKilled;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the call ended the process: "
                      << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "not exited");
        return kKilled;
    }
    // An exit status keeps only the low 8 bits, so -1 arrives as 255 and the cast makes it -1
    // again. Results outside -128 to 127 would not survive the trip.
    return static_cast<int8_t>(WEXITSTATUS(status));
}

}  // namespace

int32_t run_with_file_size_limit(off_t limit, const std::function<int32_t()>& call) {
    return run_in_child(
        [limit] {
            // An ignored signal stays ignored in a child, and the write would then fail with EFBIG
            // instead of raising the signal's default action. The limit is set here too, so it
            // ends with the child.
            signal(SIGXFSZ, SIG_DFL);
            sandbox::limit_file_size(limit);
        },
        call, nullptr);
}

namespace {

bool is_store_write(const tracer::Stop& stop) {
    return stop.nr == SYS_write &&
           tracer::is_store_descriptor(stop.pid, static_cast<long long>(stop.args[0]));
}

// The first write on the store file cut to `bytes`; at its exit, when cut_to is not negative, the
// file cut to that size.
int32_t cut_first_store_write(size_t bytes, off_t cut_to, const std::function<int32_t()>& call) {
    bool cut = false;
    tracer::Hook hook = [&](const tracer::Stop& stop) {
        if (!is_store_write(stop)) {
            return tracer::Next::kTrace;
        }
        // Reached only when cut_to is not negative, as otherwise the child was released at the
        // entry. The write is done but the call hasn't seen its result, so the file shrinks before
        // its next step.
        if (!stop.entry) {
            EXPECT_EQ(truncate(sandbox::kStorePath, cut_to), 0) << strerror(errno);
            return tracer::Next::kRunFree;
        }
        EXPECT_GT(stop.args[2], bytes) << "the write to cut is no longer than the cut";
        // Lowering the count makes the kernel itself do the short write: 17 bytes cut to 5 put 5
        // in the file and return 5. Later writes keep their length.
        EXPECT_TRUE(tracer::set_argument(stop.pid, 2, bytes)) << strerror(errno);
        cut = true;
        // Once the write is cut, the child runs on untraced to its end, unless the file is to be
        // cut at its exit.
        return cut_to < 0 ? tracer::Next::kRunFree : tracer::Next::kTrace;
    };
    int32_t result = run_in_child([] {}, call, &hook);
    EXPECT_TRUE(cut) << "the call made no write to cut short";
    return result;
}

}  // namespace

int32_t run_with_short_write(size_t bytes, const std::function<int32_t()>& call) {
    return cut_first_store_write(bytes, -1, call);
}

int32_t run_with_short_write_then_cut(size_t bytes, off_t cut_to,
                                      const std::function<int32_t()>& call) {
    return cut_first_store_write(bytes, cut_to, call);
}

int32_t run_with_path_unlinked_before_first_write(const std::function<int32_t()>& call) {
    bool unlinked = false;
    tracer::Hook hook = [&](const tracer::Stop& stop) {
        if (!stop.entry || !is_store_write(stop)) {
            return tracer::Next::kTrace;
        }
        // The descriptor is already open, so the write still succeeds, but on a file that no
        // longer has this name.
        EXPECT_EQ(unlink(sandbox::kStorePath), 0) << strerror(errno);
        unlinked = true;
        return tracer::Next::kRunFree;
    };
    int32_t result = run_in_child([] {}, call, &hook);
    EXPECT_TRUE(unlinked) << "the call made no write on the store file";
    return result;
}

int32_t run_with_file_cut_before_first_pread(off_t cut_to, const std::function<int32_t()>& call) {
    bool cut = false;
    tracer::Hook hook = [&](const tracer::Stop& stop) {
        if (!stop.entry || stop.nr != SYS_pread64 ||
            !tracer::is_store_descriptor(stop.pid, static_cast<long long>(stop.args[0]))) {
            return tracer::Next::kTrace;
        }
        // Anything the call learned of the file's size before this is now out of date: with cut_to
        // 9, a pread of 17 bytes from offset 0 returns 9.
        EXPECT_EQ(truncate(sandbox::kStorePath, cut_to), 0) << strerror(errno);
        cut = true;
        return tracer::Next::kRunFree;
    };
    int32_t result = run_in_child([] {}, call, &hook);
    EXPECT_TRUE(cut) << "the call made no pread of the store file";
    return result;
}
