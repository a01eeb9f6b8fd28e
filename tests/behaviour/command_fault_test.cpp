// Platform faults met by the item command and the address query with a store file already in
// place, as on a device in the field. pelk_write's own failure paths, starting without a file,
// are in write_test.cpp; here the point is what the calls built on it leave behind:
// the result, the address as a reader sees it before and after, the file's bytes, owner, group
// and mode, the mask, and (through the fixture) no descriptor left open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "sandbox.h"
#include "store_test.h"

namespace {

constexpr char kElsewhere[] = "/mnt/vendor/persist/elsewhere";
constexpr mode_t kHandMode = 0640;

const Bytes kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// A random address and item 2, written by hand: owned by root, mode 0640.
const Bytes kStored = {0x01, 0x00, 0x06, 0x00, 0x11, 0x22, 0x33,
                       0x44, 0x55, 0x02, 0x00, 0x01, 0x05};
// The record that a write of item 3 with the value 7 appends.
const Bytes kItem3 = {0x03, 0x00, 0x01, 0x07};

mode_t current_mask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void expect_file(const char* path, const Bytes& bytes, uid_t uid, gid_t gid) {
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0) << path << ": " << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, kHandMode);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    Bytes got(bytes.size() + 16);
    ssize_t n = read(fd, got.data(), got.size());
    close(fd);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, bytes);
}

void expect_unchanged() {
    expect_file(sandbox::kStorePath, kStored, 0, 0);
}

template <mode_t Type>
void expect_still_a() {
    struct stat st;
    ASSERT_EQ(lstat(sandbox::kStorePath, &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, Type);
}

void expect_absent(const char* path) {
    struct stat st;
    EXPECT_NE(lstat(path, &st), 0) << path << " exists";
}

void hand_write(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kHandMode);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, kStored.data(), kStored.size()), static_cast<ssize_t>(kStored.size()));
    ASSERT_EQ(fchmod(fd, kHandMode), 0);
    close(fd);
}

struct FaultCase {
    const char* name;
    std::function<void()> break_platform;
    bool address_readable;  // item 1 reads back and the query says random, before and after
    int32_t write_result;   // of the write of item 3
    std::function<void()> check_after;
    // A write refused on an unreadable file, before the writer is called, leaves the mask alone.
    mode_t mask_after = 066;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const FaultCase kFaults[] = {
    {"NoDirectory", sandbox::remove_dir, false, NV_FAIL, [] { expect_absent(sandbox::kStoreDir); }},
    // Both accounts are looked up before the owner is changed: a missing one changes nothing.
    {"NoUser", sandbox::remove_user, true, NV_FAIL, expect_unchanged},
    {"NoGroup", sandbox::remove_group, true, NV_FAIL, expect_unchanged},
    // An entry larger than the lookup's buffer fails the lookup, and the write with it.
    {"GroupEntryLargerThanTheBuffer", sandbox::enlarge_group, true, NV_FAIL, expect_unchanged},
    {"ReadOnlyPartition", sandbox::remount_read_only, true, NV_FAIL, expect_unchanged},
    // The file's block is already allocated, and the rewrite stays inside it.
    {"PartitionFull", sandbox::fill_partition, true, NV_OK,
     [] {
         expect_file(sandbox::kStorePath, concat({kStored, kItem3}), sandbox::kBluetoothUid,
                     sandbox::kBluetoothGid);
     }},
    {"SymlinkToAStoreFile",
     [] {
         hand_write(kElsewhere);
         sandbox::place_symlink(kElsewhere);
     },
     false, NV_FAIL,
     [] {
         expect_still_a<S_IFLNK>();
         expect_file(kElsewhere, kStored, 0, 0);
     },
     022},
    // Another file given a second name at the path, as one with mode 0666 can be even under
    // protected_hardlinks: never overwritten, cut or given away.
    {"HardLinkToAnotherFile",
     [] {
         hand_write(kElsewhere);
         ASSERT_EQ(chmod(kElsewhere, kHandMode), 0);
         sandbox::remove_dir();
         sandbox::restore_dir();
         ASSERT_EQ(link(kElsewhere, sandbox::kStorePath), 0) << strerror(errno);
     },
     false, NV_FAIL, [] { expect_file(kElsewhere, kStored, 0, 0); }, 022},
    {"DanglingSymlink", [] { sandbox::place_symlink(kElsewhere); }, false, NV_FAIL,
     [] { expect_absent(kElsewhere); }, 022},
    {"Fifo", sandbox::place_fifo, false, NV_FAIL, expect_still_a<S_IFIFO>, 022},
    {"Directory", sandbox::place_dir, false, NV_FAIL, expect_still_a<S_IFDIR>, 022},
};

class CommandFaultTest : public StoreTest, public testing::WithParamInterface<FaultCase> {
  protected:
    // Item 1 through the item command and the query, as any reader in the host sees it.
    void expect_address(bool readable) {
        nv_item_value value;
        memset(&value, 0xEE, sizeof(value));
        EXPECT_EQ(pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0), readable ? NV_OK : NV_FAIL);
        Bytes want = readable ? kAddr : Bytes(6, 0xEE);
        EXPECT_EQ(Bytes(value.bd_addr, value.bd_addr + 6), want);
        EXPECT_EQ(pelk_is_random_addr(), readable ? 1 : 0);
    }
};

TEST_P(CommandFaultTest, LeavesTheStoreAsExpected) {
    const FaultCase& c = GetParam();
    hand_write(sandbox::kStorePath);
    ASSERT_EQ(chown(sandbox::kStorePath, 0, 0), 0);
    c.break_platform();

    {
        SCOPED_TRACE("before the write");
        expect_address(c.address_readable);
    }
    EXPECT_EQ(current_mask(), 022u) << "a read must not change the mask";

    nv_item_value value;
    value.num = 7;
    EXPECT_EQ(pelk_cmd(NV_CMD_WRITE, 3, &value, 0), c.write_result);
    EXPECT_EQ(current_mask(), c.mask_after);
    {
        SCOPED_TRACE("after the write");
        expect_address(c.address_readable);
    }
    c.check_after();
}

INSTANTIATE_TEST_SUITE_P(Platform, CommandFaultTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
