// The persist partition: mounted, writable, with a block and an inode for the store.
#include <errno.h>
#include <string.h>

#include "checks.h"

namespace pelkctl {

bool partition_mounted(const Judging& j, Check* c) {
    const PartitionFacts& p = j.f.partition;
    // An unread mount table leaves mounted without meaning, so this test comes before it.
    if (p.mounts_error != 0) {
        not_checked(c, "/proc/self/mountinfo can't be read: %s%s", strerror(p.mounts_error),
                    j.f.caller.proc_error != 0 ? " (/proc is not mounted)" : "");
        return true;
    }
    if (!p.mounted) {
        fail(c, "not-mounted", 0, "%s is not a mount point: the persist partition is not mounted",
             p.persist);
        advise(c,
               "mount it (its fstab entry), and before post-fs-data, when pelk.rc makes the "
               "directory on it; 'mount | grep persist'");
        return true;
    }
    // resolved is filled only where the path is a link, and the text then names both ends, as the
    // mount table knows the target and not the link.
    if (p.resolved[0] != '\0') {
        found(c, Result::kOk, "%s is a symbolic link to %s, which is mounted (%s, from %s)",
              p.persist, p.resolved, p.fs_type, p.source);
    } else {
        found(c, Result::kOk, "%s is mounted (%s, from %s)", p.persist, p.fs_type, p.source);
    }
    return true;
}

bool partition_read_write(const Judging& j, Check* c) {
    const PartitionFacts& p = j.f.partition;
    if (p.space_error != 0) {
        not_checked(c, "its state can't be read: %s", strerror(p.space_error));
        return true;
    }
    // This flag describes the mount that was asked about, which may be the directory's own and not
    // the partition's; the next test tells the two apart.
    if ((p.space.f_flag & ST_RDONLY) == 0) {
        found(c, Result::kOk, "mounted read-write");
        return true;
    }
    // A read-only mount of the directory alone leaves the partition as it is: remounting the
    // partition would change nothing.
    if (p.dir_mounted && p.dir_mount_read_only) {
        fail(c, "directory-mount-read-only", EROFS,
             "%s is a read-only mount of its own (a bind mount) over the partition", NV_STORE_DIR);
        advise(c,
               "the directory's own mount is read-only: remove it ('umount %s'), or remount it "
               "read-write ('mount -o remount,bind,rw %s'), and find what mounts it at boot",
               NV_STORE_DIR, NV_STORE_DIR);
        return true;
    }
    fail(c, "read-only", EROFS, "mounted read-only");
    advise(c,
           "the partition is read-only: remount it read-write, and check its fstab options and "
           "the boot log (a failed fsck leaves it read-only)");
    return true;
}

// Blocks are counted as the write meets them: root (or CAP_SYS_RESOURCE) may take the blocks
// kept for root, anyone else only those available to all, and on ext4 nobody takes the reserve
// the file system keeps for itself.
bool partition_free_space(const Judging& j, Check* c) {
    const PartitionFacts& p = j.f.partition;
    if (p.space_error != 0) {
        not_checked(c, "its free space can't be read: %s", strerror(p.space_error));
        return true;
    }
    const struct statvfs& s = p.space;
    bool may_use_reserved = j.who.uid == 0 || j.who.cap_sys_resource;
    unsigned long long blocks = s.f_bavail;
    bool unsure = false;
    if (may_use_reserved) {
        // Other file systems have no second reserve to allow for, so all free blocks count for a
        // privileged caller.
        if (!p.ext4) {
            blocks = s.f_bfree;
        } else if (p.ext4_reserved >= 0) {
            unsigned long long reserve = static_cast<unsigned long long>(p.ext4_reserved);
            // The test guards an unsigned subtraction: 1000 free less a reserve of 400 leaves 600,
            // while 300 free gives 0 and not a huge number.
            blocks = s.f_bfree > reserve ? s.f_bfree - reserve : 0;
            // A privileged caller can take at least what is open to everyone, so the larger count
            // wins: 600 against 500 available gives 600.
            blocks = blocks > s.f_bavail ? blocks : s.f_bavail;
        } else {
            // The reserve is unknown, so blocks stays at the count open to all. Doubt arises only
            // if more are free than that; with equal counts nothing is held back, and full means
            // full.
            unsure = s.f_bfree > s.f_bavail;
        }
    }
    unsigned long long bytes = blocks * s.f_frsize;
    // A store file that has its block is rewritten in place, and needs no other.
    const StoreFacts& store = j.f.store;
    // A store file with no block, such as an empty one, needs its first one just as a missing file
    // does.
    bool needs_block = store_missing(j.f) || (store_is_file(j.f) && store.st.st_blocks == 0);
    if (blocks > 0) {
        found(c, Result::kOk, "%llu bytes free to this caller", bytes);
        return true;
    }
    // Being full is only a warning when the write can reuse the block it has, so this comes before
    // the failures.
    if (!needs_block) {
        warn(c, "full-store-has-block",
             "full: no block free to this caller, but the store file's block is there for a "
             "rewrite");
        advise(c, "free space on it before the store must grow a block ('df %s')",
               j.f.partition.persist);
        return true;
    }
    // Only a privileged caller on ext4 can get here, with the blocks open to all used up and some
    // others free. Whether those can be had is unknown, hence a warning and not a failure.
    if (unsure) {
        warn(c, "only-root-blocks",
             "only blocks kept for root are free, and ext4 keeps part of them even from root (its "
             "reserve can't be read here): a new store file may not get one");
        advise(c, "free space on it ('df %s')", p.persist);
        return true;
    }
    // With 100 blocks free, none available and 4096 bytes a block, 409600 bytes are kept. An
    // ordinary caller reads that they are kept for root; a privileged one on ext4, that the file
    // system keeps them.
    unsigned long long kept = (s.f_bfree - s.f_bavail) * s.f_frsize;
    if (kept > 0) {
        fail(c, "full", ENOSPC, "full: no block free to this caller (%llu bytes are kept for %s)",
             kept, may_use_reserved ? "the file system itself" : "root");
    } else {
        fail(c, "full", ENOSPC, "full: no block free");
    }
    advise(c, "the partition is full: free space on it ('df %s')", p.persist);
    return true;
}

bool partition_inodes(const Judging& j, Check* c) {
    const PartitionFacts& p = j.f.partition;
    if (p.space_error != 0) {
        not_checked(c, "its free inodes can't be read: %s", strerror(p.space_error));
        return true;
    }
    // Free inodes matter only when a file has to be created; a rewrite uses the inode that is
    // there, even with none left.
    if (!store_missing(j.f)) {
        found(c, Result::kOk, "the store file has its inode");
    } else if (p.space.f_files == 0) {
        // A total of 0 means the file system does not count inodes. Its free count can be 0 as
        // well, so this case must come before the next one or it would pass for a shortage.
        found(c, Result::kOk, "no limit on inodes");
    } else if (p.space.f_favail == 0) {
        fail(c, "no-inode", ENOSPC, "no free inode: the store file can't be created");
        advise(c, "the partition has no free inode: remove files from it ('df -i %s')", p.persist);
    } else {
        found(c, Result::kOk, "%llu inodes free",
              static_cast<unsigned long long>(p.space.f_favail));
    }
    return true;
}

}  // namespace pelkctl
