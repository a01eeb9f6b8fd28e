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

// Where the tool's standard output goes.
enum class ToolOutput {
    kCaptured,        // a file, read back into ToolRun::out
    kFullDevice,      // /dev/full: fully buffered, and the final flush fails
    kClosedPipe,      // a pipe whose reader closed before the tool started
    kHungUpTerminal,  // a terminal's side of a pty whose other side closed: line-buffered, so
                      // the failure comes with the line's own printf and no flush reports it
};

// Runs pelkctl with args (under the cross build's emulator, if any), standard input from
// /dev/null and SIGPIPE at its default action, as a shell starts it.
ToolRun run_tool(const std::vector<std::string>& args, ToolOutput output = ToolOutput::kCaptured);

#endif  // PELKCTL_TESTS_RUN_TOOL_H
