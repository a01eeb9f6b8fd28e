// The persist partition's checks, one case a branch: mounted or not, read-only where, and the
// blocks and inodes a write meets.
#include "judge_fixture.h"

namespace judge_test {
namespace {

// Root on ext4 with its reserve of 10 blocks, and nothing available to all.
void root_on_ext4_with(Facts* f, unsigned long free_blocks, bool store) {
    call_as_root(f);
    f->partition.space.f_bfree = free_blocks;
    // What callers without a claim to the kept blocks may use. f_bfree counts the kept ones too,
    // so root's share is worked out from that: 11 free less the reserve of 10 is 1 block, 4096
    // bytes, and 10 less 10 is none.
    f->partition.space.f_bavail = 0;
    if (!store) {
        // With a store present, a full partition is judged by the block the file already has,
        // which would hide the result these rows look for.
        no_store(f);
    }
}

// Sizes in the expected texts are blocks times the 4096 bytes sound_facts gives as block size. A
// fact that can't be read makes a note with no verdict, since not knowing isn't a failure.
const JudgeCase kPartitionCases[] = {
    {"SoundDevice", nullptr, "partition.mounted", Result::kOk, nullptr,
     "/mnt/vendor/persist is mounted (ext4, from /dev/block/by-name/persist)", nullptr},
    {"MountinfoUnreadableWithoutProc",
     [](Facts* f) {
         f->partition.mounts_error = ENOENT;
         // Adds the reason in brackets, "/proc is not mounted", to the error of the mountinfo
         // read. Neither error says that persist is unmounted, so nothing fails.
         f->caller.proc_error = ENOENT;
     },
     "partition.mounted", Result::kNote, nullptr,
     "not checked: /proc/self/mountinfo can't be read: No such file or directory (/proc is not "
     "mounted)",
     nullptr},
    {"NotMounted", [](Facts* f) { f->partition.mounted = false; }, "partition.mounted",
     Result::kFail, "not-mounted", "/mnt/vendor/persist is not a mount point", "partition.mounted"},
    // A persist that is a link to the mounted partition: the write lands on the partition.
    {"PersistALinkToTheMountedPartition",
     [](Facts* f) { strcpy(f->partition.resolved, "/persist"); }, "partition.mounted", Result::kOk,
     nullptr, "/mnt/vendor/persist is a symbolic link to /persist, which is mounted", nullptr},
    {"ReadOnly", [](Facts* f) { f->partition.space.f_flag = ST_RDONLY; }, "partition.read-write",
     Result::kFail, "read-only", "the partition is read-only: remount it read-write",
     "partition.read-write"},
    // A read-only bind mount on the directory: the partition itself is writable.
    {"ReadOnlyBindMountOnTheDirectory",
     [](Facts* f) {
         // The same flag as in ReadOnly. The two facts after it move the blame to the directory's
         // own mount, where remounting the partition would not help.
         f->partition.space.f_flag = ST_RDONLY;
         f->partition.dir_mounted = true;
         f->partition.dir_mount_read_only = true;
     },
     "partition.read-write", Result::kFail, "directory-mount-read-only",
     "/mnt/vendor/persist/bluetooth is a read-only mount of its own (a bind mount) over the "
     "partition",
     "partition.read-write"},
    {"WritableBindMountOnTheDirectory", [](Facts* f) { f->partition.dir_mounted = true; },
     "partition.read-write", Result::kOk, nullptr, "mounted read-write", nullptr},
    {"SpaceUnreadable", [](Facts* f) { f->partition.space_error = EIO; }, "partition.free-space",
     Result::kNote, nullptr, "not checked: its free space can't be read: Input/output error",
     nullptr},
    {"StateUnreadable", [](Facts* f) { f->partition.space_error = EIO; }, "partition.read-write",
     Result::kNote, nullptr, "not checked: its state can't be read", nullptr},
    {"InodesUnreadable", [](Facts* f) { f->partition.space_error = EIO; }, "partition.inodes",
     Result::kNote, nullptr, "not checked: its free inodes can't be read", nullptr},
    {"OneBlockFreeToAll", [](Facts* f) { f->partition.space.f_bavail = 1; }, "partition.free-space",
     Result::kOk, nullptr, "4096 bytes free to this caller", nullptr},
    // ext4's own reserve: root takes the blocks kept for root, less the reserve.
    {"Ext4ReserveAndOneFreeBlockForRoot", [](Facts* f) { root_on_ext4_with(f, 11, false); },
     "partition.free-space", Result::kOk, nullptr, "4096 bytes free to this caller", nullptr},
    {"Ext4OnlyItsReserveLeft", [](Facts* f) { root_on_ext4_with(f, 10, false); },
     "partition.free-space", Result::kFail, "full",
     "full: no block free to this caller (40960 bytes are kept for the file system itself)",
     "partition.free-space"},
    {"Ext4ReserveUnknownToRoot",
     [](Facts* f) {
         root_on_ext4_with(f, 10, false);
         // A negative reserve is an unknown one. The 10 free blocks may all belong to it or may be
         // root's to use, so the line is a warn, neither ok nor full.
         f->partition.ext4_reserved = -1;
     },
     "partition.free-space", Result::kWarn, "only-root-blocks",
     "only blocks kept for root are free", nullptr},
    {"OtherFileSystemRootTakesTheKeptBlocks",
     [](Facts* f) {
         root_on_ext4_with(f, 3, false);
         // The reserve is still 10 in the facts but counts for ext4 alone. Root gets all 3 free
         // blocks, 12288 bytes; less the reserve there would be none.
         f->partition.ext4 = false;
     },
     "partition.free-space", Result::kOk, nullptr, "12288 bytes free to this caller", nullptr},
    {"CapSysResourceTakesTheKeptBlocks",
     [](Facts* f) {
         f->partition.ext4 = false;
         f->partition.space.f_bfree = 2;
         f->partition.space.f_bavail = 0;
         // The caller is still user 1002: this capability by itself opens the kept blocks, 2 of
         // 4096 bytes making 8192, though f_bavail is 0.
         f->caller.cap_sys_resource = true;
         no_store(f);
     },
     "partition.free-space", Result::kOk, nullptr, "8192 bytes free to this caller", nullptr},
    {"FullForBluetoothBlocksKeptForRoot",
     [](Facts* f) {
         f->partition.space.f_bfree = 5;
         // Bluetooth holds no capability, so this 0 decides and the line is full. The 5 blocks
         // still free appear only in the explanation, as 20480 bytes kept for root.
         f->partition.space.f_bavail = 0;
         no_store(f);
     },
     "partition.free-space", Result::kFail, "full",
     "full: no block free to this caller (20480 bytes are kept for root)", "partition.free-space"},
    {"FullWithTheStorePresent",
     [](Facts* f) {
         // Not even kept blocks remain, yet the line only warns: the sound store of 17 bytes
         // already owns a block, and a rewrite in place needs no other.
         f->partition.space.f_bfree = 0;
         f->partition.space.f_bavail = 0;
     },
     "partition.free-space", Result::kWarn, "full-store-has-block",
     "but the store file's block is there for a rewrite", nullptr},
    {"FullWithAnEmptyStore",
     [](Facts* f) {
         f->partition.space.f_bfree = 0;
         f->partition.space.f_bavail = 0;
         // An empty store has a name but no block, so its first bytes would need one. This is what
         // makes the row fail where the row before warns.
         put_store(f, {});
     },
     "partition.free-space", Result::kFail, "full", "full: no block free", "partition.free-space"},
    {"NoInodeCount",
     [](Facts* f) {
         // Some file systems report no inode total at all. A total of 0 therefore means there is
         // no count, and the 0 available below must not be taken for a shortage.
         f->partition.space.f_files = 0;
         f->partition.space.f_favail = 0;
         // Without a store the write must create one, the case in which inodes matter.
         no_store(f);
     },
     "partition.inodes", Result::kOk, nullptr, "no limit on inodes", nullptr},
    {"NoFreeInode",
     [](Facts* f) {
         // The total stays 100, so this 0 is a real shortage. f_ffree still says 50, which shows
         // that the judging goes by the inodes available to the caller.
         f->partition.space.f_favail = 0;
         // Taking the store away is what makes the shortage a failure; the last row keeps it and
         // is ok, as a rewrite needs no new inode.
         no_store(f);
     },
     "partition.inodes", Result::kFail, "no-inode", "no free inode", "partition.inodes"},
    {"InodesFree", no_store, "partition.inodes", Result::kOk, nullptr, "50 inodes free", nullptr},
    {"NoFreeInodeButTheStoreHasOne", [](Facts* f) { f->partition.space.f_favail = 0; },
     "partition.inodes", Result::kOk, nullptr, "the store file has its inode", nullptr},
};

// Partition sets these rows apart in the test names and lets a filter run this table alone.
INSTANTIATE_TEST_SUITE_P(Partition, JudgeTest, testing::ValuesIn(kPartitionCases), CaseName());

}  // namespace
}  // namespace judge_test
