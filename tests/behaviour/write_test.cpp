// pelk_write: the file it makes, its ownership and mask, and what every failure leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "case_name.h"
#include "platform_faults.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"

namespace {

void expect_owned_by_bluetooth(const struct stat& st) {
    EXPECT_EQ(st.st_uid, sandbox::kBluetoothUid);
    EXPECT_EQ(st.st_gid, sandbox::kBluetoothGid);
}

class WriteTest : public SandboxTest {};

TEST_F(WriteTest, NewFileHoldsRecordsWithModeOwnerAndMask) {
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), 4);
    EXPECT_EQ(store_bytes(), kExample);
    struct stat st = store_stat();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    expect_owned_by_bluetooth(st);
    EXPECT_EQ(current_mask(), 066u);
}

TEST_F(WriteTest, ExistingFileKeepsItsModeAndIsGivenToBluetooth) {
    put_root_file(sandbox::kStorePath, kExample, 0640);
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), 4);
    struct stat st = store_stat();
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expect_owned_by_bluetooth(st);
}

TEST_F(WriteTest, CountZeroCreatesAndOwnsTheFileAndWritesNothing) {
    EXPECT_EQ(pelk_write(nullptr, 0), 0);
    EXPECT_EQ(store_bytes(), Bytes());
    expect_owned_by_bluetooth(store_stat());
    EXPECT_EQ(current_mask(), 066u);

    // Nor does it cut an existing file.
    put_store(kExample);
    Table t;
    EXPECT_EQ(pelk_write(t.records, 0), 0);
    EXPECT_EQ(store_bytes(), kExample);
}

TEST_F(WriteTest, NullTableFailsAfterCreatingAndOwningTheFile) {
    EXPECT_EQ(pelk_write(nullptr, 1), -1);
    EXPECT_EQ(store_bytes(), Bytes());
    expect_owned_by_bluetooth(store_stat());
}

TEST_F(WriteTest, RewritingTheSameTableLeavesTheFileAsItWas) {
    put_store(kExample);
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), 4);
    EXPECT_EQ(store_bytes(), kExample);
}

TEST_F(WriteTest, ReturnsTheSizeOfTheLastRecord) {
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 1), 9);
    t.records[1] = make_record(2, 0, {});
    EXPECT_EQ(pelk_write(t.records, 2), 3);
}

// A shorter rewrite must not leave a stale tail to be read back as phantom records.
TEST_F(WriteTest, ShorterRewriteCutsTheOldTail) {
    put_store(kExample);
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 1), 9);
    EXPECT_EQ(store_bytes(), Bytes(kExample.begin(), kExample.begin() + 9));
    Table back;
    EXPECT_EQ(pelk_read(back.records), 1);
}

// Refusals come after the open and the change of ownership, as for a null table, and before any
// byte: the records differ from the file, so a check made inside the write loop would show.
TEST_F(WriteTest, OutOfBoundsTableIsRefusedBeforeAnyByte) {
    // Five records, so that a count above the capacity has a record behind the table to take.
    nv_persist_params records[NV_TABLE_CAPACITY + 1];
    Table example = example_table();
    std::copy_n(example.records, NV_TABLE_CAPACITY, records);
    records[NV_TABLE_CAPACITY] = make_record(0x70, 0x77, {'s', 'e', 'c', 'r', 'e', 't', '!'});
    nv_persist_params too_long[NV_TABLE_CAPACITY];
    std::copy_n(example.records, NV_TABLE_CAPACITY, too_long);
    too_long[2].length = NV_VALUE_MAX + 1;
    // Records that would not read back as written: the file keeps 8 bits of item_id and locked.
    auto with = [&](void (*change)(nv_persist_params&)) {
        Table t = example;
        change(t.records[1]);
        return t;
    };
    nv_persist_params all_valid[NV_TABLE_CAPACITY + 1];
    std::copy_n(records, NV_TABLE_CAPACITY + 1, all_valid);
    all_valid[3] = make_record(4, 0, {0x44});
    Table item_0 = with([](nv_persist_params& r) { r.item_id = 0; });
    Table item_256 = with([](nv_persist_params& r) { r.item_id = 256; });
    Table locked_256 = with([](nv_persist_params& r) { r.locked = 256; });

    const struct {
        const char* what;
        nv_persist_params* table;
        unsigned char count;
    } kRefused[] = {
        {"a value longer than its room", too_long, 3},
        {"item 0, which the reader skips", item_0.records, 3},
        {"item 256, stored as item 0", item_256.records, 3},
        {"a lock of 256, stored as no lock", locked_256.records, 3},
        {"a count above the capacity", records, NV_TABLE_CAPACITY + 1},
        {"a count above the capacity, every record valid", all_valid, NV_TABLE_CAPACITY + 1},
        {"the largest count", records, 255},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        put_root_file(sandbox::kStorePath, kOld, 0640);
        EXPECT_EQ(pelk_write(c.table, c.count), -1);
        EXPECT_EQ(store_bytes(), kOld);
        expect_owned_by_bluetooth(store_stat());
    }

    // Only the first count records are checked.
    EXPECT_EQ(pelk_write(too_long, 2), 4);

    // A lock with its low 8 bits not all 0 is a lock, whatever they are.
    Table locked_0x80 = with([](nv_persist_params& r) { r.locked = 0x80; });
    EXPECT_EQ(pelk_write(locked_0x80.records, 3), 4);
    Table back;
    EXPECT_EQ(pelk_read(back.records), 3);
    EXPECT_EQ(back.records[1].locked, 0x80u);
}

// pelk_write's own failure paths, starting without a store file: the writer's result, the mask
// it sets, and what it leaves at the path and at the file a link names. The item command meets
// the same faults with a file in place in command_fault_test.cpp, which proves what this table
// doesn't: the command's result and the address a reader sees before and after.
struct FailureCase {
    PlatformFault fault;
    std::function<void()> check_file;
};

PELK_PRINT_CASE_NAME(FailureCase)

void expect_no_file() {
    EXPECT_FALSE(store_exists());
}

void expect_empty_file_owned_by(uid_t uid) {
    EXPECT_EQ(store_bytes(), Bytes());
    struct stat st = store_stat();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
}

const FailureCase kFailures[] = {
    {faults::kNoDirectory,
     [] {
         struct stat st;
         EXPECT_NE(stat(sandbox::kStoreDir, &st), 0) << "the library must not make the directory";
     }},
    {faults::kNoUser, [] { expect_empty_file_owned_by(0); }},
    {faults::kNoGroup, [] { expect_empty_file_owned_by(0); }},
    {faults::kGroupEntryLargerThanTheBuffer, [] { expect_empty_file_owned_by(0); }},
    {faults::kReadOnlyPartition, expect_no_file},
    {faults::kPartitionFull, [] { expect_what_a_full_partition_leaves_of_a_new_file(); }},
    {faults::kSymlinkToAStoreFile,
     [] {
         expect_file(kElsewhere, kHandWritten, kHandMode, 0, 0);
         expect_still_a<S_IFLNK>();
     }},
    {faults::kDanglingSymlink,
     [] {
         struct stat st;
         EXPECT_NE(stat(kElsewhere, &st), 0) << "the link was followed";
     }},
    // Not overwritten, cut or given to "bluetooth".
    {faults::kHardLinkToAnotherFile,
     [] {
         expect_file(kElsewhere, kHandWritten, kOpenToAllMode, 0, 0);
         struct stat st;
         ASSERT_EQ(stat(kElsewhere, &st), 0);
         EXPECT_EQ(st.st_nlink, 2u);
     }},
    {faults::kFifo, expect_still_a<S_IFIFO>},
    {faults::kDirectory, expect_still_a<S_IFDIR>},
    {faults::kDevice, expect_still_a<S_IFCHR>},
};

class WriteFailureTest : public SandboxTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailureTest, FailsLeavesTheFileAsExpectedAndSetsTheMask) {
    const FailureCase& c = GetParam();
    c.fault.put_in_place();
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), -1);
    EXPECT_EQ(current_mask(), 066u);
    sandbox::remount_writable();
    c.check_file();
}

INSTANTIATE_TEST_SUITE_P(Platform, WriteFailureTest, testing::ValuesIn(kFailures), CaseName());

// A write cut, two ways, in a child process. A file-size limit, with SIGXFSZ at its default
// action as in most hosts: a write that can't fit whole is refused before its first byte, so it
// never ends the host, never tears a record, and leaves the file as it was. A write cut short:
// the one write of the whole table made to write only its first bytes, as a full partition cuts
// it where the file needs a new block. The call fails and the file keeps its size from before the
// call: what the write added past it is cut off again, so no record torn at the end is left
// behind, and what it overwrote within it stays. It fails a writer that never cuts, cuts to 0,
// takes a short write for success, or lets a few added bytes stay. Either way the file was given
// to "bluetooth" before the first byte. The short writes are made with ptrace, which a user-mode
// emulator's process can't be driven by: a cross build leaves those rows out.
enum class Cut {
    kSizeLimit,   // the process's file-size limit at byte `at`
    kShortWrite,  // the table's write cut short after `at` bytes
};
constexpr Cut kLimit = Cut::kSizeLimit;
constexpr Cut kShort = Cut::kShortWrite;

struct CutWriteCase {
    const char* name;
    Cut cut;
    size_t at;
    bool file_before;  // false: no store file before the call
    Bytes before;
    std::function<int32_t()> call;
    int32_t result;
    Bytes after;
};

PELK_PRINT_CASE_NAME(CutWriteCase)

// Four records of 7 bytes, as the table's room allows and the item command never writes.
int32_t write_longest() {
    Table t;
    for (uint32_t i = 0; i < NV_TABLE_CAPACITY; ++i) {
        t.records[i] = make_record(i + 1, 0, Bytes(NV_VALUE_MAX, static_cast<uint8_t>(0xA0 + i)));
    }
    return pelk_write(t.records, NV_TABLE_CAPACITY);
}

const Bytes kLongest = concat({{0x01, 0x00, 0x07},
                               Bytes(7, 0xA0),
                               {0x02, 0x00, 0x07},
                               Bytes(7, 0xA1),
                               {0x03, 0x00, 0x07},
                               Bytes(7, 0xA2),
                               {0x04, 0x00, 0x07},
                               Bytes(7, 0xA3)});

// kOld and a record of item 2 behind it: 22 bytes.
const Bytes kLonger = concat({kOld, {0x02, 0x00, 0x02, 0xAA, 0xBB}});

const CutWriteCase kCutWrites[] = {
    // At a record's end the next write would start on the limit and raise the signal.
    {"ZeroNoFile", kLimit, 0, false, {}, [] { return write_example(3); }, -1, {}},
    {"AtFirstRecordEnd", kLimit, 9, false, {}, [] { return write_example(3); }, -1, {}},
    {"InsideFirstRecord", kLimit, 5, false, {}, [] { return write_example(3); }, -1, {}},
    // Inside an existing file, a torn write would leave new bytes over old ones.
    {"InsideTheFile", kLimit, 12, true, kOld, [] { return write_example(3); }, -1, kOld},
    {"OneByteShort", kLimit, 16, true, kOld, [] { return write_example(3); }, -1, kOld},
    {"ExactFit", kLimit, 17, true, kOld, [] { return write_example(3); }, 4, kExample},
    // A shorter table fits under a limit the old file is past, when the zeros that must follow
    // it up to the old end, three at most, fit too: the cut only shrinks the file.
    {"ShorterTableAndItsZerosUnderTheOldEnd", kLimit, 16, true, kOld,
     [] { return write_example(2); }, 4, example_prefix(13)},
    {"ShorterTableWithoutRoomForItsZeros", kLimit, 15, true, kOld, [] { return write_example(2); },
     -1, kOld},
    // The longest table reaches the limit and no further.
    {"LongestTableAtTheLimit", kLimit, pelk::kLongestTable, false, {}, write_longest, 10, kLongest},
    // Through the item command: an append across the limit.
    {"CommandAppendAcrossTheLimit", kLimit, 15, true, kStored, [] { return write_command(3, 7); },
     NV_FAIL, kStored},

    // A first write: the file is left empty, which reads as no records, and a retry can write.
    {"NewFileCutInsideTheFirstRecord",
     kShort,
     5,
     false,
     {},
     [] { return write_example(3); },
     -1,
     {}},
    {"NewFileCutAtARecordsEnd", kShort, 9, false, {}, [] { return write_example(3); }, -1, {}},
    {"NewFileOneByteShort", kShort, 16, false, {}, [] { return write_example(3); }, -1, {}},
    {"NewFileNothingWritten", kShort, 0, false, {}, [] { return write_example(3); }, -1, {}},
    // Over a shorter file: cut back to its 13 bytes, which the write overwrote whole.
    {"PastTheEndOfAShorterFile", kShort, 15, true, kShorter, [] { return write_example(3); }, -1,
     example_prefix(13)},
    // Within a longer file nothing was added, and nothing is cut: the stale tail is only cut
    // once the whole table is written.
    {"InsideALongerFile", kShort, 10, true, kOld, [] { return write_example(2); }, -1,
     concat({example_prefix(10), Bytes(kOld.begin() + 10, kOld.end())})},
    // Over a file longer than the new table, whose write reaches on with zeros: cut in the table
    // or in the zeros, nothing was added, and the old bytes past the cut stay.
    {"InsideTheTableOverALongerFile", kShort, 15, true, kLonger, [] { return write_example(3); },
     -1, concat({example_prefix(15), Bytes(kLonger.begin() + 15, kLonger.end())})},
    {"InsideTheZerosOverALongerFile", kShort, 19, true, kLonger, [] { return write_example(3); },
     -1, concat({kExample, {0x00, 0x00}, Bytes(kLonger.begin() + 19, kLonger.end())})},
    // Through the item command: a first fixed address cut after its header would otherwise be
    // left locked without its value, and every retry refused.
    {"CommandFirstFixedAddressHeaderAlone",
     kShort,
     3,
     false,
     {},
     [] { return write_command(1, 0x554433221100); },
     NV_FAIL,
     {}},
    {"CommandAppendPastTheEnd", kShort, 15, true, kStored, [] { return write_command(3, 7); },
     NV_FAIL, kStored},
};

class CutWriteTest : public SandboxTest, public testing::WithParamInterface<CutWriteCase> {};

TEST_P(CutWriteTest, LeavesNoTornRecord) {
    const CutWriteCase& c = GetParam();
    if (c.file_before) {
        put_store(c.before);
    }
    int32_t result = c.cut == Cut::kSizeLimit
                         ? run_with_file_size_limit(static_cast<off_t>(c.at), c.call)
                         : run_with_short_write(c.at, c.call);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(store_bytes(), c.after);
    expect_owned_by_bluetooth(store_stat());
}

// The rows this build can run.
std::vector<CutWriteCase> runnable_cut_writes() {
    std::vector<CutWriteCase> cases;
    for (const CutWriteCase& c : kCutWrites) {
        if (c.cut == Cut::kSizeLimit || PELK_CAN_TRACE) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cut, CutWriteTest, testing::ValuesIn(runnable_cut_writes()), CaseName());

// An existing store file on a partition that turned read-only is left as it was.
TEST_F(WriteTest, ReadOnlyPartitionLeavesAnExistingFileAlone) {
    put_store(kExample);
    sandbox::remount_read_only();
    Table t = example_table();
    t.records[0].value[0] = 0x00;
    EXPECT_EQ(pelk_write(t.records, 3), -1);
    EXPECT_EQ(store_bytes(), kExample);
}

// A daemon may run with standard input closed, so the store file's descriptor can be 0: the
// descriptor's owner must take it as open, and close it.
TEST_F(WriteTest, WorksInAHostWithDescriptorZeroFree) {
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), 4);
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "the write left descriptor 0 open";
    Table back;
    EXPECT_EQ(pelk_read(back.records), 3);
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "the read left descriptor 0 open";
    EXPECT_EQ(back.records[2].value[0], 0x07);
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    EXPECT_EQ(store_bytes(), kExample);
}

}  // namespace
