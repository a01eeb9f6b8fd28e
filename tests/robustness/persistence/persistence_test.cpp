// The write path against a model of storage rather than one file system. A child makes a seeded
// sequence of calls (the item command, with item lengths changed through nvItems so that records
// move, and pelk_write of one to four records, the address behind a record that changes) under
// the tracer (tests/support/tracer.h), which records each operation the library makes on the
// store file and its directory: the file's creation, write and pwrite with their bytes and
// offsets, ftruncate, fchown, fsync, fdatasync and the directory's fsync. After every operation
// the states a crash may leave are enumerated (crash_model.h): under the weakest model a POSIX
// file system keeping fsync's promise allows, and under an ordered one like ext4's. Each distinct
// state is put at the store path (its bytes, its owner, or no file) and judged through the
// library: pelk_read must give the table of the last write acknowledged or of one made after it
// (zeros the reader skips are allowed, since the tables are compared), the file of an
// acknowledged write must keep its owner, the address must read back as that table holds it (an
// acknowledged fixed address fixed), and the store must take a write of item 2 through pelk_cmd
// from root and from "bluetooth" wherever that table took one. The sequences start from no file,
// an empty one, a file owned by root, files ending in a header cut short, and files longer than
// the longest table. A recording whose operations, all applied, don't make the file each call
// left fails the test, as does a call on the store file the model has no operation for.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crash_model.h"
#include "file_helpers.h"
#include "old_or_new.h"
#include "pelk.h"
#include "sandbox.h"
#include "store_format.h"
#include "tracer.h"

namespace {

using model::FileState;
using model::Op;
using model::OpKind;

// One call of a sequence: the item command (its item's length set in nvItems first, for items 2
// and 3) or pelk_write of `count` records.
struct Call {
    bool command;
    int32_t item;
    int32_t is_random;
    nv_item_value value;
    int32_t length;
    nv_persist_params records[NV_TABLE_CAPACITY];
    unsigned char count;
};

bool succeeded(const Call& call, int32_t result) {
    return call.command ? result == NV_OK : result >= 0;
}

std::string hex(const uint8_t* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char pair[4];
        snprintf(pair, sizeof(pair), "%s%02x", i == 0 ? "" : " ", bytes[i]);
        text += pair;
    }
    return text;
}

std::string describe(const Call& call) {
    char text[160];
    if (call.command && call.item == NV_ITEM_BD_ADDR) {
        snprintf(text, sizeof(text), "pelk_cmd: %s address %s", call.is_random ? "random" : "fixed",
                 hex(call.value.bd_addr, 6).c_str());
        return text;
    }
    if (call.command) {
        snprintf(text, sizeof(text), "pelk_cmd: item %d = %s at length %d", call.item,
                 hex(reinterpret_cast<const uint8_t*>(&call.value), sizeof(call.value)).c_str(),
                 call.length);
        return text;
    }
    std::string all = "pelk_write:";
    for (unsigned i = 0; i < call.count; ++i) {
        const nv_persist_params& r = call.records[i];
        all += " [" + std::to_string(r.item_id) + " " + std::to_string(r.locked) + " " +
               std::to_string(r.length) + ": " + hex(r.value, std::min<size_t>(r.length, 7)) + "]";
    }
    return all;
}

nv_persist_params record(uint32_t item, uint32_t locked, uint8_t length, std::mt19937* rng) {
    nv_persist_params r = {};
    r.item_id = item;
    r.locked = locked;
    r.length = length;
    for (uint8_t i = 0; i < length && i < NV_VALUE_MAX; ++i) {
        r.value[i] = static_cast<uint8_t>((*rng)());
    }
    return r;
}

// Addresses fixed and random, items 2 and 3 at lengths 1 and 7, refusals (an item the table
// doesn't define; a record longer than its room), and whole tables in any order, so that a record
// that changes length moves the ones behind it.
std::vector<Call> make_calls(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<Call> calls;
    for (int n = 0; n < count; ++n) {
        Call call = {};
        unsigned kind = rng() % 8;
        call.command = kind < 5;
        if (kind < 2) {
            call.item = NV_ITEM_BD_ADDR;
            call.is_random = kind == 1;
            for (uint8_t& byte : call.value.bd_addr) {
                byte = static_cast<uint8_t>(rng());
            }
        } else if (kind < 4) {
            call.item = static_cast<int32_t>(kind);
            // Every byte random: a moved record's old bytes must not read as zeros, which the
            // reader skips.
            call.value.num = (uint64_t{rng()} << 32) | rng();
            call.length = rng() % 2 == 0 ? 1 : 7;
        } else if (kind == 4) {
            call.item = 4;  // not defined: NV_UNSUPPORTED, nothing written
            call.value.num = 1;
        } else if (kind == 5) {
            call.count = 2;  // a value past its room: refused before any byte
            call.records[0] = record(2, 0, 1, &rng);
            call.records[1] = record(3, 0, NV_VALUE_MAX + 1, &rng);
        } else {
            call.count = static_cast<unsigned char>(1 + rng() % NV_TABLE_CAPACITY);
            for (unsigned i = 0; i < call.count; ++i) {
                unsigned item = 1 + rng() % 3;
                call.records[i] = item == NV_ITEM_BD_ADDR
                                      ? record(1, rng() % 2, 6, &rng)
                                      : record(item, 0, rng() % 2 == 0 ? 1 : 7, &rng);
            }
        }
        calls.push_back(call);
    }
    return calls;
}

int32_t make_call(Call call) {
    if (!call.command) {
        return pelk_write(call.records, call.count);
    }
    if (call.item != NV_ITEM_BD_ADDR && call.item <= NV_MAX_STORED) {
        nvItems[call.item - 1].length = call.length;
    }
    return pelk_cmd(NV_CMD_WRITE, call.item, &call.value, call.is_random);
}

// The store file as it stands now, read past the library.
FileState live_state() {
    FileState state;
    struct stat st;
    state.exists = lstat(sandbox::kStorePath, &st) == 0;
    if (state.exists) {
        state.uid = st.st_uid;
        state.gid = st.st_gid;
        EXPECT_TRUE(sandbox::read_file(sandbox::kStorePath, &state.bytes));
    }
    return state;
}

void put_state(const FileState& state) {
    sandbox::reset();
    if (state.exists) {
        ASSERT_TRUE(sandbox::write_store(state.bytes, 0600));
        ASSERT_EQ(chown(sandbox::kStorePath, state.uid, state.gid), 0) << strerror(errno);
    }
}

// A call's end as the tracer saw it: its result, the file as the process left it, and how many
// operations had been made by then.
struct Report {
    int32_t result;
    FileState view;
    size_t ops;
};

struct Recording {
    std::vector<Op> ops;
    std::vector<Report> reports;
};

// Records the operations on the store file and its directory, and the reports.
class Recorder {
  public:
    explicit Recorder(int report_in, int report_fd)
        : report_in_(report_in), report_fd_(report_fd) {}

    tracer::Next on_stop(const tracer::Stop& stop);

    Recording recording;
    std::string error;

  private:
    void add(Op op) {
        recording.ops.push_back(std::move(op));
    }
    bool is_store(uint64_t fd) const {
        return store_fds_.count(static_cast<int64_t>(fd)) != 0;
    }
    bool is_dir(uint64_t fd) const {
        return dir_fds_.count(static_cast<int64_t>(fd)) != 0;
    }

    int report_in_;
    int report_fd_;
    std::set<int64_t> store_fds_;
    std::set<int64_t> dir_fds_;
    bool existed_ = false;   // the store file, at the entry of an openat
    uint64_t position_ = 0;  // the descriptor's offset, at the entry of a write
};

Op make_op(OpKind kind, uint64_t offset = 0) {
    Op op;
    op.kind = kind;
    op.offset = offset;
    return op;
}

uint64_t file_position(pid_t pid, uint64_t fd) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fdinfo/%llu", static_cast<int>(pid),
             static_cast<unsigned long long>(fd));
    FILE* file = fopen(path, "re");
    unsigned long long pos = 0;
    if (file != nullptr) {
        if (fscanf(file, "pos: %llu", &pos) != 1) {
            pos = 0;
        }
        fclose(file);
    }
    return pos;
}

bool read_child(pid_t pid, uint64_t address, size_t size, std::vector<uint8_t>* bytes) {
    bytes->resize(size);
    iovec local = {bytes->data(), size};
    iovec remote = {reinterpret_cast<void*>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

tracer::Next Recorder::on_stop(const tracer::Stop& stop) {
    const uint64_t fd = stop.args[0];
    if (stop.entry) {
        if (stop.nr == SYS_openat) {
            struct stat st;
            existed_ = lstat(sandbox::kStorePath, &st) == 0;
        } else if (stop.nr == SYS_write && is_store(fd)) {
            position_ = file_position(stop.pid, fd);
        }
        return tracer::Next::kTrace;
    }
    const bool ok = stop.result >= 0;
    switch (stop.nr) {
        case SYS_openat: {
            if (!ok) {
                break;
            }
            std::string path = tracer::descriptor_path(stop.pid, stop.result);
            if (path == sandbox::kStorePath && (stop.args[2] & O_ACCMODE) != O_RDONLY) {
                store_fds_.insert(stop.result);
                FileState now = live_state();
                if (!existed_) {
                    Op op = make_op(OpKind::kCreate);
                    op.uid = now.uid;
                    op.gid = now.gid;
                    add(op);
                } else if ((stop.args[2] & O_TRUNC) != 0) {
                    add(make_op(OpKind::kTruncate, 0));
                }
            } else if (path == sandbox::kStoreDir) {
                dir_fds_.insert(stop.result);
            }
            break;
        }
        case SYS_write:
        case SYS_pwrite64:
            if (static_cast<int>(fd) == report_fd_ && stop.nr == SYS_write) {
                int32_t result = 0;
                if (read(report_in_, &result, sizeof(result)) != sizeof(result)) {
                    error = "a short report";
                    return tracer::Next::kEnd;
                }
                recording.reports.push_back({result, live_state(), recording.ops.size()});
            } else if (is_store(fd) && stop.result > 0) {
                Op op = make_op(OpKind::kWrite, stop.nr == SYS_write ? position_ : stop.args[3]);
                if (!read_child(stop.pid, stop.args[1], static_cast<size_t>(stop.result),
                                &op.bytes)) {
                    error = std::string("reading the written bytes: ") + strerror(errno);
                    return tracer::Next::kEnd;
                }
                add(op);
            }
            break;
        case SYS_ftruncate:
            if (is_store(fd) && ok) {
                add(make_op(OpKind::kTruncate, stop.args[1]));
            }
            break;
        case SYS_fchown:
            if (is_store(fd) && ok) {
                FileState now = live_state();
                Op op = make_op(OpKind::kOwner);
                op.uid = now.uid;
                op.gid = now.gid;
                add(op);
            }
            break;
        case SYS_fsync:
        case SYS_fdatasync:
            if (ok && is_store(fd)) {
                add(make_op(stop.nr == SYS_fsync ? OpKind::kFsync : OpKind::kFdatasync));
            } else if (ok && is_dir(fd)) {
                add(make_op(OpKind::kDirSync));
            }
            break;
        case SYS_close:
            store_fds_.erase(static_cast<int64_t>(fd));
            dir_fds_.erase(static_cast<int64_t>(fd));
            break;
        // Changes to the file the model has no operation for, or a second descriptor it would
        // not follow: a writer that starts using one needs the model to learn it first.
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
        case SYS_fallocate:
        case SYS_fchmod:
        case SYS_sync_file_range:
        case SYS_sendfile:
        case SYS_dup:
        case SYS_dup3:
        case SYS_fcntl:
            if (is_store(fd) && (stop.nr != SYS_fcntl || stop.args[1] == F_DUPFD ||
                                 stop.args[1] == F_DUPFD_CLOEXEC)) {
                error = "the store file met a call the model has no operation for: " +
                        std::to_string(stop.nr);
                return tracer::Next::kEnd;
            }
            break;
        default:
            break;
    }
    return tracer::Next::kTrace;
}

// Runs the calls in a traced child, over the store file as it stands.
bool record(const std::vector<Call>& calls, Recording* recording, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe2: ") + strerror(errno);
        return false;
    }
    Recorder recorder(fds[0], fds[1]);
    tracer::Child child;
    int status = 0;
    bool ok = child.start(
        true,
        [&] {
            for (const Call& call : calls) {
                int32_t result = make_call(call);
                if (write(fds[1], &result, sizeof(result)) != sizeof(result)) {
                    return 4;
                }
            }
            return 0;
        },
        error);
    ok = ok && child.trace([&](const tracer::Stop& stop) { return recorder.on_stop(stop); },
                           &status, error);
    close(fds[0]);
    close(fds[1]);
    if (ok && !recorder.error.empty()) {
        *error = recorder.error;
        ok = false;
    } else if (ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        *error = "the child ended with status " + std::to_string(status);
        ok = false;
    } else if (ok && recorder.recording.reports.size() != calls.size()) {
        *error = "the child reported " + std::to_string(recorder.recording.reports.size()) +
                 " of " + std::to_string(calls.size()) + " calls";
        ok = false;
    }
    *recording = recorder.recording;
    return ok;
}

// Each distinct state judged once: the library's reading of it, every write tried.
class Readings {
  public:
    const old_or_new::Reading& of(const FileState& state) {
        auto found = cache_.find(state.key());
        if (found != cache_.end()) {
            return found->second;
        }
        old_or_new::Reading reading = old_or_new::take_reading(
            [&] { put_state(state); }, old_or_new::Writes::kRootAndBluetooth);
        return cache_.emplace(state.key(), reading).first->second;
    }

  private:
    std::map<std::string, old_or_new::Reading> cache_;
};

struct Start {
    const char* name;
    FileState state;
};

FileState owned(uid_t uid, gid_t gid, const Bytes& bytes) {
    FileState state;
    state.exists = true;
    state.uid = uid;
    state.gid = gid;
    state.bytes = bytes;
    return state;
}

FileState bluetooth_file(const Bytes& bytes) {
    return owned(sandbox::kBluetoothUid, sandbox::kBluetoothGid, bytes);
}

const Bytes kAddress = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kItem2 = {0x02, 0x00, 0x01, 0x05};

// Item 2, then a record the reader skips (a value longer than its room) that reaches past the
// longest table, to `size` bytes; its value holds item 3 = 7 where the longest table ends.
Bytes long_file(size_t size) {
    Bytes bytes = concat({kItem2, {0x03, 0x00, static_cast<uint8_t>(size - 7)}});
    bytes.resize(size);
    const Bytes item3 = {0x03, 0x00, 0x01, 0x07};
    std::copy(item3.begin(), item3.end(), bytes.begin() + pelk::kLongestTable);
    return bytes;
}

const Start kStarts[] = {
    {"NoFile", FileState()},
    {"Empty", bluetooth_file({})},
    {"RootOwned", owned(0, 0, kExample)},
    // Item 2 and a header cut short after two bytes (item 1, locked) or after one (item 1).
    {"CutHeaderTwoBytes", bluetooth_file(concat({kItem2, {0x01, 0x01}}))},
    {"CutHeaderOneByte", bluetooth_file(concat({kItem2, {0x01}}))},
    // A fixed address and item 2, and a newline a text editor left behind.
    {"TrailingNewline", bluetooth_file(concat({address_record(1, kAddress), kItem2, {0x0A}}))},
    {"Longer46", bluetooth_file(long_file(46))},
    {"Longer262", bluetooth_file(long_file(262))},
};

struct Case {
    model::Model model;
    const Start* start;
    unsigned seed;
};

std::string name_of(const Case& c) {
    return std::string(c.model == model::Model::kWeak ? "Weak_" : "Ordered_") + c.start->name +
           "_seed" + std::to_string(c.seed);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << name_of(c);
}

constexpr int kCalls = 8;
constexpr unsigned kSeeds = 6;

class PersistenceTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        sandbox::reset();
    }
    void TearDown() override {
        sandbox::reset();
    }
};

TEST_P(PersistenceTest, EveryCrashStateKeepsWhatWasAcknowledged) {
    const Case c = GetParam();
    const std::vector<Call> calls = make_calls(c.seed, kCalls);
    put_state(c.start->state);
    Recording recording;
    std::string error;
    ASSERT_TRUE(record(calls, &recording, &error)) << error;

    Readings readings;
    // The file before each call and after it: views[j] after call j, views[0] before any.
    std::vector<FileState> views = {c.start->state};
    for (const Report& report : recording.reports) {
        views.push_back(report.view);
    }
    const std::vector<Op>& ops = recording.ops;
    // The recording is whole: its operations, all applied, give the file each call left.
    for (size_t j = 0; j < calls.size(); ++j) {
        ASSERT_EQ(model::applied(c.start->state, ops, recording.reports[j].ops).key(),
                  views[j + 1].key())
            << "the operations recorded up to call " << j + 1 << " (" << describe(calls[j])
            << ") don't make the file it left";
    }
    int failures = 0;
    size_t judged = 0;
    for (size_t done = 0; done <= ops.size(); ++done) {
        // Acknowledged: the calls that reported before the next operation.
        size_t acknowledged = 0;
        while (acknowledged < calls.size() &&
               (done == ops.size() || recording.reports[acknowledged].ops <= done)) {
            ++acknowledged;
        }
        size_t last_ok = 0;
        for (size_t j = 1; j <= acknowledged; ++j) {
            if (succeeded(calls[j - 1], recording.reports[j - 1].result)) {
                last_ok = j;
            }
        }
        const size_t newest = std::min(acknowledged + 1, calls.size());
        std::vector<old_or_new::Reading> may_hold;
        for (size_t j = last_ok; j <= newest; ++j) {
            may_hold.push_back(readings.of(views[j]));
        }
        std::vector<old_or_new::Named> earlier;
        for (size_t j = 0; j < last_ok; ++j) {
            earlier.push_back({"after call " + std::to_string(j), readings.of(views[j])});
        }
        for (const FileState& state :
             model::crash_states(c.model, c.start->state, ops, done, c.seed)) {
            ++judged;
            const std::string fault =
                old_or_new::judge(readings.of(state), may_hold, last_ok > 0, earlier);
            if (!fault.empty() && ++failures <= 6) {
                ADD_FAILURE() << "calls 1 to " << acknowledged << " acknowledged, call " << newest
                              << " (" << describe(calls[newest - 1])
                              << ") perhaps under way; crash "
                              << (done == 0 ? std::string("before any operation")
                                            : "after " + model::describe(ops[done - 1]) +
                                                  " (operation " + std::to_string(done) + ")")
                              << ": " << fault << "; the state holds " << state.key();
            }
        }
    }
    EXPECT_EQ(failures, 0) << "crash states that fail, of " << judged;
    printf("%zu operations, %zu crash states judged, %d failing\n", ops.size(), judged, failures);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (model::Model m : {model::Model::kWeak, model::Model::kOrdered}) {
        for (const Start& start : kStarts) {
            for (unsigned seed = 1; seed <= kSeeds; ++seed) {
                cases.push_back({m, &start, seed});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sequences, PersistenceTest, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return name_of(info.param);
                         });

}  // namespace
