// Platform faults met by the item command and the address query with a store file already in
// place, as on a device in the field. pelk_write's own failure paths, starting without a file,
// are in write_test.cpp (the faults themselves in tests/support/platform_faults.h); this table
// proves what that one doesn't: what the calls built on the writer leave behind, the command's
// result, the address as a reader sees it before and after, the file's bytes, owner, group and
// mode, the mask, and (through the fixture) no descriptor left open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "case_name.h"
#include "platform_faults.h"
#include "sandbox.h"
#include "sandbox_fixture.h"

namespace {

const Bytes kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// The record that a write of item 3 with the value 7 appends.
const Bytes kItem3 = {0x03, 0x00, 0x01, 0x07};

// The file written by hand at the store path, owned by root, as it was.
void expect_unchanged() {
    expect_file(sandbox::kStorePath, kHandWritten, kHandMode, 0, 0);
}

void expect_absent(const char* path) {
    struct stat st;
    EXPECT_NE(lstat(path, &st), 0) << path << " exists";
}

struct FaultCase {
    PlatformFault fault;
    bool address_readable;  // item 1 reads back and the query says random, before and after
    int32_t write_result;   // of the write of item 3
    std::function<void()> check_after;
    // A write refused on an unreadable file, before the writer is called, leaves the mask alone.
    mode_t mask_after = 066;
    // On a file system whose rewrites need a block (PersistFileSystem::rewrite_needs_a_block),
    // what the write, refused then, must leave instead; nullptr where the fault doesn't differ.
    std::function<void()> check_if_rewrite_needs_a_block = nullptr;
};

PELK_PRINT_CASE_NAME(FaultCase)

const FaultCase kFaults[] = {
    {faults::kNoDirectory, false, NV_FAIL, [] { expect_absent(sandbox::kStoreDir); }},
    // Both accounts are looked up before the owner is changed: a missing one changes nothing.
    {faults::kNoUser, true, NV_FAIL, expect_unchanged},
    {faults::kNoGroup, true, NV_FAIL, expect_unchanged},
    // An entry larger than the lookup's buffer fails the lookup, and the write with it.
    {faults::kGroupEntryLargerThanTheBuffer, true, NV_FAIL, expect_unchanged},
    // A large group that the buffer still holds: the write succeeds, and owns the file.
    {faults::kGroupEntryWithinTheBuffer, true, NV_OK,
     [] {
         expect_file(sandbox::kStorePath, concat({kHandWritten, kItem3}), kHandMode,
                     sandbox::kBluetoothUid, sandbox::kBluetoothGid);
     }},
    {faults::kReadOnlyPartition, true, NV_FAIL, expect_unchanged},
    // The file's block is already allocated, and the rewrite stays inside it; a file system that
    // copies on write (btrfs) needs a new block all the same and refuses the write, which must
    // then leave the file as it was, given to "bluetooth" before the first byte.
    {faults::kPartitionFull, true, NV_OK,
     [] {
         expect_file(sandbox::kStorePath, concat({kHandWritten, kItem3}), kHandMode,
                     sandbox::kBluetoothUid, sandbox::kBluetoothGid);
     },
     066,
     [] {
         expect_file(sandbox::kStorePath, kHandWritten, kHandMode, sandbox::kBluetoothUid,
                     sandbox::kBluetoothGid);
     }},
    {faults::kSymlinkToAStoreFile, false, NV_FAIL,
     [] {
         expect_still_a<S_IFLNK>();
         expect_file(kElsewhere, kHandWritten, kHandMode, 0, 0);
     },
     022},
    // Never overwritten, cut or given away.
    {faults::kHardLinkToAnotherFile, false, NV_FAIL,
     [] { expect_file(kElsewhere, kHandWritten, kOpenToAllMode, 0, 0); }, 022},
    {faults::kDanglingSymlink, false, NV_FAIL, [] { expect_absent(kElsewhere); }, 022},
    {faults::kFifo, false, NV_FAIL, expect_still_a<S_IFIFO>, 022},
    {faults::kDirectory, false, NV_FAIL, expect_still_a<S_IFDIR>, 022},
};

class CommandFaultTest : public SandboxTest, public testing::WithParamInterface<FaultCase> {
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
    put_root_file(sandbox::kStorePath, kHandWritten, kHandMode);
    c.fault.put_in_place();

    {
        SCOPED_TRACE("before the write");
        expect_address(c.address_readable);
    }
    EXPECT_EQ(current_mask(), 022u) << "a read must not change the mask";

    nv_item_value value;
    value.num = 7;
    bool refused = c.check_if_rewrite_needs_a_block != nullptr &&
                   sandbox::persist_file_system().rewrite_needs_a_block;
    EXPECT_EQ(pelk_cmd(NV_CMD_WRITE, 3, &value, 0), refused ? NV_FAIL : c.write_result);
    EXPECT_EQ(current_mask(), c.mask_after);
    {
        SCOPED_TRACE("after the write");
        expect_address(c.address_readable);
    }
    (refused ? c.check_if_rewrite_needs_a_block : c.check_after)();
}

INSTANTIATE_TEST_SUITE_P(Platform, CommandFaultTest, testing::ValuesIn(kFaults), CaseName());

}  // namespace
