#include "run_tool.h"

#include <fcntl.h>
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

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void exec_tool(const std::vector<const char*>& argv, int out_fd, int err_fd,
                            const char* stdout_path) {
    int in_fd = open("/dev/null", O_RDONLY);
    if (stdout_path != nullptr) {
        out_fd = open(stdout_path, O_WRONLY);
    }
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0) {
        _exit(126);
    }
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    const char* why = strerror(errno);
    (void)!write(2, why, strlen(why));
    _exit(127);
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const char* stdout_path) {
    ToolRun run;
    std::vector<const char*> argv = command(args);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    if (out == nullptr || err == nullptr) {
        run.err = "tmpfile failed";
    } else {
        pid_t pid = fork();
        if (pid == 0) {
            exec_tool(argv, fileno(out), fileno(err), stdout_path);
        }
        int wstatus = 0;
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
            run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        run.out = read_back(out);
        run.err = read_back(err);
    }
    if (out != nullptr) {
        fclose(out);
    }
    if (err != nullptr) {
        fclose(err);
    }
    return run;
}
