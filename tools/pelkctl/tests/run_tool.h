// Runs the built pelkctl as a child process and collects what it did.
#ifndef PELKCTL_TESTS_RUN_TOOL_H
#define PELKCTL_TESTS_RUN_TOOL_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ToolRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Who the tool runs as: the test's own user (root) unless a user is given, with that group and
// no other.
struct ToolUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Runs pelkctl with args (under the cross build's emulator, if any), standard input from
// /dev/null. stdout_path, when given, receives standard output instead of the capture. Both
// outputs come through pipes, which a file-size limit put on the tool doesn't reach.
ToolRun run_tool(const std::vector<std::string>& args, const char* stdout_path = nullptr,
                 const ToolUser* user = nullptr);

#endif  // PELKCTL_TESTS_RUN_TOOL_H
