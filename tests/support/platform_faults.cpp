#include "platform_faults.h"

#include <signal.h>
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
    ASSERT_EQ(link(kElsewhere, sandbox::kStorePath), 0) << strerror(errno);
}

void put_group_larger_than_the_buffer() {
    sandbox::enlarge_group(400);
}

void put_group_within_the_buffer() {
    sandbox::enlarge_group(150);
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
    return static_cast<int8_t>(WEXITSTATUS(status));
}

}  // namespace

int32_t run_with_file_size_limit(off_t limit, const std::function<int32_t()>& call) {
    return run_in_child(
        [limit] {
            signal(SIGXFSZ, SIG_DFL);
            sandbox::limit_file_size(limit);
        },
        call, nullptr);
}

int32_t run_with_short_write(size_t bytes, const std::function<int32_t()>& call) {
    bool cut = false;
    tracer::Hook cut_first_store_write = [&](const tracer::Stop& stop) {
        if (!stop.entry || stop.nr != SYS_write ||
            !tracer::is_store_descriptor(stop.pid, static_cast<long long>(stop.args[0]))) {
            return tracer::Next::kTrace;
        }
        EXPECT_GT(stop.args[2], bytes) << "the write to cut is no longer than the cut";
        EXPECT_TRUE(tracer::set_argument(stop.pid, 2, bytes)) << strerror(errno);
        cut = true;
        // Once the write is cut, the child runs on untraced to its end.
        return tracer::Next::kRunFree;
    };
    int32_t result = run_in_child([] {}, call, &cut_first_store_write);
    EXPECT_TRUE(cut) << "the call made no write to cut short";
    return result;
}
