// The system-call budget: each exported call, made alone by pelk_syscall_client under strace,
// makes exactly the calls on the store file that budget.txt lists for it, and no other.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "budget_file.h"
#include "old_or_new.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"
#include "store_trace.h"

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A tool the client runs under, inside strace, from PELK_SYSCALL_CLIENT_UNDER (words split at
// spaces): valgrind's memcheck, in .ci/robustness.sh, sees what the library does with results
// that an injected failure left unset. Its own calls are neither on the store file nor on the
// process's mask, owner or file-size limit, so the lists stand as they are; the ordinals of the
// calls to fail are counted in a clean run under the same tool.
const std::vector<std::string>& client_tool() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> split;
        std::istringstream text(getenv("PELK_SYSCALL_CLIENT_UNDER") == nullptr
                                    ? ""
                                    : getenv("PELK_SYSCALL_CLIENT_UNDER"));
        for (std::string word; text >> word;) {
            split.push_back(word);
        }
        return split;
    }();
    return words;
}

struct TracedRun {
    int status = -1;     // the client's exit status, as strace passes it on
    std::string output;  // the client's standard output and error
    std::string log;     // strace's log
};

// Runs the client with args under "strace -f" and the given options, in this process's sandbox,
// with the log and the output in a private directory that is removed afterwards.
TracedRun run_traced(const std::vector<std::string>& args,
                     const std::vector<std::string>& options = {}) {
    TracedRun run;
    char dir[] = "/tmp/pelk-budget-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        run.output = std::string("mkdtemp: ") + strerror(errno);
        return run;
    }
    const std::string log_path = std::string(dir) + "/strace.log";
    const std::string out_path = std::string(dir) + "/output";

    std::vector<std::string> command = {"strace", "-f", "-o", log_path};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("--");
    command.insert(command.end(), client_tool().begin(), client_tool().end());
    command.push_back(PELK_SYSCALL_CLIENT);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) {
            _exit(126);
        }
        close(out);
        execvp(argv[0], argv.data());
        fprintf(stderr, "strace can't be started (the Debian package strace): %s\n",
                strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.output = file_text(out_path);
    run.log = file_text(log_path);
    unlink(out_path.c_str());
    unlink(log_path.c_str());
    rmdir(dir);
    return run;
}

// The two lists line by line, from their longest common subsequence: "  " for a call in both,
// "- " for an expected call that was not made, "+ " for a call made beyond the budget.
std::string difference(const std::vector<std::string>& expected,
                       const std::vector<std::string>& actual) {
    size_t n = expected.size();
    size_t m = actual.size();
    std::vector<std::vector<size_t>> common(n + 1, std::vector<size_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) {
            common[i][j] = expected[i] == actual[j] ? common[i + 1][j + 1] + 1
                                                    : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::string text;
    size_t i = 0;
    size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && expected[i] == actual[j]) {
            text += "  " + expected[i++] + "\n";
            ++j;
        } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
            text += "+ " + actual[j++] + "\n";
        } else {
            text += "- " + expected[i++] + "\n";
        }
    }
    return text;
}

// The store file as the case's store line gives it: none, one the library wrote last or one of
// another owner.
void put_given_store(const BudgetCase& c) {
    if (!c.store_present) {
        return;
    }
    put_store(c.store);
    if (c.store_owner_given) {
        ASSERT_EQ(chown(sandbox::kStorePath, c.store_uid, c.store_gid), 0);
    }
}

// The case's first call over the given store, killed or failed at the call the case names: its
// place among the calls of that name is counted in a clean run of it over the same store.
void run_first_call(const BudgetCase& c) {
    TracedRun clean = run_traced(c.first_run);
    ASSERT_EQ(clean.status, 0) << clean.output;
    const std::vector<std::string> calls = store_calls(clean.log, sandbox::kStorePath);
    const std::vector<CallSite> sites = store_call_sites(clean.log, sandbox::kStorePath);
    ASSERT_EQ(calls.size(), sites.size());
    size_t at = 0;
    while (at < calls.size() && calls[at].compare(0, c.first_at.size(), c.first_at) != 0) {
        ++at;
    }
    at += c.first_after ? 1 : 0;
    ASSERT_LT(at, calls.size()) << "the first call makes no " << c.first_at;
    sandbox::reset();
    put_given_store(c);
    const bool kill = c.first_fault == "KILL";
    const std::string fault = kill ? "signal=KILL" : "error=" + c.first_fault;
    TracedRun run =
        run_traced(c.first_run, {"-e", "inject=" + sites[at].name + ":" + fault +
                                           ":when=" + std::to_string(sites[at].ordinal)});
    if (kill) {
        ASSERT_NE(run.log.find("+++ killed by SIGKILL"), std::string::npos) << run.log;
    } else {
        ASSERT_EQ(run.status, 0) << run.output;
        const std::vector<std::string> injected = store_calls(run.log, sandbox::kStorePath);
        ASSERT_GT(injected.size(), at);
        ASSERT_NE(injected[at].find("(INJECTED)"), std::string::npos)
            << "the failure hit another call: " << injected[at];
    }
}

// The store file the case's call finds: the given one, and what the first call left of it.
void put_case_store(const BudgetCase& c) {
    put_given_store(c);
    if (!c.first_run.empty()) {
        run_first_call(c);
    }
}

// The client's call, past its options.
std::string client_call(const std::vector<std::string>& run) {
    for (const std::string& word : run) {
        if (word.compare(0, 2, "--") != 0) {
            return word;
        }
    }
    return "";
}

// The file a successful "write COUNT" leaves: the example's first COUNT records, and nothing of
// what the client's records hold past each value's length.
Bytes example_written(const std::string& count) {
    size_t size = 0;
    for (int i = 0; i < std::stoi(count); ++i) {
        size += pelk::record_size(kExampleRecords[i]);
    }
    return Bytes(kExampleBytes, kExampleBytes + size);
}

// Every case starts from its store file as the budget gives it; a case the budget file can't
// describe fails before anything runs.
class SyscallBudget : public SandboxTest, public testing::WithParamInterface<BudgetCase> {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        const BudgetCase& c = GetParam();
        ASSERT_TRUE(c.error.empty()) << c.error;
        put_case_store(c);
    }
};

TEST_P(SyscallBudget, CallsOnTheStoreFile) {
    const BudgetCase& c = GetParam();
    TracedRun run = run_traced(c.run);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.returns + "\n") << "the call's result";

    std::vector<std::string> calls = store_calls(run.log, sandbox::kStorePath);
    EXPECT_TRUE(calls == c.calls) << "calls on the store file (- budgeted but not made, + made "
                                     "beyond the budget):\n"
                                  << difference(c.calls, calls);
    if (client_call(c.run) == "write" && c.returns != "-1") {
        EXPECT_EQ(store_bytes(), example_written(c.run.back()));
    }
}

// What the client prints when its call fails: -1 from pelk_read and pelk_write, NV_FAIL from the
// item command, and 0 from the query, which has no failure result.
std::string failure_result(const std::string& call) {
    if (call == "cmd-read" || call == "cmd-write") {
        return std::to_string(NV_FAIL);
    }
    return call == "is-random" ? "0" : "-1";
}

struct StoreState {
    bool exists = false;
    Bytes bytes;
};

StoreState current_store() {
    StoreState state;
    state.exists = sandbox::read_store(&state.bytes);
    return state;
}

std::string describe(const StoreState& state) {
    if (!state.exists) {
        return "no file";
    }
    std::string text;
    char hex[4];
    for (uint8_t b : state.bytes) {
        snprintf(hex, sizeof(hex), "%02x ", b);
        text += hex;
    }
    return text.empty() ? "empty" : text;
}

// Whether descriptor name (FD or DIRFD) is open when calls[i] is made: an open that gave it came
// before it, and no close of it since.
bool open_at(const std::vector<std::string>& calls, size_t i, const std::string& name) {
    bool open = false;
    for (size_t j = 0; j < i; ++j) {
        const std::string& call = calls[j];
        const std::string opened = " = " + name;
        if (call.size() >= opened.size() &&
            call.compare(call.size() - opened.size(), opened.size(), opened) == 0) {
            open = true;
        } else if (call.compare(0, 7 + name.size(), "close(" + name + ")") == 0) {
            open = false;
        }
    }
    return open;
}

// Each call on a case's budget list made to fail in turn, with EIO injected by strace at that very
// call: the exported call reports failure, never success, and the file holds the old table or the
// new one as old_or_new.h judges it, and takes the next write. umask has no failure to report. A
// failed close comes after the records were read or synced, so the call's result stands.
TEST_P(SyscallBudget, EachCallFailingInTurn) {
    const BudgetCase& c = GetParam();
    TracedRun clean = run_traced(c.run);
    ASSERT_EQ(clean.status, 0) << clean.output;
    ASSERT_EQ(clean.output, c.returns + "\n");
    const StoreState written = current_store();
    const old_or_new::Reading new_table =
        old_or_new::take_reading([] {}, old_or_new::Writes::kRoot);
    sandbox::reset();
    StoreState found;  // what the case's call finds, taken before the reading's own write
    const old_or_new::Reading old_table = old_or_new::take_reading(
        [&] {
            put_case_store(c);
            found = current_store();
        },
        old_or_new::Writes::kRoot);
    const std::vector<std::string> calls = store_calls(clean.log, sandbox::kStorePath);
    const std::vector<CallSite> sites = store_call_sites(clean.log, sandbox::kStorePath);
    ASSERT_EQ(calls.size(), sites.size());

    for (size_t i = 0; i < sites.size(); ++i) {
        if (sites[i].name == "umask") {
            continue;
        }
        SCOPED_TRACE("failing: " + calls[i]);
        ASSERT_FALSE(sites[i].name.empty()) << "unreadable trace line";
        sandbox::reset();
        put_case_store(c);
        TracedRun run = run_traced(c.run, {"-e", "inject=" + sites[i].name + ":error=EIO:when=" +
                                                     std::to_string(sites[i].ordinal)});
        ASSERT_EQ(run.status, 0) << run.output;
        std::vector<std::string> injected = store_calls(run.log, sandbox::kStorePath);
        ASSERT_GT(injected.size(), i);
        EXPECT_NE(injected[i].find("(INJECTED)"), std::string::npos)
            << "the failure hit another call: " << injected[i];

        // Once a call has failed, the exported call gives up: the descriptor, if one is open, is
        // closed, and nothing more is done (no account lookup, fchown, write or cut). A failed
        // close is the last call on its descriptor; a write through the item command goes on.
        if (sites[i].name != "close") {
            std::vector<std::string> rest(injected.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                          injected.end());
            std::vector<std::string> closing;
            if (open_at(injected, i, "DIRFD")) {
                closing.push_back("close(DIRFD) = 0");
            }
            if (open_at(injected, i, "FD")) {
                closing.push_back("close(FD) = 0");
            }
            EXPECT_TRUE(rest == closing) << "after the failure (- expected, + made):\n"
                                         << difference(closing, rest);
        }

        const std::string call = client_call(c.run);
        EXPECT_EQ(run.output, (sites[i].name == "close" ? c.returns : failure_result(call)) + "\n");
        const StoreState after = current_store();
        const std::string fault =
            old_or_new::judge(old_or_new::take_reading([] {}, old_or_new::Writes::kRoot),
                              {old_table, new_table}, false);
        EXPECT_EQ(fault, "") << "before: " << describe(found) << "\nafter:  " << describe(after)
                             << "\nnew:    " << describe(written);
    }
}

INSTANTIATE_TEST_SUITE_P(BudgetFile, SyscallBudget,
                         testing::ValuesIn(load_budget(PELK_BUDGET_FILE)), CaseName());

// Writes killed at each of their calls. The client is killed (SIGKILL, as a crash or a watchdog
// ends a host) on entering each of its calls on the store file in turn, so that each call before
// it has run whole and none after it has: the file must then hold the old table or the new one
// as old_or_new.h judges it, the address as that table holds it, and take the next write. The
// writes: an item that changes length and moves every record behind it, here a fixed
// address; a file ending in bytes a growth's zeros would join into a record; and a file longer
// than the longest table, whose old bytes past the new table's zeros must never be read.
struct KilledCase {
    const char* name;
    Bytes before;
    std::vector<std::string> run;
    Bytes after;  // the file once the write has run to its end
};

PELK_PRINT_CASE_NAME(KilledCase)

const Bytes kFixedAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kItem2 = {0x02, 0x00, 0x01, 0x05};
const Bytes kItem3 = {0x03, 0x00, 0x01, 0x07};

// Item 2, then a record the reader skips for its length, of these value bytes.
Bytes item2_then_skipped(const Bytes& value) {
    return concat({kItem2, {0x05, 0x00, static_cast<uint8_t>(value.size())}, value});
}

const KilledCase kKilled[] = {
    // The client makes item 2's length 2.
    {"Item2GrowsInFrontOfTheAddress",
     concat({kItem2, address_record(1, kFixedAddr)}),
     {"cmd-write", "2", "6", "2"},
     concat({{0x02, 0x00, 0x02, 0x06, 0x00}, address_record(1, kFixedAddr)})},
    // A stored item 2 of length 2, rewritten at the table's length 1.
    {"Item2ShrinksInFrontOfTheAddress",
     concat({{0x02, 0x00, 0x02, 0x05, 0x00}, address_record(1, kFixedAddr)}),
     {"cmd-write", "2", "6"},
     concat({{0x02, 0x00, 0x01, 0x06}, address_record(1, kFixedAddr)})},
    // Grown with zeros, 01 01 would be a fixed address of zeros; 01 alone a random one; a
    // newline a record of item 10, filling the table.
    {"HeaderOfAFixedAddressCutShort",
     concat({kItem2, {0x01, 0x01}}),
     {"cmd-write", "3", "7"},
     concat({kItem2, kItem3})},
    {"LoneByteOfAHeader", {0x01}, {"cmd-write", "2", "5"}, kItem2},
    {"NewlineAfterTheRecords",
     concat({address_record(1, kFixedAddr), kItem2, {0x0A}}),
     {"cmd-write", "3", "7"},
     concat({address_record(1, kFixedAddr), kItem2, kItem3})},
    // Two bytes of a six-byte address: the zeros would complete it as another address than the
    // reader gave (its value left as the caller's zeros).
    {"ValueCutShort",
     {0x01, 0x01, 0x06, 0xAA, 0xBB},
     {"cmd-write", "2", "5"},
     concat({address_record(1, Bytes(6, 0x00)), kItem2})},
    // 46 bytes, with item 3 = 7 at offset 40 inside the skipped value: zeros only up to 40
    // would leave it to be read until the cut.
    {"FileLongerThanTheLongestTable",
     item2_then_skipped(concat({Bytes(33, 0xFF), kItem3, {0xFF, 0xFF}})),
     {"cmd-write", "1", "0x554433221100"},
     concat({kItem2, address_record(1, kFixedAddr)})},
    // 262 bytes of which a skipped value of 255 zeros: read as records of item 0 past the new
    // table, they would reach the reader's bound and leave the store unwritable.
    {"FileFarLongerThanTheLongestTable",
     item2_then_skipped(Bytes(255, 0x00)),
     {"cmd-write", "3", "7"},
     concat({kItem2, kItem3})},
};

class KilledWrite : public SandboxTest, public testing::WithParamInterface<KilledCase> {};

TEST_P(KilledWrite, FileReadsAsTheOldTableOrTheNewOne) {
    const KilledCase& c = GetParam();
    using old_or_new::take_reading;
    using old_or_new::Writes;
    const old_or_new::Reading new_table = take_reading([&] { put_store(c.after); }, Writes::kRoot);
    const old_or_new::Reading old_table = take_reading([&] { put_store(c.before); }, Writes::kRoot);
    ASSERT_FALSE(old_table.same_table(new_table));
    sandbox::reset();
    put_store(c.before);

    TracedRun clean = run_traced(c.run);
    ASSERT_EQ(clean.status, 0) << clean.output;
    ASSERT_EQ(clean.output, std::to_string(NV_OK) + "\n");
    ASSERT_EQ(store_bytes(), c.after);
    const std::vector<std::string> calls = store_calls(clean.log, sandbox::kStorePath);
    const std::vector<CallSite> sites = store_call_sites(clean.log, sandbox::kStorePath);
    ASSERT_EQ(calls.size(), sites.size());

    for (size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE("killed on entering: " + calls[i]);
        ASSERT_FALSE(sites[i].name.empty()) << "unreadable trace line";
        sandbox::reset();
        put_store(c.before);
        TracedRun run = run_traced(c.run, {"-e", "inject=" + sites[i].name + ":signal=KILL:when=" +
                                                     std::to_string(sites[i].ordinal)});
        ASSERT_NE(run.log.find("+++ killed by SIGKILL"), std::string::npos) << run.log;

        const StoreState now = current_store();
        EXPECT_EQ(
            old_or_new::judge(take_reading([] {}, Writes::kRoot), {old_table, new_table}, false),
            "")
            << "the file: " << describe(now);
    }
}

INSTANTIATE_TEST_SUITE_P(Kill, KilledWrite, testing::ValuesIn(kKilled), CaseName());

// The log reader itself, on lines as Debian's strace prints them: a failure here would let an
// extra call pass unseen.
TEST(StoreTrace, FollowsTheOpenedDescriptorUntilClosed) {
    const std::string path = "/mnt/vendor/persist/bluetooth/.pelk.bin";
    const std::string log =
        "41 openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
        "41 read(3, \"\\177ELF\", 832) = 832\n"
        "41 close(3) = 0\n"
        "41 openat(AT_FDCWD, \"" +
        path +
        "\", O_RDONLY|O_NOFOLLOW) = 3\n"
        "41 newfstatat(3, \"\", {st_mode=S_IFREG|0600, st_size=9, ...}, AT_EMPTY_PATH) = 0\n"
        "41 read(3, \"\\1\\1\\6\", 3) = 3\n"
        "41 openat(AT_FDCWD, \"/mnt/vendor/persist/bluetooth\", O_RDONLY|O_DIRECTORY) = 5\n"
        "41 fsync(5) = 0\n"
        "41 close(5) = 0\n"
        "41 fsync(5) = -1 EBADF (Bad file descriptor)\n"
        "41 lseek(3, 0, SEEK_SET) = 0\n"
        "41 mmap(NULL, 9, PROT_READ, MAP_SHARED, 3, 0) = 0x7f0000000000\n"
        "41 write(1, \"(, \\\"3)\", 7) = 7\n"
        "41 close(3) = 0\n"
        "41 read(3, \"\", 3) = -1 EBADF (Bad file descriptor)\n"
        "41 mkdir(\"/mnt/vendor/persist/bluetooth/x\", 0700) = 0\n"
        "41 openat(AT_FDCWD, \"/etc/passwd\", O_RDONLY|O_CLOEXEC) = 4\n"
        "41 read(4, \"root:x:0:0:root\", 4096) = 15\n"
        "41 close(4) = 0\n"
        "41 openat(AT_FDCWD, \"/etc/group\", O_RDONLY|O_CLOEXEC) = -1 EIO (Input/output error) "
        "(INJECTED)\n"
        "41 openat(AT_FDCWD, \"" +
        path +
        "\", O_RDWR|O_CREAT, 0666) = -1 EACCES (Permission denied)\n"
        "41 close(-1) = -1 EBADF (Bad file descriptor)\n"
        "41 mmap(NULL, 4096, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0) = "
        "0x7f0000001000\n"
        "41 umask(066) = 022\n"
        "41 close(-1) = -1 EBADF (Bad file descriptor)\n"
        "41 read(4,  <unfinished ...>\n"
        "41 +++ exited with 0 +++\n";
    const std::vector<std::string> expected = {
        "openat(AT_FDCWD, \"" + path + "\", O_RDONLY|O_NOFOLLOW) = FD",
        "fstat(FD, ...) = 0",
        "read(FD, ..., 3) = 3",
        "openat(AT_FDCWD, \"/mnt/vendor/persist/bluetooth\", O_RDONLY|O_DIRECTORY) = DIRFD",
        "fsync(DIRFD) = 0",
        "close(DIRFD) = 0",
        "lseek(FD, 0, SEEK_SET) = 0",
        "mmap(NULL, 9, PROT_READ, MAP_SHARED, FD, 0) = 0x7f0000000000",
        "close(FD) = 0",
        "mkdir(\"/mnt/vendor/persist/bluetooth/x\", 0700) = 0",
        "openat(AT_FDCWD, \"/etc/passwd\", ...) = ...",
        "openat(AT_FDCWD, \"/etc/group\", ...) = -1 EIO (Input/output error) (INJECTED)",
        "openat(AT_FDCWD, \"" + path + "\", O_RDWR|O_CREAT, 0666) = -1 EACCES (Permission denied)",
        "close(-1) = -1 EBADF (Bad file descriptor)",
        "umask(066) = 022",
        "close(-1) = -1 EBADF (Bad file descriptor)",
        "unreadable: 41 read(4,  <unfinished ...>",
    };
    EXPECT_EQ(store_calls(log, path), expected);
}

}  // namespace
