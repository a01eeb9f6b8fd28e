// pelk_write: the file it makes, its ownership and mask, and what every failure leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "sandbox.h"
#include "store_test.h"

namespace {

const Bytes kExample = {0x01, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                        0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x07};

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
    EXPECT_EQ(st.st_uid, sandbox::kBluetoothId);
    EXPECT_EQ(st.st_gid, sandbox::kBluetoothId);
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

TEST_F(WriteTest, ValueLongerThanItsRoomIsRefusedBeforeAnyByte) {
    put_store(kExample, 0640);
    ASSERT_EQ(chown(sandbox::kStorePath, 0, 0), 0);
    Table t = example_table();
    t.records[2].length = NV_VALUE_MAX + 1;
    EXPECT_EQ(pelk_write(t.records, 3), -1);
    EXPECT_EQ(store_bytes(), kExample);
    // The open and the change of ownership went ahead, as for a null table.
    expect_owned_by_bluetooth(store_stat());

    // Only the first count records are checked.
    EXPECT_EQ(pelk_write(t.records, 2), 4);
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
    {"ReadOnlyPartition", sandbox::remount_read_only, expect_no_file},
    {"PartitionFull", sandbox::fill_partition,
     [] { expect_empty_file_owned_by(sandbox::kBluetoothId); }},
    // A record cut short at the file's end is cut off, so that no torn record is read back;
    // the records before it stay.
    {"FileSizeLimitCutsFirstRecord", [] { sandbox::limit_file_size(5); },
     [] { EXPECT_EQ(store_bytes(), Bytes()); }},
    {"FileSizeLimitCutsSecondRecord", [] { sandbox::limit_file_size(12); },
     [] { EXPECT_EQ(store_bytes(), Bytes(kExample.begin(), kExample.begin() + 9)); }},
    // Only the last record is cut short: the short write itself must be reported.
    {"FileSizeLimitCutsLastRecord", [] { sandbox::limit_file_size(16); },
     [] { EXPECT_EQ(store_bytes(), Bytes(kExample.begin(), kExample.begin() + 13)); }},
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

// A record torn inside an existing file is not cut off: the file's older bytes behind it would
// go with it.
TEST_F(WriteTest, TornRecordInsideTheFileLeavesTheBytesBehindIt) {
    Bytes old = {0x01, 0x01, 0x06, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                 0x02, 0x00, 0x01, 0x0E, 0x03, 0x00, 0x01, 0x0F};
    put_store(old);
    sandbox::limit_file_size(12);
    Table t = example_table();
    EXPECT_EQ(pelk_write(t.records, 3), -1);
    EXPECT_EQ(store_bytes(), concat({Bytes(kExample.begin(), kExample.begin() + 12),
                                     Bytes(old.begin() + 12, old.end())}));
}

// An existing store file on a partition that turned read-only is left as it was.
TEST_F(WriteTest, ReadOnlyPartitionLeavesAnExistingFileAlone) {
    put_store(kExample);
    sandbox::remount_read_only();
    Table t = example_table();
    t.records[0].value[0] = 0x00;
    EXPECT_EQ(pelk_write(t.records, 3), -1);
    EXPECT_EQ(store_bytes(), kExample);
}

}  // namespace
