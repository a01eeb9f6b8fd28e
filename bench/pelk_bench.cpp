// pelk_bench: each library call timed beside two hand-written baselines on the same store file,
// in the sandbox (see baselines.h). One benchmark per call; each iteration makes the library
// call, the same calls made directly and the floor once each, in an order that turns every
// iteration, so that all three meet the same cache and the same noise. The benchmark's time is
// the library call's; the counters give all three and the two ratios:
//   library_us, same_calls_us, floor_us   mean time of one call, in microseconds
//   vs_same_calls                         library / same calls: the library's own overhead
//   vs_floor                              library / floor: the price of the format's calls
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

enum Variant { kLibrary, kSameCalls, kFloor, kVariants };

// One library call and its two baselines. Every job leaves the store file as it found it: the
// writes write back the bytes that are there.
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
      cmd_read_job<SameCalls>, cmd_read_job<FloorCalls>}},
    {"pelk_cmd/write_item_2",
     {[](Outcome* out) {
          out->value.num = 5;
          out->result = pelk_cmd(NV_CMD_WRITE, 2, &out->value, 0);
      },
      cmd_write_job<SameCalls>, cmd_write_job<FloorCalls>}},
    {"pelk_is_random_addr",
     {[](Outcome* out) { out->result = pelk_is_random_addr(); }, is_random_job<SameCalls>,
      is_random_job<FloorCalls>}},
    {"pelk_read/3_records",
     {[](Outcome* out) { out->result = pelk_read(out->table); }, read_job<SameCalls>,
      read_job<FloorCalls>}},
    {"pelk_write/3_records",
     {[](Outcome* out) {
          memcpy(out->table, kExampleRecords, sizeof(kExampleRecords));
          out->result = pelk_write(out->table, NV_MAX_STORED);
      },
      write_job<SameCalls>, write_job<FloorCalls>}},
};

const char* const kVariantNames[kVariants] = {"library", "same calls", "floor"};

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

void run_comparison(benchmark::State& state, const Comparison& c, bool ext4) {
    if (!use_partition(state, ext4) || !prepare(state, c)) {
        g_failed = true;
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> total[kVariants] = {};
    int first = 0;
    for (auto _ : state) {
        std::chrono::duration<double> library{};
        for (int k = 0; k < kVariants; ++k) {
            int v = (first + k) % kVariants;
            Outcome out = blank_outcome();
            Clock::time_point start = Clock::now();
            c.jobs[v](&out);
            std::chrono::duration<double> spent = Clock::now() - start;
            benchmark::DoNotOptimize(out);
            total[v] += spent;
            if (v == kLibrary) {
                library = spent;
            }
        }
        state.SetIterationTime(library.count());
        first = (first + 1) % kVariants;
    }

    auto mean_us = [](std::chrono::duration<double> d) {
        return benchmark::Counter(d.count() * 1e6, benchmark::Counter::kAvgIterations);
    };
    state.counters["library_us"] = mean_us(total[kLibrary]);
    state.counters["same_calls_us"] = mean_us(total[kSameCalls]);
    state.counters["floor_us"] = mean_us(total[kFloor]);
    state.counters["vs_same_calls"] = total[kLibrary] / total[kSameCalls];
    state.counters["vs_floor"] = total[kLibrary] / total[kFloor];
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
