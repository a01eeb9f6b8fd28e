// pelk_bench: each library call timed beside hand-written baselines on the same store file, in
// the sandbox (see baselines.h). One benchmark per call; each iteration makes the library call
// and each of its baselines once, in an order that turns every iteration, so that all meet the
// same cache and the same noise. The benchmark's time is the library call's; the counters give
// every variant's and the ratios:
//   library_us, same_calls_us, floor_us    mean time of one call, in microseconds
//   fsync_us, atomic_us                    the same calls with fsync, the atomic replace (writes)
//   vs_same_calls, vs_floor, vs_fsync, vs_atomic   library / each of them
// On ext4, what the loop device was asked to do per call, from its counters before and after
// (/sys/block/loopN/stat): {library,fsync,atomic}_{writes,sectors,flushes}.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "baselines.h"
#include "example_store.h"
#include "pelk.h"
#include "sandbox.h"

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

enum Variant { kLibrary, kSameCalls, kFsync, kFloor, kAtomic, kVariants };

// One library call and its baselines; a read has no fsync or atomic replace (null). Every job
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
      cmd_write_job<SameCalls>, cmd_write_job<SameCallsFsync>, cmd_write_job<FloorCalls>,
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
      write_job<SameCalls>, write_job<SameCallsFsync>, write_job<FloorCalls>,
      write_job<AtomicReplace>}},
};

const char* const kVariantNames[kVariants] = {"library", "same calls", "fsync", "floor",
                                              "atomic replace"};
const char* const kCounterNames[kVariants] = {"library", "same_calls", "fsync", "floor", "atomic"};

// The writes run again on the device's kind of partition, ext4 on a loop device, where fsync
// waits for the journal and the storage beneath: on the tmpfs it costs next to nothing.
const char* const kExt4Cases[] = {"pelk_cmd/write_item_2", "pelk_write/3_records"};

bool g_failed = false;
sandbox::Ext4Partition* g_ext4 = nullptr;

// Puts the ext4 partition over the persist partition, or takes it away, as the benchmark needs.
bool use_partition(benchmark::State& state, bool ext4) {
    std::string error;
    if (ext4 && !g_ext4->mounted() && !g_ext4->mount(&error)) {
        static char message[256];
        snprintf(message, sizeof(message), "no ext4 partition: %s", error.c_str());
        state.SkipWithError(message);
        return false;
    }
    if (!ext4 && g_ext4->mounted() && !g_ext4->unmount()) {
        state.SkipWithError("the ext4 partition could not be unmounted");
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

void run_comparison(benchmark::State& state, const Comparison& c, bool ext4) {
    if (!use_partition(state, ext4) || !prepare(state, c)) {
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
        if (ext4 && (v == kLibrary || v == kFsync || v == kAtomic)) {
            state.counters[name + "_writes"] = per_call(device[v].writes);
            state.counters[name + "_sectors"] = per_call(device[v].sectors);
            state.counters[name + "_flushes"] = per_call(device[v].flushes);
        }
    }
}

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
