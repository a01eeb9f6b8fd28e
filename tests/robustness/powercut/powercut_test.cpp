// Power cuts on the device's own kind of partition. A child makes a seeded sequence of writes
// through the item command on a fresh ext4 partition; the test stops it at chosen moments and
// takes a crash state each time: a copy of the partition's image as storage holds it then, which
// e2fsck replays as the next boot would. Each state is then judged through the library on the
// tmpfs partition: pelk_read of its store file must give the table of a write that may have been
// under way, an acknowledged fixed address must be there, and the store must take the next write.
//
// The moments: right after each acknowledged write, nothing forced; and, with the child under
// ptrace, at the exit of every system call a write makes on the store file, after the kernel was
// made to flush one thing first (a policy): nothing, a journal commit, the store file's data, or
// both. The commit stands for ext4's commit timer and for any other file's fsync, which commit
// the store file's new size with them; the data writeback stands for the flusher threads.
// Forcing both at every step does fsync's own work and would hide a missing one; the states
// right after each acknowledgement, with nothing forced, catch it outright.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pelk.h"
#include "sandbox.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Policy { kAcknowledged, kNothing, kCommit, kWriteback, kBoth };

const char* policy_name(Policy policy) {
    switch (policy) {
        case Policy::kAcknowledged:
            return "acknowledged";
        case Policy::kNothing:
            return "nothing";
        case Policy::kCommit:
            return "commit";
        case Policy::kWriteback:
            return "writeback";
        case Policy::kBoth:
            return "both";
    }
    return "?";
}

// One write through the item command; for items 2 and 3, at the length the writer first sets in
// nvItems, as a client may.
struct Step {
    int32_t item;
    int32_t is_random;
    nv_item_value value;
    int32_t length;
};

constexpr int kSteps = 10;

// Random and fixed addresses and items 2 and 3, in an order and with values the seed fixes.
std::vector<Step> make_steps(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Step> steps;
    for (int i = 0; i < kSteps; ++i) {
        Step step{};
        unsigned kind = rng() % 4;
        step.item = kind < 2 ? NV_ITEM_BD_ADDR : static_cast<int32_t>(kind);
        step.is_random = kind == 0;
        if (step.item == NV_ITEM_BD_ADDR) {
            for (uint8_t& byte : step.value.bd_addr) {
                byte = static_cast<uint8_t>(rng());
            }
        } else {
            step.value.num = rng() & 0xFF;
            // 1 or 7, from the value (so the seeds draw as before): some writes change a
            // record's length and move every record behind it, by more than a header.
            step.length = 1 + 6 * static_cast<int32_t>((step.value.num >> 2) & 1);
        }
        steps.push_back(step);
    }
    return steps;
}

std::string describe(const Step& step) {
    char text[64];
    if (step.item == NV_ITEM_BD_ADDR) {
        const uint8_t* a = step.value.bd_addr;
        snprintf(text, sizeof(text), "%s address %02X:%02X:%02X:%02X:%02X:%02X",
                 step.is_random ? "random" : "fixed", a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
        snprintf(text, sizeof(text), "item %d = %u at length %d", step.item,
                 static_cast<unsigned>(step.value.num), step.length);
    }
    return text;
}

// What the writer reports after each write: the result and the file's bytes.
struct Report {
    int32_t result;
    int32_t exists;
    uint32_t size;
    uint8_t bytes[64];
};

struct CrashState {
    size_t write;         // the write under way (1 is the first), or the one just acknowledged
    size_t acknowledged;  // writes reported when the state was taken
    std::string moment;
    int fsck;  // e2fsck's exit status
    bool exists;
    Bytes bytes;
};

bool copy_file(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    static char buf[1 << 20];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof(buf))) > 0) {
        ok = write(out, buf, static_cast<size_t>(n)) == n;
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return ok && n == 0;
}

// The writer, run in a child under ptrace. Its reports go through a pipe; the tracer reads one
// at the exit of the write that sent it.
[[noreturn]] void run_writer(const std::vector<Step>& steps, int report_fd) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) {
        _exit(2);
    }
    for (Step step : steps) {
        if (step.item != NV_ITEM_BD_ADDR) {
            nvItems[step.item - 1].length = step.length;
        }
        Report report{};
        report.result = pelk_cmd(NV_CMD_WRITE, step.item, &step.value, step.is_random);
        Bytes bytes;
        report.exists = sandbox::read_store(&bytes);
        report.size = static_cast<uint32_t>(bytes.size());
        if (bytes.size() > sizeof(report.bytes)) {
            _exit(3);
        }
        memcpy(report.bytes, bytes.data(), bytes.size());
        if (write(report_fd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            _exit(4);
        }
    }
    _exit(0);
}

// The kernel's view of a system-call stop (PTRACE_GET_SYSCALL_INFO); <linux/ptrace.h>, which
// declares it, clashes with <sys/ptrace.h>.
struct SyscallInfo {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t stack_pointer;
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t is_error;
        } exit;
    };
};
constexpr uint8_t kSyscallEntry = 1;
constexpr uint8_t kSyscallExit = 2;

// Kills and reaps the writer unless it was reaped already.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class Explorer {
  public:
    Explorer(const sandbox::Ext4Partition& partition, Policy policy)
        : partition_(partition), policy_(policy) {}

    // Runs the writer through the steps and takes the states; false, with the reason, when the
    // exploration itself failed (not the library).
    bool run(const std::vector<Step>& steps, std::string* error);

    std::vector<Report> reports;
    std::vector<CrashState> states;

  private:
    bool trace(pid_t pid, std::string* error);
    bool on_exit(pid_t pid, uint64_t nr, const uint64_t (&args)[6], int64_t rval,
                 std::string* error);
    bool is_store(pid_t pid, int64_t fd) const;
    void force();
    bool take(const std::string& moment, std::string* error);

    const sandbox::Ext4Partition& partition_;
    Policy policy_;
    int report_in_ = -1;
    int report_fd_ = -1;  // the writer's end, by its number in the writer
    int other_fd_ = -1;
    bool other_mode_ = false;
    int64_t store_fd_ = -1;
    size_t started_ = 0;
    int calls_ = 0;
};

bool Explorer::run(const std::vector<Step>& steps, std::string* error) {
    // Another file on the partition, whose fsync commits the journal.
    std::string other = std::string(sandbox::kPersistDir) + "/other";
    other_fd_ = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int fds[2] = {-1, -1};
    bool ok = other_fd_ >= 0 && fsync(other_fd_) == 0 && pipe2(fds, O_CLOEXEC) == 0;
    if (ok) {
        report_in_ = fds[0];
        report_fd_ = fds[1];
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            run_writer(steps, report_fd_);
        }
        close(fds[1]);
        ok = child.pid > 0 && trace(child.pid, error);
        if (ok) {
            child.pid = -1;  // reaped
        }
        close(fds[0]);
    } else {
        *error = std::string("setting up the writer: ") + strerror(errno);
    }
    if (other_fd_ >= 0) {
        close(other_fd_);
    }
    if (ok && reports.size() != steps.size()) {
        *error = "the writer reported " + std::to_string(reports.size()) + " of " +
                 std::to_string(steps.size()) + " writes";
        ok = false;
    }
    return ok;
}

bool Explorer::trace(pid_t pid, std::string* error) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        *error = "the writer did not stop for its tracer";
        return false;
    }
    uint64_t nr = 0;
    uint64_t args[6] = {};
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || waitpid(pid, &status, 0) != pid) {
            *error = std::string("tracing the writer: ") + strerror(errno);
            return false;
        }
        signal = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return true;
            }
            *error = "the writer ended with status " + std::to_string(status);
            return false;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        SyscallInfo info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) {
            *error = std::string("PTRACE_GET_SYSCALL_INFO: ") + strerror(errno);
            return false;
        }
        if (info.op == kSyscallEntry) {
            nr = info.entry.nr;
            memcpy(args, info.entry.args, sizeof(args));
        } else if (info.op == kSyscallExit && !on_exit(pid, nr, args, info.exit.rval, error)) {
            return false;
        }
    }
}

bool Explorer::is_store(pid_t pid, int64_t fd) const {
    char link[64];
    snprintf(link, sizeof(link), "/proc/%d/fd/%lld", pid, static_cast<long long>(fd));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == sandbox::kStorePath;
}

// The store file's own system calls, from its opening for a write to its closing.
bool Explorer::on_exit(pid_t pid, uint64_t nr, const uint64_t (&args)[6], int64_t rval,
                       std::string* error) {
    bool on_store = store_fd_ >= 0 && static_cast<int64_t>(args[0]) == store_fd_;
    const char* call = nullptr;
    switch (nr) {
        case SYS_openat:
            if (rval >= 0 && (args[2] & O_ACCMODE) != O_RDONLY && is_store(pid, rval)) {
                store_fd_ = rval;
                ++started_;
                calls_ = 0;
                call = "openat";
            }
            break;
        case SYS_fchown:
            call = on_store ? "fchown" : nullptr;
            break;
        case SYS_write:
            if (static_cast<int>(args[0]) == report_fd_) {
                Report report;
                if (read(report_in_, &report, sizeof(report)) != sizeof(report)) {
                    *error = "a short report";
                    return false;
                }
                reports.push_back(report);
                return policy_ != Policy::kAcknowledged || take("acknowledged", error);
            }
            call = on_store ? "write" : nullptr;
            break;
        case SYS_ftruncate:
            call = on_store ? "ftruncate" : nullptr;
            break;
        case SYS_fsync:
            call = on_store ? "fsync" : nullptr;
            break;
        case SYS_close:
            call = on_store ? "close" : nullptr;
            store_fd_ = on_store ? -1 : store_fd_;
            break;
        default:
            break;
    }
    if (call == nullptr || policy_ == Policy::kAcknowledged) {
        return true;
    }
    force();
    std::string moment = "after call " + std::to_string(++calls_) + ", " + call + " = " +
                         std::to_string(rval) + ", policy " + policy_name(policy_);
    return take(moment, error);
}

void Explorer::force() {
    if (policy_ == Policy::kWriteback || policy_ == Policy::kBoth) {
        int fd = open(sandbox::kStorePath, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            sync_file_range(
                fd, 0, 0,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            close(fd);
        }
    }
    if (policy_ == Policy::kCommit || policy_ == Policy::kBoth) {
        // A change of mode dirties the other file's inode in the running transaction, so that
        // its fsync has a transaction to commit, and it carries no data of its own.
        other_mode_ = !other_mode_;
        fchmod(other_fd_, other_mode_ ? 0644 : 0600);
        fsync(other_fd_);
    }
}

bool Explorer::take(const std::string& moment, std::string* error) {
    CrashState state;
    state.write = started_;
    state.acknowledged = reports.size();
    state.moment = moment;
    std::string copy = partition_.dir() + "/state.img";
    std::string dump = partition_.dir() + "/store";
    unlink(dump.c_str());
    // Never fsfreeze here: freezing writes dirty data back, which a power cut doesn't.
    if (!partition_.wait_idle() || !copy_file(partition_.image(), copy)) {
        *error = "could not copy the image at " + moment;
        return false;
    }
    state.fsck = sandbox::run({"e2fsck", "-fy", copy.c_str()});
    std::string request = "dump -p /bluetooth/.pelk.bin " + dump;
    if (sandbox::run({"debugfs", "-R", request.c_str(), copy.c_str()}) != 0) {
        *error = "debugfs failed at " + moment;
        return false;
    }
    state.exists = sandbox::read_file(dump.c_str(), &state.bytes);
    states.push_back(state);
    return true;
}

// A table as pelk_read gives it for a store file, read on the tmpfs partition.
struct Table {
    int32_t count = 0;
    nv_persist_params records[NV_TABLE_CAPACITY] = {};
    bool operator==(const Table& other) const {
        return count == other.count && memcmp(records, other.records, sizeof(records)) == 0;
    }
};

void put_state(bool exists, const Bytes& bytes) {
    sandbox::reset();
    if (exists) {
        ASSERT_TRUE(sandbox::write_store(bytes, 0600));
    }
}

Table read_table(bool exists, const Bytes& bytes) {
    put_state(exists, bytes);
    Table table;
    table.count = std::max(pelk_read(table.records), 0);
    return table;
}

std::string hex(bool exists, const Bytes& bytes) {
    if (!exists) {
        return "no file";
    }
    std::string text = "[";
    for (uint8_t byte : bytes) {
        char pair[4];
        snprintf(pair, sizeof(pair), " %02x", byte);
        text += pair;
    }
    return text + " ]";
}

// What is wrong with one state, or "" when nothing is.
std::string judge(const CrashState& state, const std::vector<Step>& steps,
                  const std::vector<Report>& reports, const std::vector<Table>& after) {
    if (state.fsck >= 4) {
        return "e2fsck left errors (status " + std::to_string(state.fsck) + ")";
    }
    // The tables the state may hold: from the last write acknowledged NV_OK to the one under way.
    size_t first = 0;
    const Step* fixed = nullptr;
    for (size_t j = 1; j <= state.acknowledged; ++j) {
        if (reports[j - 1].result == NV_OK) {
            first = j;
            const Step& step = steps[j - 1];
            if (fixed == nullptr && step.item == NV_ITEM_BD_ADDR && step.is_random == 0) {
                fixed = &step;
            }
        }
    }
    Table table = read_table(state.exists, state.bytes);
    bool known = false;
    for (size_t j = first; j <= state.write && j < after.size(); ++j) {
        known = known || table == after[j];
    }
    if (!known) {
        for (size_t j = 0; j < first; ++j) {
            if (table == after[j]) {
                return "an acknowledged write is lost: the table of write " + std::to_string(j);
            }
        }
        return "the table is torn or made up";
    }
    if (fixed != nullptr) {
        nv_item_value value{};
        if (pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) != NV_OK ||
            memcmp(value.bd_addr, fixed->value.bd_addr, 6) != 0 || pelk_is_random_addr() != 0) {
            return "the acknowledged " + describe(*fixed) + " is not there, fixed";
        }
    }
    nv_item_value next{};
    next.num = 0x5A;
    if (pelk_cmd(NV_CMD_WRITE, 2, &next, 0) != NV_OK) {
        return "the store refuses the next write of item 2";
    }
    return "";
}

struct Case {
    Policy policy;
    unsigned seed;
};

std::string name_of(const Case& c) {
    return std::string(policy_name(c.policy)) + "_seed" + std::to_string(c.seed);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << name_of(c);
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return name_of(info.param);
}

class PowerCutTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        sandbox::reset();
    }
    void TearDown() override {
        sandbox::reset();
    }
};

TEST_P(PowerCutTest, AcknowledgedWritesSurviveAndEveryStateTakesTheNextWrite) {
    const Case c = GetParam();
    const std::vector<Step> steps = make_steps(c.seed);
    std::vector<Report> reports;
    std::vector<CrashState> states;
    {
        sandbox::Ext4Partition partition;
        std::string error;
        ASSERT_TRUE(partition.mount(&error)) << error;
        Explorer explorer(partition, c.policy);
        ASSERT_TRUE(explorer.run(steps, &error)) << error;
        ASSERT_TRUE(partition.unmount());
        reports = explorer.reports;
        states = explorer.states;
    }

    // The table after each write, as the library reads what the writer saw; 0 is before any.
    std::vector<Table> after = {Table()};
    for (const Report& report : reports) {
        after.push_back(
            read_table(report.exists != 0, Bytes(report.bytes, report.bytes + report.size)));
    }
    int failures = 0;
    for (const CrashState& state : states) {
        std::string fault = judge(state, steps, reports, after);
        if (!fault.empty() && ++failures <= 10) {
            const Step& step = steps[state.write - 1];
            ADD_FAILURE() << "write " << state.write << " (" << describe(step) << ", "
                          << state.moment << "): " << fault << "; the state holds "
                          << hex(state.exists, state.bytes);
        }
    }
    EXPECT_EQ(failures, 0) << "states that fail, of " << states.size();
    printf("%zu crash states, %d failing\n", states.size(), failures);
}

// Seed 1 makes a first write of a fixed address on no file, then writes refused as locked and an
// item appended behind it; seed 2 replaces a random address with a fixed one in place, appends
// items behind it and grows item 3 in front of item 2; seed 3 makes a first write of item 2,
// appends a fixed address and item 3 behind it, then grows item 2 and shrinks it again, moving
// the fixed address each time.
const Policy kPolicies[] = {Policy::kAcknowledged, Policy::kNothing, Policy::kCommit,
                            Policy::kWriteback, Policy::kBoth};

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (Policy policy : kPolicies) {
        for (unsigned seed : {1u, 2u, 3u}) {
            cases.push_back({policy, seed});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Policies, PowerCutTest, testing::ValuesIn(all_cases()), case_name);

}  // namespace
