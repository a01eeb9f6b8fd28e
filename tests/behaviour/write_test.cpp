// pelk_write: the file it makes, its ownership and mask, and what every failure leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "sandbox.h"
#include "store_test.h"

namespace {

const Bytes kExample = {0x01, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                        0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x07};
// A file written earlier, of the same layout with other values.
const Bytes kOld = {0x01, 0x01, 0x06, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                    0x02, 0x00, 0x01, 0x0E, 0x03, 0x00, 0x01, 0x0F};

Table example_table() {
    Table t;
    t.records[0] = make_record(1, 1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    t.records[1] = make_record(2, 0, {0x05});
    t.records[2] = make_record(3, 0, {0x07});
    return t;
}

mode_t current_mask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void expect_owned_by_bluetooth(const struct stat& st) {
    EXPECT_EQ(st.st_uid, sandbox::kBluetoothUid);
    EXPECT_EQ(st.st_gid, sandbox::kBluetoothGid);
}

class WriteTest : public StoreTest {};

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
    put_store(kExample, 0640);
    ASSERT_EQ(chown(sandbox::kStorePath, 0, 0), 0);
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

    const struct {
        const char* what;
        nv_persist_params* table;
        unsigned char count;
    } kRefused[] = {
        {"a value longer than its room", too_long, 3},
        {"a count above the capacity", records, NV_TABLE_CAPACITY + 1},
        {"the largest count", records, 255},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        put_store(kOld, 0640);
        ASSERT_EQ(chown(sandbox::kStorePath, 0, 0), 0);
        EXPECT_EQ(pelk_write(c.table, c.count), -1);
        EXPECT_EQ(store_bytes(), kOld);
        expect_owned_by_bluetooth(store_stat());
    }

    // Only the first count records are checked.
    EXPECT_EQ(pelk_write(too_long, 2), 4);
}

// A failure: how the platform is broken, and what the file looks like afterwards.
struct FailureCase {
    const char* name;
    std::function<void()> break_platform;
    std::function<void()> check_file;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

void expect_no_file() {
    EXPECT_FALSE(store_exists());
}

void expect_empty_file_owned_by(uid_t uid) {
    EXPECT_EQ(store_bytes(), Bytes());
    struct stat st = store_stat();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
}

void plant_target() {
    int fd = open("/mnt/vendor/persist/target", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
}

void expect_target_untouched() {
    struct stat st;
    ASSERT_EQ(stat("/mnt/vendor/persist/target", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_size, 4);
    struct stat link;
    ASSERT_EQ(lstat(sandbox::kStorePath, &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}

template <mode_t Type>
void expect_still_a() {
    struct stat st;
    ASSERT_EQ(lstat(sandbox::kStorePath, &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, Type);
}

const FailureCase kFailures[] = {
    {"NoDirectory", sandbox::remove_dir,
     [] {
         struct stat st;
         EXPECT_NE(stat(sandbox::kStoreDir, &st), 0) << "the library must not make the directory";
     }},
    {"NoUser", sandbox::remove_user, [] { expect_empty_file_owned_by(0); }},
    {"NoGroup", sandbox::remove_group, [] { expect_empty_file_owned_by(0); }},
    {"GroupEntryLargerThanTheBuffer", sandbox::enlarge_group,
     [] { expect_empty_file_owned_by(0); }},
    {"ReadOnlyPartition", sandbox::remount_read_only, expect_no_file},
    {"PartitionFull", sandbox::fill_partition,
     [] { expect_empty_file_owned_by(sandbox::kBluetoothUid); }},
    {"SymlinkToAnotherFile",
     [] {
         plant_target();
         sandbox::place_symlink("/mnt/vendor/persist/target");
     },
     expect_target_untouched},
    {"DanglingSymlink", [] { sandbox::place_symlink("/mnt/vendor/persist/target"); },
     [] {
         struct stat st;
         EXPECT_NE(stat("/mnt/vendor/persist/target", &st), 0) << "the link was followed";
     }},
    // A root-owned file open to all, given a second name at the path: not overwritten, cut or
    // given to "bluetooth".
    {"HardLinkToAnotherFile",
     [] {
         plant_target();
         ASSERT_EQ(chmod("/mnt/vendor/persist/target", 0666), 0);
         ASSERT_EQ(link("/mnt/vendor/persist/target", sandbox::kStorePath), 0);
     },
     [] {
         struct stat st;
         ASSERT_EQ(stat("/mnt/vendor/persist/target", &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_size, 4);
         EXPECT_EQ(st.st_nlink, 2u);
     }},
    {"Fifo", sandbox::place_fifo, expect_still_a<S_IFIFO>},
    {"Directory", sandbox::place_dir, expect_still_a<S_IFDIR>},
    {"Device", sandbox::place_device, expect_still_a<S_IFCHR>},
};

class WriteFailureTest : public StoreTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(WriteFailureTest, FailsLeavesTheFileAsExpectedAndSetsTheMask) {
    const FailureCase& c = GetParam();
    c.break_platform();
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), -1);
    EXPECT_EQ(current_mask(), 066u);
    sandbox::remount_writable();
    c.check_file();
}

INSTANTIATE_TEST_SUITE_P(Platform, WriteFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// A file-size limit, in a child with SIGXFSZ at its default action as in most hosts: a write
// that can't fit whole is refused before its first byte, so it never ends the host, never tears
// a record, and leaves the file as it was.
struct SizeLimitCase {
    const char* name;
    off_t limit;
    bool file_before;  // false: no store file before the call
    Bytes before;
    std::function<int32_t()> call;
    int32_t result;
    Bytes after;
};

void PrintTo(const SizeLimitCase& c, std::ostream* os) {
    *os << c.name;
}

int32_t write_example(unsigned char count) {
    Table t = example_table();
    return pelk_write(t.records, count);
}

int32_t write_item_3() {
    nv_item_value value;
    value.num = 7;
    return pelk_cmd(NV_CMD_WRITE, 3, &value, 0);
}

// A random address and item 2.
const Bytes kStored = {0x01, 0x00, 0x06, 0xC0, 0xC1, 0xC2, 0xC3,
                       0xC4, 0xC5, 0x02, 0x00, 0x01, 0x05};

const SizeLimitCase kSizeLimits[] = {
    // At a record's end the next write would start on the limit and raise the signal.
    {"ZeroNoFile", 0, false, {}, [] { return write_example(3); }, -1, {}},
    {"AtFirstRecordEnd", 9, false, {}, [] { return write_example(3); }, -1, {}},
    {"InsideFirstRecord", 5, false, {}, [] { return write_example(3); }, -1, {}},
    // Inside an existing file, a torn write would leave new bytes over old ones.
    {"InsideTheFile", 12, true, kOld, [] { return write_example(3); }, -1, kOld},
    {"OneByteShort", 16, true, kOld, [] { return write_example(3); }, -1, kOld},
    {"ExactFit", 17, true, kOld, [] { return write_example(3); }, 4, kExample},
    // A shorter table fits under a limit the old file is past: the cut only shrinks it.
    {"ShorterTableUnderTheOldEnd", 13, true, kOld, [] { return write_example(2); }, 4,
     Bytes(kExample.begin(), kExample.begin() + 13)},
    // Through the item command: an append across the limit.
    {"CommandAppendAcrossTheLimit", 15, true, kStored, write_item_3, NV_FAIL, kStored},
};

class FileSizeLimitTest : public StoreTest, public testing::WithParamInterface<SizeLimitCase> {};

TEST_P(FileSizeLimitTest, RefusesBeforeAnyByteAndNeverRaisesTheSignal) {
    const SizeLimitCase& c = GetParam();
    if (c.file_before) {
        put_store(c.before);
    }
    EXPECT_EQ(run_with_file_size_limit(c.limit, c.call), c.result);
    EXPECT_EQ(store_bytes(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimitTest, testing::ValuesIn(kSizeLimits),
                         [](const testing::TestParamInfo<SizeLimitCase>& info) {
                             return std::string(info.param.name);
                         });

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
