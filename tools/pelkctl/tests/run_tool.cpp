#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sandbox.h"
#include "tool_under_test.h"

namespace {

// A tool run as another user reaches the build tree through descriptors its child opened as
// root: the tree may lie below a directory that only root may search (a clone in /root), and a
// descriptor's /proc/self/fd link is followed without searching the directories above it. The
// tool is started through one, and its loader finds the library through the other.
constexpr int kToolFd = 10;
constexpr int kLibraryDirFd = 11;
constexpr char kToolByFd[] = "/proc/self/fd/10";
constexpr char kLibraryPathByFd[] = "LD_LIBRARY_PATH=/proc/self/fd/11";

// A tool the tool runs under (valgrind in CI), from PELKCTL_UNDER, words split at spaces.
const std::vector<std::string>& under() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> split;
        const char* text = getenv("PELKCTL_UNDER");
        std::string word;
        for (const char* p = text == nullptr ? "" : text;; ++p) {
            if (*p == ' ' || *p == '\0') {
                if (!word.empty()) {
                    split.push_back(word);
                }
                word.clear();
            } else {
                word += *p;
            }
            if (*p == '\0') {
                return split;
            }
        }
    }();
    return words;
}

std::vector<const char*> command(const std::vector<std::string>& args, const char* tool) {
    std::vector<const char*> argv;
    for (const std::string& word : under()) {
        argv.push_back(word.c_str());
    }
    for (const char* word : {PELKCTL_EMULATOR_ARGS tool}) {
        argv.push_back(word);
    }
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    return argv;
}

// This process's environment; for a tool run as another user, with its library found by
// descriptor.
std::vector<const char*> environment(bool library_by_fd) {
    std::vector<const char*> envp;
    for (char** var = environ; *var != nullptr; ++var) {
        if (!library_by_fd || strncmp(*var, "LD_LIBRARY_PATH=", 16) != 0) {
            envp.push_back(*var);
        }
    }
    if (library_by_fd) {
        envp.push_back(kLibraryPathByFd);
    }
    envp.push_back(nullptr);
    return envp;
}

// In the child, as root: the tool and the library's directory opened at kToolFd and
// kLibraryDirFd, left open across the exec.
bool open_build_tree() {
    int tool = open(PELKCTL_PATH, O_RDONLY);
    int dir = open(PELKCTL_LIBRARY_DIR, O_RDONLY | O_DIRECTORY);
    return tool >= 0 && dir >= 0 && dup2(tool, kToolFd) == kToolFd &&
           dup2(dir, kLibraryDirFd) == kLibraryDirFd;
}

// The descriptor for a standard output that is not captured, or -1.
int uncaptured_output_fd(ToolOutput output) {
    switch (output) {
        case ToolOutput::kCaptured:
            break;
        case ToolOutput::kFile: {
            int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            // Refused where /tmp is an overlayfs before Linux 6.6 (a container's): a named file
            // unlinked at once is as good.
            if (fd < 0 && errno == EOPNOTSUPP) {
                char name[] = "/tmp/pelkctl-output.XXXXXX";
                fd = mkostemp(name, O_CLOEXEC);
                if (fd >= 0) {
                    unlink(name);
                }
            }
            return fd;
        }
        case ToolOutput::kFullDevice:
            return open("/dev/full", O_WRONLY | O_CLOEXEC);
        case ToolOutput::kClosedPipe: {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                return -1;
            }
            close(ends[0]);
            return ends[1];
        }
        case ToolOutput::kHungUpTerminal: {
            int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[64];
            int fd = -1;
            if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                ptsname_r(master, name, sizeof(name)) == 0) {
                fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            }
            if (master >= 0) {
                close(master);  // hangs the terminal up
            }
            return fd;
        }
    }
    return -1;
}

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void exec_tool(const std::vector<const char*>& argv,
                            const std::vector<const char*>& envp, int out_fd, int err_fd,
                            const ToolUser* user, ToolSetup in_child) {
    int in_fd = open("/dev/null", O_RDONLY);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0 || sigaction(SIGPIPE, &dfl, nullptr) != 0) {
        _exit(126);
    }
    if (in_child != nullptr && !in_child()) {
        _exit(126);
    }
    if (user != nullptr &&
        (!open_build_tree() || setgroups(user->groups.size(), user->groups.data()) != 0 ||
         setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
        _exit(126);
    }
    execvpe(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    const char* why = strerror(errno);
    (void)!write(2, why, strlen(why));
    _exit(127);
}

// Reads both pipes to their ends, whichever the tool writes first.
void collect(int out_fd, int err_fd, ToolRun* run) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* texts[2] = {&run->out, &run->err};
    int open_count = 2;
    while (open_count > 0 && poll(fds, 2, -1) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

// What the tool wrote to a file given as its standard output.
std::string file_text(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool without_proc() {
    return private_mounts() && umount2("/proc", MNT_DETACH) == 0;
}

bool persist_not_mounted() {
    return private_mounts() && umount2(sandbox::kPersistDir, MNT_DETACH) == 0 &&
           (mkdir(sandbox::kStoreDir, 0770) == 0 || errno == EEXIST) &&
           chown(sandbox::kStoreDir, sandbox::kBluetoothUid, sandbox::kBluetoothGid) == 0 &&
           chmod(sandbox::kStoreDir, 0770) == 0;
}

bool tool_is_emulated() {
    constexpr const char* kEmulatorArgs[] = {PELKCTL_EMULATOR_ARGS nullptr};
    return kEmulatorArgs[0] != nullptr;
}

bool tool_runs_under_another() {
    return !under().empty();
}

ToolRun run_tool(const std::vector<std::string>& args, ToolOutput output, const ToolUser* user,
                 ToolSetup in_child) {
    ToolRun run;
    std::vector<const char*> argv = command(args, user != nullptr ? kToolByFd : PELKCTL_PATH);
    std::vector<const char*> envp = environment(user != nullptr);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.err = "pipe failed";
        return run;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        run.err = "pipe failed";
        return run;
    }
    int broken_fd = output == ToolOutput::kCaptured ? -1 : uncaptured_output_fd(output);
    if (output != ToolOutput::kCaptured && broken_fd < 0) {
        run.err = std::string("standard output for the tool: ") + strerror(errno);
    } else {
        pid_t pid = fork();
        if (pid == 0) {
            exec_tool(argv, envp, broken_fd >= 0 ? broken_fd : out[1], err[1], user, in_child);
        }
        // The child's copies close at its exec, so both pipes end when the tool does.
        close(out[1]);
        out[1] = -1;
        close(err[1]);
        err[1] = -1;
        if (pid > 0) {
            collect(out[0], err[0], &run);
            int wstatus = 0;
            if (waitpid(pid, &wstatus, 0) == pid) {
                run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            }
            if (output == ToolOutput::kFile) {
                run.out = file_text(broken_fd);
            }
        }
    }
    for (int fd : {out[0], out[1], err[0], err[1], broken_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return run;
}
