// Power cuts on the device's own kind of partition, at the level of its storage. A child makes a
// seeded sequence of writes through the item command on a fresh ext4 partition whose loop device
// is backed, with direct I/O, by a file the recorder (recorder/) serves: every write and flush
// the device is asked for is logged in order. The crash states are then made from the log as
// storage with a volatile write cache may hold them when power goes (crash_states.h): all that
// came before a flush, and of the writes after it none, each prefix, each prefix with its last
// write torn, and seeded subsets. e2fsck replays each as the next boot would, and each is judged
// through the library on the tmpfs partition (tests/support/old_or_new.h): pelk_read of its store
// file must give the table of a write that may have been under way, a write acknowledged before the
// cut must be there, its file owned by "bluetooth", an acknowledged fixed address must be there,
// and the store must take the next write.
//
// With the child under ptrace, the kernel is made to flush one thing at the exit of every system
// call a write makes on the store file (a policy): nothing, a journal commit, the store file's
// data, or both. The commit stands for ext4's commit timer and for any other file's fsync, which
// commit the store file's new size with them; the data writeback stands for the flusher threads.
// Forcing both at every step does the sync's own work and would hide a missing one; with nothing
// forced, a missing sync shows outright. A case may start from a file another hand wrote, owned
// by root, which the first write must give to "bluetooth" durably.
//
// What that holds the writer to: the file overwritten in place (never truncated first) and cut
// only to what was written; the table in one call within the file's one block; a growth of a file
// holding records made durable as zeros first; the old tail behind a shorter table zeroed in the
// same write; fdatasync only where neither size nor owner changes. Each was seen to fail a writer
// without it: no sync (acknowledged writes lost in every run), O_TRUNC (an empty file once a
// commit is forced after the open), a reader that takes zeros for records, fdatasync after an
// owner change (the root-owned file, acknowledged, still root's), a growth by the write alone (a
// moved record cut off at the old size) and the old tail left until the cut (a record made up).
// 14 runs (4 policies, 3 seeds, and 2 from a root-owned file) make about 3,900 states (2,800
// distinct), the same every run, in about 10 seconds.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_states.h"
#include "example_store.h"
#include "file_helpers.h"
#include "old_or_new.h"
#include "pelk.h"
#include "sandbox.h"
#include "tracer.h"

namespace {

enum class Policy { kNothing, kCommit, kWriteback, kBoth };

const char* policy_name(Policy policy) {
    switch (policy) {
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

// The writer, run in a child under ptrace. Its reports go through a pipe; the tracer reads one
// at the exit of the write that sent it.
int run_writer(const std::vector<Step>& steps, int report_fd) {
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
            return 3;
        }
        memcpy(report.bytes, bytes.data(), bytes.size());
        if (write(report_fd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            return 4;
        }
    }
    return 0;
}

// The recorder's log as it stands: its size, which is a place in it.
uint64_t log_size(const sandbox::Ext4Partition& partition) {
    struct stat st;
    return stat(partition.log().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class Explorer {
  public:
    Explorer(const sandbox::Ext4Partition& partition, Policy policy)
        : partition_(partition), policy_(policy) {}

    // Runs the writer through the steps; false, with the reason, when the exploration itself
    // failed (not the library).
    bool run(const std::vector<Step>& steps, std::string* error);

    std::vector<Report> reports;
    std::vector<uint64_t> reported_at;  // the log's size when each report came

  private:
    tracer::Next on_stop(const tracer::Stop& stop);
    void force();

    const sandbox::Ext4Partition& partition_;
    Policy policy_;
    int report_in_ = -1;
    int report_fd_ = -1;  // the writer's end, by its number in the writer
    int other_fd_ = -1;
    bool other_mode_ = false;
    int64_t store_fd_ = -1;
    std::string error_;  // why on_stop ended the writer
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
        tracer::Child child;
        int status = 0;
        ok = child.start(
            true, [&] { return run_writer(steps, report_fd_); }, error);
        close(fds[1]);
        ok = ok && child.trace([this](const tracer::Stop& stop) { return on_stop(stop); }, &status,
                               error);
        if (ok && !error_.empty()) {
            *error = error_;
            ok = false;
        } else if (ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            *error = "the writer ended with status " + std::to_string(status);
            ok = false;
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

// The store file's own system calls, from its opening for a write to its closing, each followed
// at its exit by the policy's flush; the reports.
tracer::Next Explorer::on_stop(const tracer::Stop& stop) {
    if (stop.entry) {
        return tracer::Next::kTrace;
    }
    bool on_store = store_fd_ >= 0 && static_cast<int64_t>(stop.args[0]) == store_fd_;
    bool forced = on_store;
    switch (stop.nr) {
        case SYS_openat:
            if (stop.result >= 0 && (stop.args[2] & O_ACCMODE) != O_RDONLY &&
                tracer::is_store_descriptor(stop.pid, stop.result)) {
                store_fd_ = stop.result;
                forced = true;
            }
            break;
        case SYS_write:
            if (static_cast<int>(stop.args[0]) == report_fd_) {
                Report report;
                if (read(report_in_, &report, sizeof(report)) != sizeof(report)) {
                    error_ = "a short report";
                    return tracer::Next::kEnd;
                }
                reports.push_back(report);
                reported_at.push_back(log_size(partition_));
                return tracer::Next::kTrace;
            }
            break;
        case SYS_close:
            store_fd_ = on_store ? -1 : store_fd_;
            break;
        default:
            break;
    }
    if (forced) {
        force();
    }
    return tracer::Next::kTrace;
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

// What a crash state holds once e2fsck has replayed it: the store file as debugfs dumps it.
struct Replayed {
    bool ok = false;  // false: the replay itself failed (not the library)
    int fsck = -1;    // e2fsck's exit status
    bool exists = false;
    Bytes bytes;
    uid_t uid = 0;
    gid_t gid = 0;
};

Replayed replay(const crash::BaseImage& base, const crash::DeviceLog& log,
                const crash::State& state, const std::string& stem) {
    Replayed out;
    std::string image = stem + ".img";
    std::string dump = stem + ".store";
    if (crash::write_image(base, log, state, image)) {
        out.fsck = sandbox::run({"e2fsck", "-fy", image.c_str()});
        // dump -p keeps the file's owner and mode on the copy.
        std::string request = "dump -p /bluetooth/.pelk.bin " + dump;
        out.ok = sandbox::run({"debugfs", "-R", request.c_str(), image.c_str()}) == 0;
        struct stat st;
        out.exists = lstat(dump.c_str(), &st) == 0;
        if (out.exists) {
            out.uid = st.st_uid;
            out.gid = st.st_gid;
            out.ok = out.ok && sandbox::read_file(dump.c_str(), &out.bytes);
        }
    }
    unlink(image.c_str());
    unlink(dump.c_str());
    return out;
}

// Each distinct state replayed once, several at a time: e2fsck dominates the test's time.
std::vector<Replayed> replay_all(const crash::BaseImage& base, const crash::DeviceLog& log,
                                 const std::vector<crash::State>& states, const std::string& dir,
                                 std::vector<size_t>* image_of) {
    std::map<std::string, size_t> index;
    std::vector<const crash::State*> distinct;
    for (const crash::State& state : states) {
        auto found = index.emplace(state.key(), distinct.size());
        if (found.second) {
            distinct.push_back(&state);
        }
        image_of->push_back(found.first->second);
    }
    std::vector<Replayed> results(distinct.size());
    std::atomic<size_t> next{0};
    auto work = [&](unsigned worker) {
        for (size_t i; (i = next++) < distinct.size();) {
            results[i] = replay(base, log, *distinct[i], dir + "/state" + std::to_string(worker));
        }
    };
    unsigned workers = std::max(1u, std::min(6u, std::thread::hardware_concurrency() / 2));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back(work, w);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

// A state of the store file put on the tmpfs partition, with its owner, for the library to judge.
void put_state(bool exists, const Bytes& bytes, uid_t uid, gid_t gid) {
    sandbox::reset();
    if (exists) {
        ASSERT_TRUE(sandbox::write_store(bytes, 0600));
        ASSERT_EQ(chown(sandbox::kStorePath, uid, gid), 0) << strerror(errno);
    }
}

old_or_new::Reading reading_of(bool exists, const Bytes& bytes, uid_t uid, gid_t gid) {
    return old_or_new::take_reading([&] { put_state(exists, bytes, uid, gid); },
                                    old_or_new::Writes::kRoot);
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

// What is wrong with one state, or "" when nothing is. Writes 1 to acknowledged were reported
// before the cut could have come; write acknowledged + 1 may have been under way.
std::string judge(const Replayed& state, size_t acknowledged, const std::vector<Report>& reports,
                  const std::vector<old_or_new::Reading>& after) {
    if (!state.ok) {
        return "the state could not be replayed";
    }
    if (state.fsck >= 4) {
        return "e2fsck left errors (status " + std::to_string(state.fsck) + ")";
    }
    // The tables the state may hold: from the last write acknowledged NV_OK to the one under way.
    size_t first = 0;
    for (size_t j = 1; j <= acknowledged; ++j) {
        if (reports[j - 1].result == NV_OK) {
            first = j;
        }
    }
    std::vector<old_or_new::Reading> may_hold;
    for (size_t j = first; j <= acknowledged + 1 && j < after.size(); ++j) {
        may_hold.push_back(after[j]);
    }
    std::vector<old_or_new::Named> earlier;
    for (size_t j = 0; j < first; ++j) {
        earlier.push_back({"of write " + std::to_string(j), after[j]});
    }
    return old_or_new::judge(reading_of(state.exists, state.bytes, state.uid, state.gid), may_hold,
                             first > 0, earlier);
}

// The recorder, built beside this test.
constexpr char kRecorder[] = PELK_DISK_RECORDER;
// The subsets taken of each span's writes beside its prefixes: all of them up to 3 writes.
constexpr int kRandomSubsets = 8;

struct Case {
    Policy policy;
    unsigned seed;
    bool root_file;  // the run starts from the example store, written by another hand (root's)
};

std::string name_of(const Case& c) {
    return std::string(policy_name(c.policy)) + "_seed" + std::to_string(c.seed) +
           (c.root_file ? "_root_file" : "");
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

const Bytes kRootStore(kExampleBytes, kExampleBytes + sizeof(kExampleBytes));

TEST_P(PowerCutTest, AcknowledgedWritesSurviveAndEveryStateTakesTheNextWrite) {
    const Case c = GetParam();
    const std::vector<Step> steps = make_steps(c.seed);
    std::vector<Report> reports;
    std::vector<uint64_t> reported_at;
    crash::DeviceLog log;
    std::vector<crash::State> states;
    std::vector<Replayed> replayed;
    std::vector<size_t> image_of;
    {
        sandbox::Ext4Partition partition(kRecorder);
        std::string error;
        ASSERT_TRUE(partition.mount(&error)) << error;
        if (c.root_file) {
            put_root_file(sandbox::kStorePath, kRootStore, 0600);
            int fd = open(sandbox::kPersistDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_TRUE(fd >= 0 && syncfs(fd) == 0);
            close(fd);
        }
        ASSERT_TRUE(partition.wait_idle());
        const uint64_t from = log_size(partition);
        Explorer explorer(partition, c.policy);
        ASSERT_TRUE(explorer.run(steps, &error)) << error;
        ASSERT_TRUE(partition.wait_idle());
        const uint64_t end = log_size(partition);
        reports = explorer.reports;
        reported_at = explorer.reported_at;

        std::vector<uint8_t> base;
        ASSERT_TRUE(sandbox::read_file(partition.image().c_str(), &base));
        ASSERT_TRUE(crash::read_log(partition.log(), end, &log, &error)) << error;
        states = crash::crash_states(log, from, end, c.seed, kRandomSubsets);
        replayed = replay_all(crash::sparse_image(base), log, states, partition.dir(), &image_of);
        ASSERT_TRUE(partition.unmount());
    }

    // The table after each write, as the library reads what the writer saw; 0 is before any.
    std::vector<old_or_new::Reading> after = {reading_of(c.root_file, kRootStore, 0, 0)};
    for (const Report& report : reports) {
        after.push_back(reading_of(report.exists != 0,
                                   Bytes(report.bytes, report.bytes + report.size),
                                   sandbox::kBluetoothUid, sandbox::kBluetoothGid));
    }
    int failures = 0;
    for (size_t i = 0; i < states.size(); ++i) {
        const crash::State& state = states[i];
        size_t acknowledged = 0;
        while (acknowledged < reported_at.size() && reported_at[acknowledged] <= state.until) {
            ++acknowledged;
        }
        const Replayed& held = replayed[image_of[i]];
        std::string fault = judge(held, acknowledged, reports, after);
        if (!fault.empty() && ++failures <= 10) {
            size_t under_way = std::min(acknowledged + 1, steps.size());
            ADD_FAILURE() << "writes 1 to " << acknowledged << " acknowledged, write " << under_way
                          << " (" << describe(steps[under_way - 1]) << ") perhaps under way; "
                          << state.how << ": " << fault << "; the state holds "
                          << hex(held.exists, held.bytes);
        }
    }
    EXPECT_EQ(failures, 0) << "states that fail, of " << states.size();
    printf("%zu device writes, %zu flushes; %zu crash states, %zu replayed, %d failing\n",
           log.writes.size(), log.flushed.size(), states.size(), replayed.size(), failures);
}

// Seed 1 makes a first write of a fixed address on no file, then writes refused as locked and an
// item appended behind it; seed 2 replaces a random address with a fixed one in place, appends
// items behind it and grows item 3 in front of item 2; seed 3 makes a first write of item 2,
// appends a fixed address and item 3 behind it, then grows item 2 and shrinks it again, moving
// the fixed address each time. From a file owned by root that holds all three items, seed 3's
// first write rewrites it at its size, which must give it to bluetooth for good.
std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (Policy policy : {Policy::kNothing, Policy::kCommit, Policy::kWriteback, Policy::kBoth}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            cases.push_back({policy, seed, false});
        }
    }
    cases.push_back({Policy::kNothing, 3, true});
    cases.push_back({Policy::kWriteback, 3, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Policies, PowerCutTest, testing::ValuesIn(all_cases()), case_name);

}  // namespace
