#include "run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool_under_test.h"

namespace {

std::string read_back(FILE* file) {
    std::string text;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0) {
        text.append(buf, n);
    }
    return text;
}

std::vector<const char*> command(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {PELKCTL_EMULATOR_ARGS PELKCTL_PATH};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    return argv;
}

// The descriptor for the tool's standard output, or -1.
int output_fd(ToolOutput output, FILE* captured) {
    switch (output) {
        case ToolOutput::kCaptured:
            return fcntl(fileno(captured), F_DUPFD_CLOEXEC, 3);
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
[[noreturn]] void exec_tool(const std::vector<const char*>& argv, int out_fd, int err_fd) {
    int in_fd = open("/dev/null", O_RDONLY);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0 || sigaction(SIGPIPE, &dfl, nullptr) != 0) {
        _exit(126);
    }
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    const char* why = strerror(errno);
    (void)!write(2, why, strlen(why));
    _exit(127);
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, ToolOutput output) {
    ToolRun run;
    std::vector<const char*> argv = command(args);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    int out_fd = out == nullptr ? -1 : output_fd(output, out);
    if (out == nullptr || err == nullptr) {
        run.err = "tmpfile failed";
    } else if (out_fd < 0) {
        run.err = std::string("standard output for the tool: ") + strerror(errno);
    } else {
        pid_t pid = fork();
        if (pid == 0) {
            exec_tool(argv, out_fd, fileno(err));
        }
        int wstatus = 0;
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
            run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        run.out = read_back(out);
        run.err = read_back(err);
    }
    if (out_fd >= 0) {
        close(out_fd);
    }
    if (out != nullptr) {
        fclose(out);
    }
    if (err != nullptr) {
        fclose(err);
    }
    return run;
}
