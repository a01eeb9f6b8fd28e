// Two writers that their callers failed to serialise, on an empty store: one fixes the address,
// the other writes item 2, both through the item command, started together round after round,
// as two processes and as two threads. One update may be lost, as the interface warns; but a
// round must not end with a whole locked address that neither wrote, which would refuse the real
// one for good. The cut to a writer's own end once grew a file the other had just cut shorter,
// and left the address's first bytes with the zeros of the gap behind them: a whole locked
// address of another value, in about one round in 10 to 40 here, and in half of them with the
// writers slowed. A cut that only shrinks never makes one.
//
// It can still cut the other's address short: the writer of item 2 writes its 4 bytes, the other
// writes its 9 over them, and the first one's cut to its own end leaves 4 bytes of the address,
// which the reader takes for a locked one. That window is the time between a writer's write and
// its cut, which no writer can close while callers don't keep to one at a time, and the count of
// such rounds is that time's measure, not the library's: about one round in 5000 here, one in 5
// with a delay at the sync or the cut before it (strace's inject=fdatasync:delay_enter=1000, or
// ftruncate), none with the same delay before the write (read). It is reported, never bounded,
// so that a slow machine (an emulator, a sanitizer, a busy host) can't fail the test.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "case_name.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"

namespace {

const Bytes kAddr = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};

// Rounds are run for this long, and at least kMinRounds of them, so that the growing cut shows
// in tens of them and the test stays short.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr long kMinRounds = 300;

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

// A locked item 1 in the file that is not the address written: none, one whose value the file's
// end cuts short, or one whole in the file.
enum class MadeUp { kNone, kCut, kWhole, kKinds };

MadeUp made_up_locked_address(const Bytes& file) {
    using pelk::kHeaderSize;
    for (size_t pos = 0; pos + kHeaderSize <= file.size();) {
        size_t length = file[pos + 2];
        bool address = file[pos] == NV_ITEM_BD_ADDR && file[pos + 1] != 0;
        if (address && pos + kHeaderSize + length > file.size()) {
            return MadeUp::kCut;
        }
        if (address && (length != kAddr.size() || !std::equal(kAddr.begin(), kAddr.end(),
                                                              file.begin() + pos + kHeaderSize))) {
            return MadeUp::kWhole;
        }
        pos += kHeaderSize + length;
    }
    return MadeUp::kNone;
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

TEST_P(ConcurrentWriteTest, UnserialisedWritersNeverMakeUpAWholeLockedAddress) {
    void (*race)() = GetParam().race;
    long rounds = 0;
    long made_up[static_cast<int>(MadeUp::kKinds)] = {};
    auto end = std::chrono::steady_clock::now() + kRunTime;
    while (rounds < kMinRounds || std::chrono::steady_clock::now() < end) {
        unlink(sandbox::kStorePath);
        race();
        if (HasFatalFailure()) {
            return;
        }
        Bytes file;
        if (sandbox::read_store(&file)) {
            ++made_up[static_cast<int>(made_up_locked_address(file))];
        }
        ++rounds;
    }
    printf("%ld rounds, %ld of them ended with the address cut short\n", rounds,
           made_up[static_cast<int>(MadeUp::kCut)]);
    long whole = made_up[static_cast<int>(MadeUp::kWhole)];
    EXPECT_EQ(whole, 0) << whole << " of " << rounds
                        << " rounds ended with a whole locked address no caller wrote";
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentWriteTest,
                         testing::Values(Writers{"Processes", race_processes},
                                         Writers{"Threads", race_threads}),
                         CaseName());

}  // namespace
