// What doctor knows of the system, gathered once before any check runs: the persist partition,
// the accounts, the caller, the store's directory and the store file. Gathering only reads: it
// writes and creates nothing. What can't be read is kept as such (with its error), so that a
// check can say it was not made rather than fail on a guess.
#ifndef PELKCTL_DOCTOR_FACTS_H
#define PELKCTL_DOCTOR_FACTS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "pelk.h"
#include "store_walk.h"

namespace pelkctl {

constexpr size_t kLabelMax = 256;

// A path's SELinux label, or why there is none.
struct Label {
    int error = 0;  // 0: text holds it
    char text[kLabelMax] = {};
};

enum class AccountKind {
    kFound,
    kMissing,
    kTooLarge,   // the entry itself is larger than the library's buffer
    kLineAhead,  // the entry fits, but a longer line of the database before it fails the lookup
    kError,
};

struct Account {
    AccountKind kind = AccountKind::kError;
    unsigned id = 0;  // for kFound, kTooLarge and kLineAhead
    size_t size = 0;  // the room the entry takes in a lookup's buffer, when it was found
    int error = 0;    // for kError
};

struct Facts {
    int32_t item = 0;  // the item a write is about (1 to 3), or 0 for any of them
    bool enforcing = false;

    // The persist partition, as /proc/self/mountinfo lists it.
    char persist[NV_PATH_MAX] = {};
    int mounts_error = 0;  // 0: mountinfo was read
    bool mounted = false;
    char fs_type[32] = {};
    char source[64] = {};
    // The file system that holds the directory (the partition's, when there is no directory).
    int space_error = 0;  // 0: space was read
    struct statvfs space = {};
    bool ext4 = false;
    // Blocks ext4 keeps from every caller, root included, or -1 when unknown.
    long long ext4_reserved = -1;

    Account user;
    Account group;

    // The caller.
    uid_t uid = 0;
    gid_t gid = 0;
    int group_count = 0;    // supplementary groups, or -1 when they can't be read
    bool in_group = false;  // bluetooth's group is its group or one of its groups
    char groups[160] = {};  // the first of them, as text
    int caps_error = 0;     // 0: the capabilities below were read
    bool cap_chown = false;
    bool cap_dac_override = false;
    bool cap_sys_resource = false;
    int proc_error = 0;  // 0: /proc/self is there
    char context[kLabelMax] = {};
    int limit_error = 0;
    struct rlimit file_size = {};

    // The store's directory: what is at its path, and where a link there leads.
    int dir_error = 0;  // lstat's error at the path
    struct stat dir_link = {};
    bool dir_is_link = false;
    bool dir_usable = false;  // a directory, or a link to one, is there
    struct stat dir = {};
    unsigned dir_want = 3;  // what a write needs of it: search (1), and write (2) to make the file
    int dir_access = 0;     // faccessat's error for that, with the caller's ids
    int dir_flags_error = 0;
    unsigned dir_flags = 0;  // its inode flags (immutable, append-only)
    Label dir_label;

    // The store file.
    int file_error = 0;  // lstat's error at the path
    struct stat file = {};
    int file_access = 0;  // faccessat's error for read and write
    int file_flags_error = 0;
    unsigned file_flags = 0;
    Label file_label;
    int read_error = -1;  // open and read: 0 when walk holds the file's records, -1 when not tried
    StoreWalk walk;
};

void gather_facts(int32_t item, Facts* facts);

// What the caller's mode bits grant it on a file of this owner and mode: want is a mask of
// 4 (read), 2 (write), 1 (search), as a class of the mode holds them. A caller with
// CAP_DAC_OVERRIDE passes them all.
bool mode_grants(const Facts& facts, uid_t owner, gid_t group, mode_t mode, unsigned want);

// The inode flags doctor tells apart.
constexpr unsigned kImmutableFlag = 0x00000010;   // FS_IMMUTABLE_FL
constexpr unsigned kAppendOnlyFlag = 0x00000020;  // FS_APPEND_FL

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_FACTS_H
