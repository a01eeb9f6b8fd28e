#include "platform_faults.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef NT_PRSTATUS
#define NT_PRSTATUS 1  // <elf.h>'s name for the general registers
#endif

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

// The registers of a tracee at a system-call stop, and in them the call's number, its first
// argument (a write's descriptor) and its third (a write's count).
struct SyscallRegs {
    user_regs_struct regs;
#if defined(__x86_64__)
    unsigned long long nr() const {
        return regs.orig_rax;
    }
    unsigned long long fd() const {
        return regs.rdi;
    }
    unsigned long long& count() {
        return regs.rdx;
    }
#elif defined(__aarch64__)
    unsigned long long nr() const {
        return regs.regs[8];
    }
    unsigned long long fd() const {
        return regs.regs[0];
    }
    unsigned long long& count() {
        return regs.regs[2];
    }
#else
#error "run_with_short_write knows the system-call registers of x86-64 and arm64 only"
#endif

    bool get(pid_t pid) {
        iovec io = {&regs, sizeof(regs)};
        return ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) == 0;
    }
    bool set(pid_t pid) {
        iovec io = {&regs, sizeof(regs)};
        return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
    }
};

}  // namespace

int32_t run_with_short_write(size_t bytes, const std::function<int32_t()>& call) {
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) {
            _exit(126);
        }
        _exit(static_cast<uint8_t>(call()));
    }
    EXPECT_GT(pid, 0) << strerror(errno);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ADD_FAILURE() << "the child did not stop for its tracer: " << strerror(errno);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return kKilled;
    }

    // System-call stops come in pairs, entry then exit; the first after the SIGSTOP is an entry.
    bool at_entry = false;
    bool cut = false;
    int signal = 0;
    for (;;) {
        // Once the write is cut, the child runs on untraced to its end.
        if (ptrace(cut ? PTRACE_CONT : PTRACE_SYSCALL, pid, nullptr, signal) != 0 ||
            waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "tracing the child: " << strerror(errno);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return kKilled;
        }
        signal = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        at_entry = !at_entry;
        SyscallRegs regs;
        if (!at_entry || !regs.get(pid) || regs.nr() != SYS_write ||
            !is_store_descriptor(pid, static_cast<long long>(regs.fd()))) {
            continue;
        }
        EXPECT_GT(regs.count(), bytes) << "the write to cut is no longer than the cut";
        regs.count() = bytes;
        EXPECT_TRUE(regs.set(pid)) << strerror(errno);
        cut = true;
    }
    EXPECT_TRUE(cut) << "the call made no write to cut short";
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the call ended the process: " << strsignal(WTERMSIG(status));
        return kKilled;
    }
    return static_cast<int8_t>(WEXITSTATUS(status));
}
