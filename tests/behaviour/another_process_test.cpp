// Another process at the wrong moment, played by the tracer's side. The path unlinked between
// the write's open (and its checks) and its first byte leaves the call writing a file with no name:
// acknowledged, it would be a write no reader sees, and the next write would store a new address.
// The file cut below its old size at the exit of a short write holds less than the call found;
// growing it back to the old size would make zeros no one wrote into records. The file cut after
// the status check and before a growth's read of the old bytes gives a short read: taken as whole,
// the growth would judge bytes that are not in the file.

#include <functional>

#include "case_name.h"
#include "platform_faults.h"
#include "sandbox.h"
#include "sandbox_fixture.h"

namespace {

enum class Meanwhile { kUnlinkBeforeFirstWrite, kCutAfterShortWrite, kCutBeforeTheGrowthsRead };

struct AnotherProcessCase {
    const char* name;
    Meanwhile meanwhile;
    bool file_before;
    Bytes before;
    std::function<int32_t()> call;
    int32_t result;
    bool file_after;
    Bytes after;
};

PELK_PRINT_CASE_NAME(AnotherProcessCase)

const AnotherProcessCase kAnotherProcess[] = {
    {"NewFileUnlinkedBeforeTheFirstByte",
     Meanwhile::kUnlinkBeforeFirstWrite,
     false,
     {},
     [] { return write_example(3); },
     -1,
     false,
     {}},
    {"UnlinkedBeforeTheFirstByte",
     Meanwhile::kUnlinkBeforeFirstWrite,
     true,
     kStored,
     [] { return write_example(3); },
     -1,
     false,
     {}},
    {"CommandUnlinkedBeforeTheFirstByte",
     Meanwhile::kUnlinkBeforeFirstWrite,
     true,
     kStored,
     [] { return write_command(3, 7); },
     NV_FAIL,
     false,
     {}},
    // Cut to 9 bytes at the exit of a write of 17 over 13, cut short at 15.
    {"CutBelowTheOldSizeAtAShortWritesExit", Meanwhile::kCutAfterShortWrite, true, kShorter,
     [] { return write_example(3); }, -1, true, example_prefix(9)},
    // Cut to 9 bytes before the read of the 13 a write of 17 grows: 9 are read.
    {"CutBeforeTheGrowthsRead", Meanwhile::kCutBeforeTheGrowthsRead, true, kShorter,
     [] { return write_example(3); }, -1, true, example_prefix(9)},
};

int32_t run_meanwhile(Meanwhile meanwhile, const std::function<int32_t()>& call) {
    switch (meanwhile) {
        case Meanwhile::kUnlinkBeforeFirstWrite:
            return run_with_path_unlinked_before_first_write(call);
        case Meanwhile::kCutAfterShortWrite:
            return run_with_short_write_then_cut(15, 9, call);
        case Meanwhile::kCutBeforeTheGrowthsRead:
            return run_with_file_cut_before_first_pread(9, call);
    }
    return kKilled;
}

class AnotherProcessTest : public SandboxTest,
                           public testing::WithParamInterface<AnotherProcessCase> {};

TEST_P(AnotherProcessTest, FailsAndLeavesWhatTheOtherProcessLeft) {
    const AnotherProcessCase& c = GetParam();
    if (c.file_before) {
        put_store(c.before);
    }
    EXPECT_EQ(run_meanwhile(c.meanwhile, c.call), c.result);
    ASSERT_EQ(store_exists(), c.file_after);
    if (c.file_after) {
        expect_file(sandbox::kStorePath, c.after, 0600, sandbox::kBluetoothUid,
                    sandbox::kBluetoothGid);
    }
}

INSTANTIATE_TEST_SUITE_P(Meanwhile, AnotherProcessTest, testing::ValuesIn(kAnotherProcess),
                         CaseName());

}  // namespace
