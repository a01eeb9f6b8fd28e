// Runs the built pelkctl as a child process and collects what it did.
#ifndef PELKCTL_TESTS_RUN_TOOL_H
#define PELKCTL_TESTS_RUN_TOOL_H

#include <string>
#include <vector>

struct ToolRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs pelkctl with args (under the cross build's emulator, if any), standard input from
// /dev/null. stdout_path, when given, receives standard output instead of the capture.
ToolRun run_tool(const std::vector<std::string>& args, const char* stdout_path = nullptr);

#endif  // PELKCTL_TESTS_RUN_TOOL_H
