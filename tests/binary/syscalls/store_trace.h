// The system calls of an strace log that concern the store file, in a form that can be compared
// with an expected list: the calls that name the file's path or directory, the calls on the
// descriptor an open of the path or of the directory returned (until it is closed) or on the -1
// of an open that failed, every umask, fchown and getrlimit (prlimit64), and the opening of the
// account databases (/etc/passwd, /etc/group) that marks each of the owner's lookups.
#ifndef PELK_TESTS_SYSCALLS_STORE_TRACE_H
#define PELK_TESTS_SYSCALLS_STORE_TRACE_H

#include <string>
#include <vector>

// One finished call as strace prints it: "[PID ]NAME(ARG, ARG, ...) = RESULT".
struct TracedCall {
    std::string name;
    std::vector<std::string> args;
    std::string result;
};

// Splits one line of strace output. False for a line that is not one whole call: a signal, an
// exit, or a call that strace printed in two halves.
bool parse_traced_call(const std::string& line, TracedCall* call);

// The store file's calls in an strace log, one a line, normalised:
//   - the open's descriptor, as an argument and as the open's result, is FD, and the
//     directory's DIRFD;
//   - strings other than paths in the store's directory, and structures and arrays, are "...";
//   - a status check through newfstatat(FD, "", ..., AT_EMPTY_PATH), which is how glibc makes
//     fstat, reads fstat(FD, ...);
//   - an account database's opening keeps its path and, when it failed, its result:
//     openat(AT_FDCWD, "/etc/passwd", ...) = ...
// A line of the log that can't be read is kept as "unreadable: LINE", so that it never passes
// unseen.
std::vector<std::string> store_calls(const std::string& log, const std::string& store_path);

// Where each call of store_calls() stands among all the log's calls of its name: its name as
// traced (newfstatat for fstat) and its ordinal, 1 for the first. strace's
// "-e inject=NAME:error=...:when=ORDINAL" makes that very call fail. An unreadable line gives an
// empty name.
struct CallSite {
    std::string name;
    int ordinal = 0;
};
std::vector<CallSite> store_call_sites(const std::string& log, const std::string& store_path);

#endif  // PELK_TESTS_SYSCALLS_STORE_TRACE_H
