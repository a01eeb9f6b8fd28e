// pelk_bench: each library call timed beside hand-written baselines on the same store file, in
// the sandbox (see baselines.h). One benchmark per call; each iteration makes the library call
// and each of its baselines once, in an order that turns every iteration, so that all meet the
// same cache and the same noise. The benchmark's time is the library call's; the counters give
// every variant's and the ratios:
//   library_us, same_calls_us, floor_us    mean time of one call, in microseconds
//   fdatasync_us, atomic_us                the calls of the writer that trusted what it found
//                                          (ending a rewrite in fdatasync), the atomic replace
//   vs_same_calls, vs_floor, vs_fdatasync, vs_atomic   library / each of them
// On ext4, what the loop device was asked to do per call, from its counters before and after
// (/sys/block/loopN/stat): {library,fdatasync,atomic}_{writes,sectors,flushes}.
//
// The device_cost/ benchmarks count instead what each kind of call costs the storage in all:
// what reaches the device file while the call runs, and what the call leaves for the journal's
// next commit, forced out at once (see device_cost below).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.h"
#ifdef PELK_DISK_RECORDER
#include "block_log.h"
#endif
#include "example_store.h"
#include "pelk.h"
#include "sandbox.h"
#include "store_format.h"

namespace {

// What one call leaves to compare: its result, and the table or value it filled.
struct Outcome {
    int32_t result;
    nv_persist_params table[NV_TABLE_CAPACITY];
    nv_item_value value;
};

// Zero-filled padding and all, so that two outcomes compare with memcmp.
Outcome blank_outcome() {
    Outcome out;
    memset(&out, 0, sizeof(out));
    return out;
}

using Job = void (*)(Outcome*);

enum Variant { kLibrary, kSameCalls, kFdatasync, kFloor, kAtomic, kVariants };

// One library call and its baselines; a read has no fdatasync or atomic replace (null). Every job
// leaves the store file as it found it: the writes write back the bytes that are there.
struct Comparison {
    const char* name;
    Job jobs[kVariants];
};

template <class Store>
void cmd_read_job(Outcome* out) {
    out->result = baseline_items::cmd_read_address<Store>(&out->value);
}

// Item 2 set to the 5 it holds: the table the write produces is the one the file holds. The value
// is the library call's argument, set here too so that the outcomes compare.
template <class Store>
void cmd_write_job(Outcome* out) {
    out->value.num = 5;
    out->result = baseline_items::cmd_write<Store>(kExampleRecords, NV_MAX_STORED);
}

template <class Store>
void is_random_job(Outcome* out) {
    out->result = baseline_items::is_random_addr<Store>();
}

template <class Store>
void read_job(Outcome* out) {
    out->result = Store::read_table(out->table);
}

template <class Store>
void write_job(Outcome* out) {
    memcpy(out->table, kExampleRecords, sizeof(kExampleRecords));
    out->result = Store::write_table(out->table, NV_MAX_STORED);
}

const Comparison kComparisons[] = {
    {"pelk_cmd/read_item_1",
     {[](Outcome* out) { out->result = pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &out->value, 0); },
      cmd_read_job<SameCalls>, nullptr, cmd_read_job<FloorCalls>, nullptr}},
    {"pelk_cmd/write_item_2",
     {[](Outcome* out) {
          out->value.num = 5;
          out->result = pelk_cmd(NV_CMD_WRITE, 2, &out->value, 0);
      },
      cmd_write_job<SameCalls>, cmd_write_job<SameCallsFdatasync>, cmd_write_job<FloorCalls>,
      cmd_write_job<AtomicReplace>}},
    {"pelk_is_random_addr",
     {[](Outcome* out) { out->result = pelk_is_random_addr(); }, is_random_job<SameCalls>, nullptr,
      is_random_job<FloorCalls>, nullptr}},
    {"pelk_read/3_records",
     {[](Outcome* out) { out->result = pelk_read(out->table); }, read_job<SameCalls>, nullptr,
      read_job<FloorCalls>, nullptr}},
    {"pelk_write/3_records",
     {[](Outcome* out) {
          memcpy(out->table, kExampleRecords, sizeof(kExampleRecords));
          out->result = pelk_write(out->table, NV_MAX_STORED);
      },
      write_job<SameCalls>, write_job<SameCallsFdatasync>, write_job<FloorCalls>,
      write_job<AtomicReplace>}},
};

const char* const kVariantNames[kVariants] = {"library", "same calls", "fdatasync", "floor",
                                              "atomic replace"};
const char* const kCounterNames[kVariants] = {"library", "same_calls", "fdatasync", "floor",
                                              "atomic"};

// The writes run again on the device's kind of partition, ext4 on a loop device, where fsync
// waits for the journal and the storage beneath: on the tmpfs it costs next to nothing.
const char* const kExt4Cases[] = {"pelk_cmd/write_item_2", "pelk_write/3_records"};

bool g_failed = false;
sandbox::Ext4Partition* g_ext4 = nullptr;

// The recorded partitions of the device_cost benchmarks, by block size; null without a recorder.
constexpr unsigned kBlockSizes[] = {1024, 4096};
constexpr int kBlockSizeCount = sizeof(kBlockSizes) / sizeof(kBlockSizes[0]);
sandbox::Ext4Partition* g_recorded[kBlockSizeCount] = {};

// Puts the given ext4 partition over the persist partition (the tmpfs one for null), the others
// taken away: one at a time is mounted there.
bool use_partition(benchmark::State& state, sandbox::Ext4Partition* wanted) {
    sandbox::Ext4Partition* all[1 + kBlockSizeCount] = {g_ext4};
    memcpy(all + 1, g_recorded, sizeof(g_recorded));
    for (sandbox::Ext4Partition* p : all) {
        if (p != nullptr && p != wanted && p->mounted() && !p->unmount()) {
            state.SkipWithError("an ext4 partition could not be unmounted");
            return false;
        }
    }
    std::string error;
    if (wanted != nullptr && !wanted->mounted() && !wanted->mount(&error)) {
        static char message[256];
        snprintf(message, sizeof(message), "no ext4 partition: %s", error.c_str());
        state.SkipWithError(message);
        return false;
    }
    return true;
}

bool store_holds_records() {
    uint8_t bytes[sizeof(kExampleBytes) + 1];
    int fd = open(sandbox::kStorePath, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, bytes, sizeof(bytes)) : -1;
    if (fd >= 0) {
        close(fd);
    }
    return got == static_cast<ssize_t>(sizeof(kExampleBytes)) &&
           memcmp(bytes, kExampleBytes, sizeof(kExampleBytes)) == 0;
}

// A fresh sandbox holding the three records, and every variant checked once against the
// library: a baseline that does a different job would make its figures meaningless.
bool prepare(benchmark::State& state, const Comparison& c) {
    sandbox::reset();
    nv_persist_params table[NV_TABLE_CAPACITY] = {};
    memcpy(table, kExampleRecords, sizeof(kExampleRecords));
    if (pelk_write(table, NV_MAX_STORED) != 4 || !store_holds_records()) {
        state.SkipWithError("the store file could not be written");
        return false;
    }
    Outcome expected = blank_outcome();
    c.jobs[kLibrary](&expected);
    for (int v = 0; v < kVariants; ++v) {
        if (c.jobs[v] == nullptr) {
            continue;
        }
        Outcome got = blank_outcome();
        c.jobs[v](&got);
        if (memcmp(&got, &expected, sizeof(got)) != 0 || !store_holds_records()) {
            static char message[128];
            snprintf(message, sizeof(message), "%s: %s does not do the library's job", c.name,
                     kVariantNames[v]);
            state.SkipWithError(message);
            return false;
        }
    }
    return true;
}

// What the loop device has been asked to do so far: its writes, sectors written and flushes
// (fields 5, 7 and 16 of its stat file).
struct DeviceCount {
    double writes = 0;
    double sectors = 0;
    double flushes = 0;
};

bool device_count(const sandbox::Ext4Partition& partition, DeviceCount* count) {
    unsigned long long fields[sandbox::Ext4Partition::kDeviceStatFields] = {};
    int got = partition.device_stat(fields);
    count->writes = static_cast<double>(fields[4]);
    count->sectors = static_cast<double>(fields[6]);
    count->flushes = static_cast<double>(fields[15]);
    return got == sandbox::Ext4Partition::kDeviceStatFields;
}

// Everything the partition holds committed and written back (syncfs).
bool sync_partition() {
    int fd = open(sandbox::kPersistDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return synced;
}

void run_comparison(benchmark::State& state, const Comparison& c, bool ext4) {
    if (!use_partition(state, ext4 ? g_ext4 : nullptr) || !prepare(state, c)) {
        g_failed = true;
        return;
    }
    if (ext4) {
        DeviceCount probe;
        if (!device_count(*g_ext4, &probe)) {
            state.SkipWithError("the loop device's counters can't be read");
            g_failed = true;
            return;
        }
    }
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> total[kVariants] = {};
    DeviceCount device[kVariants];
    int first = 0;
    for (auto _ : state) {
        std::chrono::duration<double> library{};
        for (int k = 0; k < kVariants; ++k) {
            int v = (first + k) % kVariants;
            if (c.jobs[v] == nullptr) {
                continue;
            }
            DeviceCount before;
            if (ext4) {
                // What the call before left for the journal's next commit is committed first, out
                // of the time: a writer that syncs before its first byte would otherwise pay, in
                // its call, for the one it follows in the turn.
                sync_partition();
                device_count(*g_ext4, &before);
            }
            Outcome out = blank_outcome();
            Clock::time_point start = Clock::now();
            c.jobs[v](&out);
            std::chrono::duration<double> spent = Clock::now() - start;
            benchmark::DoNotOptimize(out);
            total[v] += spent;
            if (ext4) {
                DeviceCount after;
                device_count(*g_ext4, &after);
                device[v].writes += after.writes - before.writes;
                device[v].sectors += after.sectors - before.sectors;
                device[v].flushes += after.flushes - before.flushes;
            }
            if (v == kLibrary) {
                library = spent;
            }
        }
        state.SetIterationTime(library.count());
        first = (first + 1) % kVariants;
    }

    auto per_call = [](double value) {
        return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
    };
    for (int v = 0; v < kVariants; ++v) {
        if (c.jobs[v] == nullptr) {
            continue;
        }
        std::string name = kCounterNames[v];
        state.counters[name + "_us"] = per_call(total[v].count() * 1e6);
        if (v != kLibrary) {
            state.counters["vs_" + name] = total[kLibrary] / total[v];
        }
        // The device's cost of the library and of the two it is set against.
        if (ext4 && (v == kLibrary || v == kFdatasync || v == kAtomic)) {
            state.counters[name + "_writes"] = per_call(device[v].writes);
            state.counters[name + "_sectors"] = per_call(device[v].sectors);
            state.counters[name + "_flushes"] = per_call(device[v].flushes);
        }
    }
}

#ifdef PELK_DISK_RECORDER
// The whole cost of a call to the storage. A call that syncs sends its own data and flushes at
// once, but ext4 puts what the sync left behind (the inode's new times; with fdatasync, whatever
// of the inode a read of the data doesn't need) into the journal, whose next commit, seconds after
// the call returned, writes it and flushes again: the call's cost is both. Each call runs on a
// partition whose storage is the recorder's file (the power-cut test's), so what is counted is what
// the device is given, each write with its sectors and each flush, as the device sees them (the
// loop device's own counters take an empty flush for a write too). Before the call everything is
// committed and written back (syncfs), so that nothing of an earlier call is left; after it, what
// the call left is forced out at once (count_forced) and counted as "afterwards".
namespace device_cost {

// What a call starts from: the example store; the same with the address random (unlocked), as
// a device leaves it before the factory line fixes it; the example without item 3; items 2 and 3
// alone, which the address put in front of them moves; the example and a fourth record behind;
// no file.
enum Start { kExample, kRandomAddress, kWithoutItem3, kWithoutAddress, kFourRecords, kNoFile };

struct Case {
    const char* name;
    Start start;
    bool (*call)();  // the call or calls, true when each returned what it should
};

int32_t write_item(int32_t item, uint8_t num) {
    nv_item_value value = {};
    value.num = num;
    return pelk_cmd(NV_CMD_WRITE, item, &value, 0);
}

int32_t write_address(uint8_t first) {
    nv_item_value value = {};
    memcpy(value.bd_addr, kExampleRecords[0].value, sizeof(value.bd_addr));
    value.bd_addr[0] = first;
    return pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 0);
}

// The example's table written whole, as a host that keeps its own table writes it.
bool write_table() {
    nv_persist_params table[NV_TABLE_CAPACITY] = {};
    memcpy(table, kExampleRecords, sizeof(kExampleRecords));
    return pelk_write(table, NV_MAX_STORED) == static_cast<int32_t>(pelk::record_size(table[2]));
}

// The example's table written as the library's rewrite wrote it when it trusted what it found.
bool rewrite_with_fdatasync() {
    return baseline_items::cmd_write<SameCallsFdatasync>(kExampleRecords, NV_MAX_STORED) == NV_OK;
}

// A factory line's burst: the fixed address, then both items, each a same-size rewrite.
bool burst() {
    return write_address(kExampleRecords[0].value[0]) == NV_OK &&
           write_item(2, kExampleRecords[1].value[0]) == NV_OK &&
           write_item(3, kExampleRecords[2].value[0]) == NV_OK;
}

// Every case ends with the example's bytes in the store; the read also finds its address.
const Case kCases[] = {
    {"rewrite", kExample, [] { return write_item(2, kExampleRecords[1].value[0]) == NV_OK; }},
    {"rewrite/fdatasync", kExample, rewrite_with_fdatasync},
    {"burst_of_3", kRandomAddress, burst},
    {"burst_of_3/fdatasync", kRandomAddress,
     [] {
         return rewrite_with_fdatasync() && rewrite_with_fdatasync() && rewrite_with_fdatasync();
     }},
    {"append", kWithoutItem3, [] { return write_item(3, kExampleRecords[2].value[0]) == NV_OK; }},
    {"read_after_write", kExample,
     [] {
         nv_item_value value = {};
         return pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) == NV_OK &&
                memcmp(value.bd_addr, kExampleRecords[0].value, sizeof(value.bd_addr)) == 0;
     }},
    {"refused_write", kExample, [] { return write_address(0x02) == NV_LOCKED; }},
    {"growth/records_moved", kWithoutAddress, write_table},
    {"shrink", kFourRecords, write_table},
    {"first_write", kNoFile, write_table},
};

std::vector<uint8_t> start_bytes(Start start) {
    std::vector<uint8_t> bytes(kExampleBytes, kExampleBytes + sizeof(kExampleBytes));
    if (start == kRandomAddress) {
        bytes[1] = 0;
    } else if (start == kWithoutItem3) {
        bytes.resize(bytes.size() - pelk::record_size(kExampleRecords[2]));
    } else if (start == kWithoutAddress) {
        bytes.erase(bytes.begin(), bytes.begin() + pelk::record_size(kExampleRecords[0]));
    } else if (start == kFourRecords) {
        const uint8_t fourth[] = {0x02, 0x00, 0x01, 0x05};
        for (uint8_t byte : fourth) {
            bytes.push_back(byte);
        }
    }
    return bytes;
}

bool set_up_store(Start start) {
    if (start == kNoFile) {
        return unlink(sandbox::kStorePath) == 0 || errno == ENOENT;
    }
    return sandbox::write_store(start_bytes(start), 0600);
}

bool settle(const sandbox::Ext4Partition& partition) {
    return sync_partition() && partition.wait_idle();
}

// The journal's commit of what the store file changed, as its next periodic commit would make
// it: an fsync of the file, opened without touching its access time.
bool commit_store() {
    int fd = open(sandbox::kStorePath, O_RDONLY | O_NOATIME | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return synced;
}

void add(DeviceCount* to, const DeviceCount& from) {
    to->writes += from.writes;
    to->sectors += from.sectors;
    to->flushes += from.flushes;
}

// How many transactions the partition's journal has committed (the first figure of jbd2's info
// file for it), or -1 when that can't be read.
long commits(const sandbox::Ext4Partition& partition) {
    std::string info =
        "/proc/fs/jbd2/" + partition.device().substr(partition.device().rfind('/') + 1) + "-8/info";
    FILE* f = fopen(info.c_str(), "re");
    long count = -1;
    if (f != nullptr && fscanf(f, "%ld", &count) != 1) {
        count = -1;
    }
    if (f != nullptr) {
        fclose(f);
    }
    return count;
}

// What the recorder logged from *at to the log's end, added to *count; *at moves to the end.
bool count_logged(const sandbox::Ext4Partition& partition, uint64_t* at, DeviceCount* count) {
    int fd = open(partition.log().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    uint64_t end = ok ? static_cast<uint64_t>(st.st_size) : 0;
    while (ok && *at < end) {
        block_log::Entry entry;
        ok = pread(fd, &entry, sizeof(entry), static_cast<off_t>(*at)) ==
             static_cast<ssize_t>(sizeof(entry));
        if (ok && entry.kind == block_log::kWrite) {
            count->writes += 1;
            count->sectors += entry.length / 512.0;
            *at += entry.length;
        } else if (ok && entry.kind == block_log::kFlush) {
            count->flushes += 1;
        } else {
            ok = false;
        }
        *at += sizeof(entry);
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok && *at == end;
}

// Makes a step that forces out what the call left, and adds what it sent to *count, less the
// flush that ext4 sends of its own when the step finds nothing to commit (so that data written
// back outside the journal is durable too): left alone, the device gets no such flush.
bool count_forced(const sandbox::Ext4Partition& partition, bool (*step)(), uint64_t* at,
                  DeviceCount* count) {
    long before = commits(partition);
    DeviceCount sent;
    if (before < 0 || !step() || !partition.wait_idle() || !count_logged(partition, at, &sent)) {
        return false;
    }
    if (commits(partition) == before && sent.flushes > 0) {
        sent.flushes -= 1;
    }
    add(count, sent);
    return true;
}

// Adds one part's figures as counters named PART_writes, PART_sectors and PART_flushes.
void add_counters(benchmark::State& state, const char* part, const DeviceCount& count) {
    auto per_call = [](double value) {
        return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
    };
    state.counters[std::string(part) + "_writes"] = per_call(count.writes);
    state.counters[std::string(part) + "_sectors"] = per_call(count.sectors);
    state.counters[std::string(part) + "_flushes"] = per_call(count.flushes);
}

// Each iteration sets the store up, settles the partition and makes the call. On a recorded
// partition it counts the call's part and what it left; on the plain one it only times the call,
// since there the sync waits for the disk beneath, as it would for a device's flash.
void run(benchmark::State& state, const Case& c, sandbox::Ext4Partition* partition) {
    if (!use_partition(state, partition)) {
        g_failed = true;
        return;
    }
    sandbox::reset();
    const bool counted = !partition->log().empty();
    const std::vector<uint8_t> end(kExampleBytes, kExampleBytes + sizeof(kExampleBytes));
    using Clock = std::chrono::steady_clock;
    DeviceCount in_call;
    DeviceCount afterwards;
    uint64_t at = 0;
    const char* failure = nullptr;
    for (auto _ : state) {
        DeviceCount setup;  // left out
        if (!set_up_store(c.start) || !settle(*partition) ||
            (counted && !count_logged(*partition, &at, &setup))) {
            failure = "the store could not be set up";
            break;
        }
        Clock::time_point begin = Clock::now();
        bool done = c.call();
        std::chrono::duration<double> spent = Clock::now() - begin;
        state.SetIterationTime(spent.count());
        if (!done) {
            failure = "the call did not return what it should";
            break;
        }
        // What the call left: the journal's commit, then the write-back of what it committed.
        if (counted && (!partition->wait_idle() || !count_logged(*partition, &at, &in_call) ||
                        !count_forced(*partition, commit_store, &at, &afterwards) ||
                        !count_forced(*partition, sync_partition, &at, &afterwards))) {
            failure = "the device's requests could not be counted";
            break;
        }
        // Read only now: a read of the store costs an access time of its own.
        std::vector<uint8_t> bytes;
        if (!sandbox::read_store(&bytes) || bytes != end) {
            failure = "the call did not leave the store as it should";
            break;
        }
    }
    if (failure != nullptr) {
        state.SkipWithError(failure);
        g_failed = true;
        return;
    }
    if (counted) {
        DeviceCount whole = in_call;
        add(&whole, afterwards);
        add_counters(state, "call", in_call);
        add_counters(state, "after", afterwards);
        add_counters(state, "whole", whole);
    }
}

}  // namespace device_cost
#endif

}  // namespace

int main(int argc, char** argv) {
    // Before Google Benchmark starts anything: the sandbox is entered while there is one thread.
    sandbox::enter();
    sandbox::Ext4Partition ext4;
    g_ext4 = &ext4;
    for (const Comparison& c : kComparisons) {
        benchmark::RegisterBenchmark(
            c.name, [&c](benchmark::State& state) { run_comparison(state, c, false); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (const Comparison& c : kComparisons) {
        for (const char* name : kExt4Cases) {
            if (strcmp(c.name, name) == 0) {
                benchmark::RegisterBenchmark(
                    (std::string(c.name) + "/ext4").c_str(),
                    [&c](benchmark::State& state) { run_comparison(state, c, true); })
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
#ifdef PELK_DISK_RECORDER
    sandbox::Ext4Partition recorded[kBlockSizeCount] = {
        sandbox::Ext4Partition(PELK_DISK_RECORDER, kBlockSizes[0]),
        sandbox::Ext4Partition(PELK_DISK_RECORDER, kBlockSizes[1])};
    for (int size = 0; size < kBlockSizeCount; ++size) {
        g_recorded[size] = &recorded[size];
    }
    // Counted on each recorded partition, then timed on the plain one. The counts hardly change
    // from call to call, so a few calls tell them.
    for (int size = 0; size <= kBlockSizeCount; ++size) {
        sandbox::Ext4Partition* partition = size < kBlockSizeCount ? g_recorded[size] : g_ext4;
        for (const device_cost::Case& c : device_cost::kCases) {
            std::string name =
                size < kBlockSizeCount
                    ? "device_cost/" + std::to_string(kBlockSizes[size] / 1024) + "k/" + c.name
                    : std::string("device_time/") + c.name;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [&c, partition](benchmark::State& state) { device_cost::run(state, c, partition); })
                ->UseManualTime()
                ->Iterations(size < kBlockSizeCount ? 3 : 20)
                ->Unit(benchmark::kMicrosecond);
        }
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
