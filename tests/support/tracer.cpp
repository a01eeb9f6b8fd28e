/*
 * Runs a function in a forked child and, when asked, steps it with ptrace through its system
 * calls. Child::start forks, and then either wait collects a plain child or trace drives a traced
 * one, calling the hook at each entry and exit stop. The hook answers with what happens next and
 * may meanwhile call the register functions, which work only while the child is stopped. To fail a
 * call takes two stops: fail_call at the entry and finish_failed at the exit that follows.
 */
#include "tracer.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox.h"

#ifndef NT_PRSTATUS
#define NT_PRSTATUS 1  // <elf.h>'s name for the general registers
#endif

namespace tracer {
namespace {

// Where a system call's six arguments sit in the general registers.
#if defined(__x86_64__)
unsigned long long* argument_register(user_regs_struct* regs, int index) {
    // The fourth argument is in r10, not in rcx as for an ordinary function call, because the
    // syscall instruction overwrites rcx.
    unsigned long long* table[] = {&regs->rdi, &regs->rsi, &regs->rdx,
                                   &regs->r10, &regs->r8,  &regs->r9};
    return table[index];
}
#elif defined(__aarch64__)
unsigned long long* argument_register(user_regs_struct* regs, int index) {
    return &regs->regs[index];
}
#else
#error "the tracer knows the system-call registers of x86-64 and arm64 only"
#endif

// The register that holds a call's result at its exit.
#if defined(__x86_64__)
unsigned long long* result_register(user_regs_struct* regs) {
    return &regs->rax;
}
#elif defined(__aarch64__)
// On arm64 x0 carries both the first argument and the result, so what it means depends on whether
// the stop is an entry or an exit.
unsigned long long* result_register(user_regs_struct* regs) {
    return &regs->regs[0];
}
#endif

// Reads errno, so it must run straight after the call that failed, before another one can change
// it.
std::string failed(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

}  // namespace

bool set_argument(pid_t pid, int index, uint64_t value) {
    user_regs_struct regs;
    iovec io = {&regs, sizeof(regs)};
    // The index is checked first, since argument_register doesn't check it. PTRACE_GETREGSET sets
    // io's length to what it filled in, and the write below hands back that same set with one
    // register changed.
    if (index < 0 || index > 5 || ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) {
        return false;
    }
    *argument_register(&regs, index) = value;
    return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
}

// A call number no kernel has: the kernel skips the call and returns ENOSYS, which the exit stop
// then replaces.
bool fail_call(pid_t pid) {
#if defined(__x86_64__)
    user_regs_struct regs;
    iovec io = {&regs, sizeof(regs)};
    if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) {
        return false;
    }
    // orig_rax holds the call number on x86-64; rax is the result register.
    regs.orig_rax = static_cast<unsigned long long>(-1);
    return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
#elif defined(__aarch64__)
    int nr = -1;
    iovec io = {&nr, sizeof(nr)};
    // arm64 has a register set of its own for the call number; changing x8 at the entry stop would
    // not change the call made.
    return ptrace(PTRACE_SETREGSET, pid, 0x404 /* NT_ARM_SYSTEM_CALL */, &io) == 0;
#endif
}

// The kernel reports an error as a negative number in the result register: ENOSPC (28) is stored
// as -28, which the C library turns into -1 and errno 28.
bool finish_failed(pid_t pid, int error) {
    user_regs_struct regs;
    iovec io = {&regs, sizeof(regs)};
    if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) {
        return false;
    }
    *result_register(&regs) = static_cast<unsigned long long>(-static_cast<long long>(error));
    return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::start(bool traced, const std::function<int()>& body, std::string* error) {
    pid_ = fork();
    if (pid_ == 0) {
        // Stopping here, before body runs, lets trace set its options and see body's calls from
        // the first one. If this fails the child exits with 126, and trace reports that it did not
        // stop.
        if (traced && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0)) {
            _exit(126);
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice. The cast makes -1 the exit status 255.
        _exit(static_cast<uint8_t>(body()));
    }
    if (pid_ < 0) {
        *error = failed("fork");
        return false;
    }
    return true;
}

bool Child::wait(int* status, std::string* error) {
    if (waitpid(pid_, status, 0) != pid_) {
        *error = failed("waitpid");
        return false;
    }
    // With pid_ at -1 the destructor leaves alone a process id that the system may have given to
    // another process.
    pid_ = -1;
    return true;
}

bool Child::trace(const Hook& hook, int* status, std::string* error) {
    // PTRACE_O_TRACESYSGOOD marks system-call stops with 0x80, which tells them from a real
    // SIGTRAP in the loop below. PTRACE_O_EXITKILL kills the child if this process ends first.
    if (waitpid(pid_, status, 0) != pid_ || !WIFSTOPPED(*status) ||
        ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        *error = failed("the child did not stop for its tracer");
        return false;
    }
    // Kept outside the loop because an exit stop reports only the result: nr and args are still
    // those stored at the entry before it.
    Stop stop = {};
    stop.pid = pid_;
    bool free = false;
    int signal = 0;
    for (;;) {
        // After kRunFree the child stays attached, but only signals and its end stop it, so the
        // loop goes on to forward the signals.
        if (ptrace(free ? PTRACE_CONT : PTRACE_SYSCALL, pid_, nullptr, signal) != 0 ||
            waitpid(pid_, status, 0) != pid_) {
            *error = failed("tracing the child");
            return false;
        }
        // Cleared at each stop, so that a signal is delivered once and not again at the next
        // resume.
        signal = 0;
        if (WIFEXITED(*status) || WIFSIGNALED(*status)) {
            pid_ = -1;
            return true;
        }
        if (WSTOPSIG(*status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(*status);
            continue;
        }
        __ptrace_syscall_info info = {};
        // On success this request returns the number of bytes the kernel had to give, not 0.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof(info), &info) <= 0) {
            *error = failed("PTRACE_GET_SYSCALL_INFO");
            return false;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            stop.entry = true;
            stop.nr = info.entry.nr;
            memcpy(stop.args, info.entry.args, sizeof(stop.args));
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            stop.entry = false;
            stop.result = info.exit.rval;
        } else {
            continue;
        }
        switch (hook(stop)) {
            case Next::kTrace:
                break;
            case Next::kRunFree:
                free = true;
                break;
            case Next::kEnd:
                kill(pid_, SIGKILL);
                if (waitpid(pid_, status, 0) != pid_) {
                    *error = failed("waitpid");
                    return false;
                }
                pid_ = -1;
                return true;
        }
    }
}

std::string descriptor_path(pid_t pid, long long fd) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/fd/%lld", static_cast<int>(pid), fd);
    char target[256];
    ssize_t n = readlink(link, target, sizeof(target));
    // readlink adds no terminator, so the string is built from the length. A target longer than
    // 256 bytes comes back cut.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool is_store_descriptor(pid_t pid, long long fd) {
    // Once the file is unlinked, /proc adds " (deleted)" to the name, so the descriptor no longer
    // matches.
    return descriptor_path(pid, fd) == sandbox::kStorePath;
}

}  // namespace tracer
