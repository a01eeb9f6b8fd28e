// What doctor knows of the system, gathered once before any check runs, one record an area: the
// persist partition, the accounts, the caller, the store's directory and the store file.
// Gathering only reads: it writes and creates nothing. What can't be read is kept as such (with
// its error), so that a check can say it was not made rather than fail on a guess. Judging
// (judge.h) reads nothing but these records, so that any system can be judged from facts written
// by hand.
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
    int error = 0;      // 0: text holds it; ERANGE: it is longer than text holds
    size_t length = 0;  // its length, for ERANGE
    char text[kLabelMax] = {};
};

struct PartitionFacts {
    bool enforcing = false;  // SELinux enforces its policy
    // The persist partition, as /proc/self/mountinfo lists it: the mount at the persist path, or
    // at the path a symbolic link there leads to.
    char persist[NV_PATH_MAX] = {};
    char resolved[NV_PATH_MAX] = {};  // where persist leads, when it is a link; else empty
    int mounts_error = 0;             // 0: mountinfo was read
    bool mounted = false;
    char fs_type[32] = {};
    char source[64] = {};
    // A mount of its own at the store's directory (a bind mount), and whether it is read-only.
    bool dir_mounted = false;
    bool dir_mount_read_only = false;
    // The file system that holds the directory (the partition's, when there is no directory).
    int space_error = 0;  // 0: space was read
    struct statvfs space = {};
    bool ext4 = false;
    // Blocks ext4 keeps from every caller, root included, or -1 when unknown.
    long long ext4_reserved = -1;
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

struct AccountFacts {
    Account user;
    Account group;
};

// Of the groups the checks ask about (bluetooth's, the directory's, the store file's), as many as
// there are.
constexpr int kAskedGroups = 3;

struct CallerFacts {
    uid_t uid = 0;
    gid_t gid = 0;
    int group_count = 0;    // supplementary groups, or -1 when they can't be read
    char groups[160] = {};  // the first of them, as text
    // The asked groups among its supplementary groups: the whole list may hold thousands.
    int member_count = 0;
    gid_t member_of[kAskedGroups] = {};
    int caps_error = 0;  // 0: the capabilities below were read
    // Effective and permitted: only the effective ones count for a write; a permitted one is
    // worth naming, since the caller could raise it.
    bool cap_chown = false;
    bool cap_dac_override = false;
    bool cap_sys_resource = false;
    bool permitted_chown = false;
    bool permitted_dac_override = false;
    int proc_error = 0;  // 0: /proc/self is there
    char context[kLabelMax] = {};
    int limit_error = 0;
    struct rlimit file_size = {};
    int descriptors_error = 0;  // 0: free_descriptors was counted
    int free_descriptors = 0;   // free descriptor numbers below the caller's limit, up to a few
};

// Where a write reaches the store's directory from the root: an ancestor the caller must search.
struct Ancestor {
    char path[NV_PATH_MAX] = {};
    int error = 0;  // lstat's
    struct stat st = {};
};

constexpr int kMaxAncestors = 4;

struct DirectoryFacts {
    // /mnt, /mnt/vendor, /mnt/vendor/persist: the directories above the store's, in that order.
    int ancestor_count = 0;
    Ancestor ancestors[kMaxAncestors];
    int error = 0;  // lstat's error at the path
    struct stat link = {};
    bool is_link = false;
    bool usable = false;  // a directory, or a link to one, is there
    struct stat st = {};
    int access = 0;        // faccessat's error for what a write needs of it, with the caller's ids
    bool has_acl = false;  // an access ACL beside its mode
    int flags_error = 0;
    unsigned flags = 0;  // its inode flags (immutable, append-only)
    Label label;
};

struct StoreFacts {
    int error = 0;  // lstat's error at the path
    struct stat st = {};
    int access = 0;  // faccessat's error for read and write
    bool has_acl = false;
    int flags_error = 0;
    unsigned flags = 0;
    Label label;
    int read_error = -1;  // open and read: 0 when walk holds the file's records, -1 when not tried
    StoreWalk walk;
};

struct Facts {
    PartitionFacts partition;
    AccountFacts accounts;
    CallerFacts caller;
    DirectoryFacts dir;
    StoreFacts store;
};

void gather_facts(Facts* facts);

// The text of a field of mountinfo, with the kernel's octal escapes (\040 for a space) undone,
// cut to size bytes.
void unescape_mount_field(const char* field, char* out, size_t size);

// The inode flags doctor tells apart.
constexpr unsigned kImmutableFlag = 0x00000010;   // FS_IMMUTABLE_FL
constexpr unsigned kAppendOnlyFlag = 0x00000020;  // FS_APPEND_FL

// What a write needs at once: the store file's descriptor, and beside it one for the account
// database's lookup or for the directory's sync.
constexpr int kDescriptorsAtOnce = 2;

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_FACTS_H
