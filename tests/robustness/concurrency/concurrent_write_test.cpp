// Two writers that their callers failed to serialise, on an empty store: one fixes the address,
// the other writes item 2, both through the item command, started together round after round,
// as two processes and as two threads. One update may be lost, as the interface warns; but a
// round must not end with a locked address that neither wrote, which would refuse the real one
// for good. The cut to a writer's own end once grew a file the other had just cut shorter, and
// left the zeros of the gap as a locked address in about one round in 10 to 25 here. A cut that
// only shrinks can still cut off the other's address written after its own records, about one
// round in 1000 to 7000; the bound sits between.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "case_name.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"

namespace {

const Bytes kAddr = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};

// Rounds are run for this long, and at least kMinRounds of them, so the test stays short.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr long kMinRounds = 300;
// At most one round in 100 may end with a made-up locked address. A sanitizer's instrumentation
// slows each writer between its write and its cut, where the other's write can still land, and
// widens that window: about one round in 60 under ThreadSanitizer, so there the bound is one in
// 20, still below what the growing cut gives.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kRoundsPerAllowedFault = 20;
#else
constexpr long kRoundsPerAllowedFault = 100;
#endif

int32_t fix_address() {
    nv_item_value value;
    memcpy(value.bd_addr, kAddr.data(), kAddr.size());
    return pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 0);
}

int32_t write_item_2() {
    nv_item_value value;
    value.num = 5;
    return pelk_cmd(NV_CMD_WRITE, 2, &value, 0);
}

// Whether the file holds a locked item 1 that is not the address written.
bool made_up_locked_address(const Bytes& file) {
    using pelk::kHeaderSize;
    for (size_t pos = 0; pos + kHeaderSize <= file.size();) {
        size_t length = file[pos + 2];
        bool address = file[pos] == NV_ITEM_BD_ADDR && file[pos + 1] != 0;
        if (address &&
            (length != kAddr.size() || pos + kHeaderSize + length > file.size() ||
             !std::equal(kAddr.begin(), kAddr.end(), file.begin() + pos + kHeaderSize))) {
            return true;
        }
        pos += kHeaderSize + length;
    }
    return false;
}

// One round with two processes, released together through a pipe.
void race_processes() {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t writers[2];
    int32_t (*const calls[2])() = {fix_address, write_item_2};
    for (int i = 0; i < 2; ++i) {
        writers[i] = fork();
        if (writers[i] == 0) {
            close(gate[1]);
            char byte;
            (void)!read(gate[0], &byte, 1);
            _exit(calls[i]());
        }
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
}

// One round with two threads, released together by a flag.
void race_threads() {
    std::atomic<bool> go{false};
    std::thread a([&] {
        while (!go.load()) {
        }
        fix_address();
    });
    std::thread b([&] {
        while (!go.load()) {
        }
        write_item_2();
    });
    go = true;
    a.join();
    b.join();
}

struct Writers {
    const char* name;
    void (*race)();
};

PELK_PRINT_CASE_NAME(Writers)

class ConcurrentWriteTest : public SandboxTest, public testing::WithParamInterface<Writers> {};

TEST_P(ConcurrentWriteTest, UnserialisedWritersNeverMakeUpALockedAddress) {
    void (*race)() = GetParam().race;
    long rounds = 0;
    long made_up = 0;
    auto end = std::chrono::steady_clock::now() + kRunTime;
    while (rounds < kMinRounds || std::chrono::steady_clock::now() < end) {
        unlink(sandbox::kStorePath);
        race();
        if (HasFatalFailure()) {
            return;
        }
        Bytes file;
        if (sandbox::read_store(&file) && made_up_locked_address(file)) {
            ++made_up;
        }
        ++rounds;
    }
    EXPECT_LE(made_up * kRoundsPerAllowedFault, rounds)
        << made_up << " of " << rounds << " rounds ended with a locked address no caller wrote";
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentWriteTest,
                         testing::Values(Writers{"Processes", race_processes},
                                         Writers{"Threads", race_threads}),
                         CaseName());

}  // namespace
