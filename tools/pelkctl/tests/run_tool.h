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

// Where the tool's standard output goes.
enum class ToolOutput {
    kCaptured,        // a pipe, read into ToolRun::out
    kFullDevice,      // /dev/full: fully buffered, and the final flush fails
    kClosedPipe,      // a pipe whose reader closed before the tool started
    kHungUpTerminal,  // a terminal's side of a pty whose other side closed: line-buffered, so
                      // the failure comes with the line's own printf and no flush reports it
    kFile,            // a regular file, read back into ToolRun::out: a file-size limit reaches it
};

// Who the tool runs as: the test's own user (root) unless a user is given, with that group and
// these supplementary groups.
struct ToolUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups = {};
};

// A change the child makes to itself before the tool starts, as root and before it takes the
// user's ids: async-signal-safe calls only. False when it fails (the run then ends with 126).
using ToolSetup = bool (*)();

// The child's mounts its own, none of them reaching the sandbox.
bool private_mounts();

// Platforms the sandbox's own calls can't stage, set up in a mount namespace of the tool's own:
// /proc not mounted; the persist partition not mounted, with the store's directory made on what
// lies below its mount point, as pelk.rc's mkdir makes it there when the mount failed.
bool without_proc();
bool persist_not_mounted();

// Whether the tool runs under a user-mode emulator (a cross build), whose own system calls are
// then the ones a filter or a missing /proc meets.
bool tool_is_emulated();

// Whether PELKCTL_UNDER puts the tool under another (which may need /proc, and files of its own
// that a file-size limit cuts).
bool tool_runs_under_another();

// Runs pelkctl with args (under the cross build's emulator, if any, and under the command
// PELKCTL_UNDER names, if set), standard input from
// /dev/null and SIGPIPE at its default action, as a shell starts it. What is captured comes
// through pipes, which a file-size limit put on the tool doesn't reach.
ToolRun run_tool(const std::vector<std::string>& args, ToolOutput output = ToolOutput::kCaptured,
                 const ToolUser* user = nullptr, ToolSetup in_child = nullptr);

#endif  // PELKCTL_TESTS_RUN_TOOL_H
