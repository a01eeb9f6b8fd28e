#include "store_trace.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace {

// Skips one quoted string starting at text[i], escapes included; returns the index after it.
size_t skip_string(const std::string& text, size_t i) {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
            ++i;
        }
    }
    return i + 1;
}

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

bool is_open_call(const std::string& name) {
    return name == "open" || name == "openat" || name == "openat2" || name == "creat";
}

// The account databases the owner's lookups read: their opening marks each lookup.
bool names_account_file(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "\"/etc/passwd\"" || arg == "\"/etc/group\"") {
            return true;
        }
    }
    return false;
}

// A lookup's opening, as the C library makes it: the directory and the database named, the
// flags and a descriptor left out (they are the platform's), a failure kept.
std::string account_lookup(const TracedCall& call) {
    std::string text = call.name + "(";
    size_t i = 0;
    for (bool path = false; i < call.args.size() && !path; ++i) {
        path = !call.args[i].empty() && call.args[i][0] == '"';
        text += (i == 0 ? "" : ", ") + call.args[i];
    }
    text += i < call.args.size() ? ", ...)" : ")";
    bool failed = !call.result.empty() && call.result[0] == '-';
    return text + " = " + (failed ? call.result : "...");
}

std::string normalised_arg(const std::string& arg, const std::string& dir) {
    if (arg.find(dir) != std::string::npos) {
        return arg;  // a path in the store's directory is what the budget is about: kept whole
    }
    if (!arg.empty() && (arg[0] == '"' || arg[0] == '{' || arg[0] == '[')) {
        return "...";
    }
    return arg;
}

// fd_arg: the index of the argument that is a followed descriptor, or -1; fd_name: its name
// (FD or DIRFD), given to that argument and, when result_is_fd, to the result.
std::string normalised(TracedCall call, int fd_arg, const char* fd_name, const std::string& dir,
                       bool result_is_fd) {
    if (call.name == "newfstatat" && call.args.size() == 4 && call.args[1] == "\"\"" &&
        call.args[3] == "AT_EMPTY_PATH") {
        call.name = "fstat";
        call.args = {call.args[0], call.args[2]};
    }
    std::string text = call.name + "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        text += i == 0 ? "" : ", ";
        text += static_cast<int>(i) == fd_arg ? fd_name : normalised_arg(call.args[i], dir);
    }
    return text + ") = " + (result_is_fd ? fd_name : call.result);
}

}  // namespace

bool parse_traced_call(const std::string& line, TracedCall* call) {
    // With -f every line starts with the process id.
    size_t i = line.find_first_not_of("0123456789");
    i = i == std::string::npos ? line.size() : line.find_first_not_of(' ', i);
    size_t open = line.find('(', i);
    if (i == std::string::npos || open == std::string::npos || open == i) {
        return false;
    }
    call->name = line.substr(i, open - i);
    if (call->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
        std::string::npos) {
        return false;
    }

    call->args.clear();
    int depth = 0;
    size_t start = open + 1;
    for (i = open + 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            i = skip_string(line, i) - 1;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') || (c == ')' && depth > 0)) {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ')')) {
            std::string arg = trimmed(line.substr(start, i - start));
            if (!arg.empty() || c == ',') {
                call->args.push_back(arg);
            }
            start = i + 1;
            if (c == ')') {
                break;
            }
        }
    }
    if (i >= line.size()) {
        return false;  // "<unfinished ...>": the arguments never closed
    }
    std::string rest = trimmed(line.substr(i + 1));
    if (rest.compare(0, 2, "= ") != 0) {
        return false;
    }
    call->result = rest.substr(2);
    return true;
}

namespace {

// The store file's calls, normalised, and where each stands among the calls of its name.
void scan_log(const std::string& log, const std::string& store_path,
              std::vector<std::string>* calls_out, std::vector<CallSite>* sites) {
    const std::string dir = store_path.substr(0, store_path.rfind('/'));
    std::vector<std::string>& calls = *calls_out;
    std::map<std::string, int> seen;  // calls of each name so far
    std::string fd;            // the store file's descriptor number while it is open, else empty
    std::string dir_fd;        // the store directory's, likewise
    bool open_failed = false;  // the last open of the store file or directory failed: its -1 is
                               // followed
    const std::string dir_arg = "\"" + dir + "\"";

    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        TracedCall call;
        if (!parse_traced_call(line, &call)) {
            // Exits and signals: "+++ exited with 0 +++", "--- SIGCHLD {...} ---".
            bool note =
                line.find(" +++") != std::string::npos || line.find(" ---") != std::string::npos;
            if (!note) {
                calls.push_back("unreadable: " + line);
                sites->push_back(CallSite());
            }
            continue;
        }
        int ordinal = ++seen[call.name];

        bool names_store = false;
        for (const std::string& arg : call.args) {
            names_store = names_store || arg.find(dir) != std::string::npos;
        }
        // mmap takes the descriptor as its fifth argument, every other call as its first.
        size_t fd_arg = call.name == "mmap" ? 4 : 0;
        bool on_fd = !fd.empty() && call.args.size() > fd_arg && call.args[fd_arg] == fd;
        bool on_dir_fd =
            !dir_fd.empty() && fd_arg == 0 && !call.args.empty() && call.args[0] == dir_fd;
        // After a failed open, a call on its -1 (an anonymous mmap's -1 is the allocator's).
        bool on_failed_fd =
            open_failed && fd_arg == 0 && !call.args.empty() && call.args[0] == "-1";
        // The calls on the process rather than the file that the writer makes: the mask, the
        // owner, and the file-size limit (getrlimit, which glibc makes as prlimit64; the C
        // library's start-up reads the stack's limit, which is not the library's).
        bool size_limit =
            (call.name == "getrlimit" && !call.args.empty() && call.args[0] == "RLIMIT_FSIZE") ||
            (call.name == "prlimit64" && call.args.size() > 1 && call.args[1] == "RLIMIT_FSIZE");
        bool process_call = call.name == "umask" || call.name == "fchown" || size_limit;
        bool lookup = is_open_call(call.name) && names_account_file(call.args);
        if (!names_store && !on_fd && !on_dir_fd && !on_failed_fd && !process_call && !lookup) {
            continue;
        }

        bool store_open = is_open_call(call.name) && names_store;
        bool opens_dir =
            store_open && std::find(call.args.begin(), call.args.end(), dir_arg) != call.args.end();
        bool opened =
            store_open && !call.result.empty() && call.result[0] != '-' && call.result != "?";
        const char* fd_name = opens_dir || on_dir_fd ? "DIRFD" : "FD";
        int followed = on_fd || on_dir_fd ? static_cast<int>(fd_arg) : -1;
        calls.push_back(lookup ? account_lookup(call)
                               : normalised(call, followed, fd_name, dir, opened));
        sites->push_back(CallSite{call.name, ordinal});
        if (opened) {
            (opens_dir ? dir_fd : fd) = call.result;
        } else if (on_fd && call.name == "close") {
            fd.clear();
        } else if (on_dir_fd && call.name == "close") {
            dir_fd.clear();
        }
        if (store_open) {
            open_failed = !opened;
        }
    }
}

}  // namespace

std::vector<std::string> store_calls(const std::string& log, const std::string& store_path) {
    std::vector<std::string> calls;
    std::vector<CallSite> sites;
    scan_log(log, store_path, &calls, &sites);
    return calls;
}

std::vector<CallSite> store_call_sites(const std::string& log, const std::string& store_path) {
    std::vector<std::string> calls;
    std::vector<CallSite> sites;
    scan_log(log, store_path, &calls, &sites);
    return sites;
}
