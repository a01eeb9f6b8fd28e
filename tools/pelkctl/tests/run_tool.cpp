#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool_under_test.h"

namespace {

std::vector<const char*> command(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {PELKCTL_EMULATOR_ARGS PELKCTL_PATH};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    return argv;
}

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void exec_tool(const std::vector<const char*>& argv, int out_fd, int err_fd,
                            const char* stdout_path, const ToolUser* user) {
    int in_fd = open("/dev/null", O_RDONLY);
    if (stdout_path != nullptr) {
        out_fd = open(stdout_path, O_WRONLY);
    }
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0) {
        _exit(126);
    }
    if (user != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
        _exit(126);
    }
    execvp(argv[0], const_cast<char* const*>(argv.data()));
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

ToolRun run_tool(const std::vector<std::string>& args, const char* stdout_path,
                 const ToolUser* user) {
    ToolRun run;
    std::vector<const char*> argv = command(args);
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
    pid_t pid = fork();
    if (pid == 0) {
        exec_tool(argv, out[1], err[1], stdout_path, user);
    }
    close(out[1]);
    close(err[1]);
    if (pid > 0) {
        collect(out[0], err[0], &run);
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid) {
            run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
    }
    close(out[0]);
    close(err[0]);
    return run;
}
