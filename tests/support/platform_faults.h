// The platform faults the two fault tables put in place, each named and set up here once:
// WriteFailureTest (behaviour/write_test.cpp) meets them with no store file, CommandFaultTest
// (behaviour/command_fault_test.cpp) with a file written by hand. Each table says what the fault
// must leave; a fault is put in place after that starting state. Beside them, the calls run in a
// child: under a file-size limit and with a write cut short (CutWriteTest,
// behaviour/write_test.cpp), and with another process acting meanwhile (AnotherProcessTest,
// behaviour/another_process_test.cpp).
#ifndef PELK_TESTS_SUPPORT_PLATFORM_FAULTS_H
#define PELK_TESTS_SUPPORT_PLATFORM_FAULTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>

#include "file_helpers.h"
#include "sandbox.h"

// Where a fault puts a file of its own, beside the store directory: a store file written by
// hand, owned by root (user and group 0), so that a write through a link to it shows.
constexpr char kElsewhere[] = "/mnt/vendor/persist/elsewhere";
// Its bytes, a random address and item 2, and its mode; the hard-linked one is open to all.
inline const Bytes kHandWritten = {0x01, 0x00, 0x06, 0x00, 0x11, 0x22, 0x33,
                                   0x44, 0x55, 0x02, 0x00, 0x01, 0x05};
constexpr mode_t kHandMode = 0640;
constexpr mode_t kOpenToAllMode = 0666;

struct PlatformFault {
    const char* name;
    void (*put_in_place)();
};

void put_symlink_to_a_store_file();
void put_dangling_symlink();
void put_hard_link_to_another_file();
void put_group_larger_than_the_buffer();
void put_group_within_the_buffer();

namespace faults {

inline constexpr PlatformFault kNoDirectory = {"NoDirectory", sandbox::remove_dir};
inline constexpr PlatformFault kNoUser = {"NoUser", sandbox::remove_user};
inline constexpr PlatformFault kNoGroup = {"NoGroup", sandbox::remove_group};
// An entry larger than the lookup's buffer, and one of a group of 150 members that fits in it
// (the entry and its list of members take about 3 of its 4 KiB).
inline constexpr PlatformFault kGroupEntryLargerThanTheBuffer = {"GroupEntryLargerThanTheBuffer",
                                                                 put_group_larger_than_the_buffer};
inline constexpr PlatformFault kGroupEntryWithinTheBuffer = {"GroupEntryWithinTheBuffer",
                                                             put_group_within_the_buffer};
inline constexpr PlatformFault kReadOnlyPartition = {"ReadOnlyPartition",
                                                     sandbox::remount_read_only};
inline constexpr PlatformFault kPartitionFull = {"PartitionFull", sandbox::fill_partition};
inline constexpr PlatformFault kSymlinkToAStoreFile = {"SymlinkToAStoreFile",
                                                       put_symlink_to_a_store_file};
inline constexpr PlatformFault kDanglingSymlink = {"DanglingSymlink", put_dangling_symlink};
// A root-owned file open to all given a second name at the path, as one with mode 0666 can be
// even under protected_hardlinks.
inline constexpr PlatformFault kHardLinkToAnotherFile = {"HardLinkToAnotherFile",
                                                         put_hard_link_to_another_file};
inline constexpr PlatformFault kFifo = {"Fifo", sandbox::place_fifo};
inline constexpr PlatformFault kDirectory = {"Directory", sandbox::place_dir};
inline constexpr PlatformFault kDevice = {"Device", sandbox::place_device};

}  // namespace faults

// What a write that had to make the store file leaves on a full partition, which file systems
// answer two ways (PersistFileSystem::creation_needs_a_block): where a new file needs no new block
// (tmpfs, ext4, btrfs) the file is made and the write fails after it, so the file is there, empty,
// 0600 and given to "bluetooth"; where it does (xfs, f2fs) the creation itself is refused and
// there is no file. Either way nothing was written. Returns whether the file was made.
bool expect_what_a_full_partition_leaves_of_a_new_file();

// Calls run in a child process, which they may end or whose limits they change, with what call
// returned (-128 to 127) as the result; a child ended by a signal fails the test and gives
// kKilled.
constexpr int32_t kKilled = INT32_MIN;

// Under a file-size limit of limit bytes, with SIGXFSZ at its default action.
int32_t run_with_file_size_limit(off_t limit, const std::function<int32_t()>& call);

// A write cut short, as a full partition cuts one where the file needs a block it can't have
// (which a test can't bring about on its own: a store file fits in one block, which either is
// there or isn't). The child is traced (tracer.h), and its first write on the store file is
// given a count of `bytes` in place of its own, so that the kernel writes that many and returns
// that many; the library is the one the child has loaded. A call that made no longer write
// fails the test. Native only.
int32_t run_with_short_write(size_t bytes, const std::function<int32_t()>& call);

// Another process at the wrong moment, played by this one while the child is stopped: the store
// file's path unlinked at the entry of the call's first write on it, past every check the open
// made; the file cut to cut_to bytes at the exit of the call's first write on it, cut short to
// `bytes`; or the file cut to cut_to bytes at the entry of the call's first pread of it, after the
// status check that gave the size to read. Native only.
int32_t run_with_path_unlinked_before_first_write(const std::function<int32_t()>& call);
int32_t run_with_short_write_then_cut(size_t bytes, off_t cut_to,
                                      const std::function<int32_t()>& call);
int32_t run_with_file_cut_before_first_pread(off_t cut_to, const std::function<int32_t()>& call);

#endif  // PELK_TESTS_SUPPORT_PLATFORM_FAULTS_H
