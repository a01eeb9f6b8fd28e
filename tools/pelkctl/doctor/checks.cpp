/*
 * Judges what gather_facts found against what a write of the store needs, and fills a report with
 * the findings. diagnose gathers the facts once and runs the rows of kChecks over them in order; a
 * check either fills its Check and returns true, or returns false and its line is left out. Each
 * check also gets the report so far, because a denial met late is often caused by something
 * already reported: explained_by finds that earlier failure, and the later check then says that it
 * was not made. So the order of the rows decides which cause gets the blame.
 */
#include "checks.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "../store_path.h"
#include "facts.h"
#include "store_format.h"

namespace pelkctl {
namespace {

using pelk::kOwnerName;

// What the device kit makes, read from pelk.rc and sepolicy/file_contexts by the build.
constexpr mode_t kDirMode = PELKCTL_DIR_MODE;
constexpr char kDirUser[] = PELKCTL_DIR_USER;
constexpr char kDirGroup[] = PELKCTL_DIR_GROUP;
// Compared whole with the label read from the file, so a difference in any part of the context
// counts as a mismatch.
constexpr char kDirLabel[] = PELKCTL_DIR_LABEL;
// The mode the library gives a file it creates.
constexpr mode_t kFileMode = 0600;
// The most of a label or a context a line shows.
constexpr size_t kShownLabel = 64;

// Read (4) and write (2), coded like one digit of a mode. Facts::dir_want uses the same coding,
// with 3 for write and search.
constexpr unsigned kReadWrite = 6;

// A check that has nothing to say in this case leaves its line out.
using CheckFn = bool (*)(const Facts& f, const Report& before, Check* check);

// An account counts as known once its id is, even when the library's own lookup would fail on it:
// a too large entry or a too long line ahead of it still leaves an id to compare owners with. A
// missing account or a failed lookup leaves none, so the checks that compare ids ask this first.
bool accounts_known(const Facts& f) {
    auto known = [](const Account& a) {
        return a.kind == AccountKind::kFound || a.kind == AccountKind::kTooLarge ||
               a.kind == AccountKind::kLineAhead;
    };
    return known(f.user) && known(f.group);
}

// Holds only after accounts_known: without it the two ids mean nothing. User and group must both
// match.
bool owned_by_bluetooth(const Facts& f, const struct stat& st) {
    return st.st_uid == f.user.id && st.st_gid == f.group.id;
}

bool store_is_file(const Facts& f) {
    return f.dir_usable && f.file_error == 0 && S_ISREG(f.file.st_mode) && f.file.st_nlink == 1;
}

// Only ENOENT proves that there is no file. After another lookup error, such as EACCES, the file
// may well exist, and neither this nor store_is_file holds.
bool store_missing(const Facts& f) {
    return !f.dir_usable || f.file_error == ENOENT;
}

// The caller may give the file to bluetooth:bluetooth: it is that user in that group, or it holds
// CAP_CHOWN.
bool can_chown(const Facts& f) {
    // Being the user is not enough: without CAP_CHOWN an owner may give its file only to a group
    // it belongs to. Capabilities that could not be read count as not held.
    return (f.uid == f.user.id && f.in_group) || (f.caps_error == 0 && f.cap_chown);
}

// The caller's mode bits refuse it the directory, whose access the kernel denied.
const char* dir_need(const Facts& f) {
    // Creating the file takes write and search on the directory; opening one that is already there
    // takes search alone.
    return f.dir_want == 3 ? "search and write" : "search";
}

// Both halves are needed. Mode bits that refuse the caller do no harm when it got in all the same,
// as root may through a capability; and a denial that the bits don't explain has another cause,
// which caller_access reports.
bool dir_denied_by_mode(const Facts& f) {
    return f.dir_access != 0 &&
           !mode_grants(f, f.dir.st_uid, f.dir.st_gid, f.dir.st_mode, f.dir_want);
}

// The same two-part test for the store file, which must be open to both reading and writing. It
// uses f.file, so store_is_file has to hold first.
bool file_denied_by_mode(const Facts& f) {
    return f.file_access != 0 &&
           !mode_grants(f, f.file.st_uid, f.file.st_gid, f.file.st_mode, kReadWrite);
}

// The first earlier failure that explains a denial a later check meets: a read-only file system,
// or the directory's or the store file's own owner, mode, flags or label. Another failure (no
// mount point, no space, no account) explains none, and leaves the later check to be made.
const char* explained_by(const Report& before) {
    for (int i = 0; i < before.count; ++i) {
        const Check& check = before.checks[i];
        // The lengths 10 and 6 are those of "directory." and "store.", so these compare prefixes.
        // The names come from kChecks, and renaming a row there can change what counts as an
        // explanation. With directory.owner failed, for example, caller.access later reads
        // "directory.owner fails first".
        if (check.result == Result::kFail &&
            (strcmp(check.name, "partition.read-write") == 0 ||
             strncmp(check.name, "directory.", 10) == 0 || strncmp(check.name, "store.", 6) == 0)) {
            return check.name;
        }
    }
    return nullptr;
}

// The label a check shows: cut to what the line has room for.
const char* shown(const char* label, char (&buf)[kShownLabel + 1]) {
    // Taking the array by reference keeps its size, so sizeof is the full 65 bytes here and not
    // that of a pointer. The result points into the caller's buffer and lives no longer than it.
    copy_cut(buf, sizeof(buf), label);
    return buf;
}

// A label against the one the policy gives the directory; the store file's is held to the same.
bool check_label(const Facts& f, const Label& label, Check* c) {
    // ENODATA means that the file has no label, ENOTSUP that its file system keeps none. Both are
    // findings about the label, so they are told apart from the errors below, after which nothing
    // is known about it.
    if (label.error == ENODATA || label.error == ENOTSUP) {
        found(c, f.enforcing ? Result::kWarn : Result::kNote,
              "no SELinux label (no security.selinux attribute)%s",
              f.enforcing ? "" : ": SELinux is not enforced here");
        return true;
    }
    if (label.error != 0) {
        not_checked(c, "its label can't be read: %s", strerror(label.error));
        return true;
    }
    char buf[kShownLabel + 1];
    if (strcmp(label.text, kDirLabel) == 0) {
        found(c, Result::kOk, "labelled %s", label.text);
        return true;
    }
    // A wrong label denies access only where SELinux is enforcing, so only there is it a failure.
    // As the row is named directory.label or store.label, that failure then also explains the
    // denials that later checks meet.
    if (f.enforcing) {
        fail(c, EACCES, "labelled %s, not %s as the policy's file_contexts says",
             shown(label.text, buf), kDirLabel);
    } else {
        found(c, Result::kWarn,
              "labelled %s, not %s as the policy's file_contexts says (SELinux is not enforced "
              "here, so nothing is denied now)",
              shown(label.text, buf), kDirLabel);
    }
    // The advice works on the directory and what is below it, so it serves the store file's label
    // as well.
    advise(c, "relabel it: 'restorecon -R %s', or restorecon_recursive below pelk.rc's mkdir",
           NV_STORE_DIR);
    return true;
}

// A mount table that can't be read says nothing about the mount, so the check counts as not made.
// A missing mount fails with error 0, because no system call failed and the text has to give the
// reason.
bool partition_mounted(const Facts& f, const Report&, Check* c) {
    if (f.mounts_error != 0) {
        not_checked(c, "/proc/self/mountinfo can't be read: %s%s", strerror(f.mounts_error),
                    f.proc_error != 0 ? " (/proc is not mounted)" : "");
        return true;
    }
    if (!f.mounted) {
        fail(c, 0, "%s is not a mount point: the persist partition is not mounted", f.persist);
        advise(c,
               "mount it (its fstab entry), and before post-fs-data, when pelk.rc makes the "
               "directory on it; 'mount | grep persist'");
        return true;
    }
    found(c, Result::kOk, "%s is mounted (%s, from %s)", f.persist, f.fs_type, f.source);
    return true;
}

bool partition_read_write(const Facts& f, const Report&, Check* c) {
    if (f.space_error != 0) {
        not_checked(c, "its state can't be read: %s", strerror(f.space_error));
        return true;
    }
    // On a read-only file system a request for write access fails too. This failure is therefore
    // one that explained_by accepts, and the later access checks don't report the same cause
    // again.
    if ((f.space.f_flag & ST_RDONLY) != 0) {
        fail(c, EROFS, "mounted read-only");
        advise(c,
               "the partition is read-only: remount it read-write, and check its fstab options "
               "and the boot log (a failed fsck leaves it read-only)");
        return true;
    }
    found(c, Result::kOk, "mounted read-write");
    return true;
}

// Blocks are counted as the write meets them: root (or CAP_SYS_RESOURCE) may take the blocks
// kept for root, anyone else only those available to all, and on ext4 nobody takes the reserve
// the file system keeps for itself.
bool partition_free_space(const Facts& f, const Report&, Check* c) {
    if (f.space_error != 0) {
        not_checked(c, "its free space can't be read: %s", strerror(f.space_error));
        return true;
    }
    const struct statvfs& s = f.space;
    // An unreadable capability set doesn't take the reserved blocks from root, which is known by
    // its user id alone.
    bool may_use_reserved = f.uid == 0 || (f.caps_error == 0 && f.cap_sys_resource);
    unsigned long long blocks = s.f_bavail;
    bool unsure = false;
    if (may_use_reserved) {
        if (!f.ext4) {
            blocks = s.f_bfree;
        } else if (f.ext4_reserved >= 0) {
            // With 100 blocks free, a reserve of 60 and none available to all, root gets 40. With
            // a reserve of 120 the subtraction would wrap around, so the count is 0 instead. The
            // next line keeps root from getting fewer than the blocks anyone may take.
            unsigned long long reserve = static_cast<unsigned long long>(f.ext4_reserved);
            blocks = s.f_bfree > reserve ? s.f_bfree - reserve : 0;
            blocks = blocks > s.f_bavail ? blocks : s.f_bavail;
        } else {
            // With the reserve unknown, the count stays at what all callers may take. Whether root
            // could take more is open only if more blocks are free than that, and it matters only
            // when the count is 0.
            unsure = s.f_bfree > s.f_bavail;
        }
    }
    // statvfs counts its blocks in units of f_frsize, not f_bsize: 3 blocks of 4096 make 12288
    // bytes.
    unsigned long long bytes = blocks * s.f_frsize;
    // A store file that has its block is rewritten in place, and needs no other.
    bool needs_block = store_missing(f) || (store_is_file(f) && f.file.st_blocks == 0);
    if (blocks > 0) {
        found(c, Result::kOk, "%llu bytes free to this caller", bytes);
        return true;
    }
    // Asked before the unsure case and the failures, because a full partition doesn't stop a
    // rewrite that needs no new block.
    if (!needs_block) {
        found(c, Result::kWarn,
              "full: no block free to this caller, but the store file's block is there for a "
              "rewrite");
        return true;
    }
    if (unsure) {
        found(c, Result::kWarn,
              "only blocks kept for root are free, and ext4 keeps part of them even from root "
              "(its reserve can't be read here): a new store file may not get one");
        advise(c, "free space on it ('df %s')", f.persist);
        return true;
    }
    // What is free but out of this caller's reach: 50 blocks free and none available, at 4096
    // bytes each, give 204800. An ordinary caller is kept out by root's share. A caller who may
    // use that share gets here with blocks left only when ext4's own reserve holds them, hence the
    // two wordings.
    unsigned long long kept = (s.f_bfree - s.f_bavail) * s.f_frsize;
    if (kept > 0) {
        fail(c, ENOSPC, "full: no block free to this caller (%llu bytes are kept for %s)", kept,
             may_use_reserved ? "the file system itself" : "root");
    } else {
        fail(c, ENOSPC, "full: no block free");
    }
    advise(c, "the partition is full: free space on it ('df %s')", f.persist);
    return true;
}

bool partition_inodes(const Facts& f, const Report&, Check* c) {
    if (f.space_error != 0) {
        not_checked(c, "its free inodes can't be read: %s", strerror(f.space_error));
        return true;
    }
    // An inode is used when a file is created, so a shortage is no hindrance once the store file
    // exists.
    if (!store_missing(f)) {
        found(c, Result::kOk, "the store file has its inode");
    } else if (f.space.f_files == 0) {
        found(c, Result::kOk, "no limit on inodes");
    } else if (f.space.f_favail == 0) {
        fail(c, ENOSPC, "no free inode: the store file can't be created");
        advise(c, "the partition has no free inode: remove files from it ('df -i %s')", f.persist);
    } else {
        found(c, Result::kOk, "%llu inodes free",
              static_cast<unsigned long long>(f.space.f_favail));
    }
    return true;
}

// The order of the cases matters: a lookup error leaves nothing else to judge, and a link is
// handled before the plain "not a directory" because it may lead to a usable one. Such a link only
// warns, and the checks of the directory and the store go on through it. A link that leads nowhere
// and one that leads to something else both fail with ENOENT.
bool directory_present(const Facts& f, const Report&, Check* c) {
    if (f.dir_error == ENOENT) {
        fail(c, ENOENT, "%s is missing", NV_STORE_DIR);
        advise(c,
               "the directory is missing: it is made at boot by pelk.rc (installed with libpelk), "
               "once persist is mounted");
    } else if (f.dir_error != 0) {
        fail(c, f.dir_error, "%s can't be looked up: %s", NV_STORE_DIR, strerror(f.dir_error));
        advise(c,
               "the caller may not search the partition: check the policy's rules for the "
               "persist partition");
    } else if (f.dir_is_link) {
        if (f.dir_usable) {
            found(c, Result::kWarn,
                  "%s is a symbolic link, not a directory: the store is kept wherever it points",
                  NV_STORE_DIR);
        } else {
            fail(c, ENOENT, "%s is a symbolic link, not a directory, and leads to no directory",
                 NV_STORE_DIR);
        }
        advise(c, "remove the link; pelk.rc makes the directory at boot");
    } else if (!f.dir_usable) {
        fail(c, ENOTDIR, "%s is not a directory", NV_STORE_DIR);
        advise(c, "remove what is there; pelk.rc makes the directory at boot");
    } else {
        found(c, Result::kOk, "%s is a directory", NV_STORE_DIR);
    }
    return true;
}

bool directory_owner(const Facts& f, const Report&, Check* c) {
    if (!f.dir_usable) {
        return false;
    }
    const struct stat& st = f.dir;
    // Without both ids there is nothing to compare, and accounts.user or accounts.group names the
    // reason further down.
    if (!accounts_known(f)) {
        found(c, Result::kNote, "owned by %u:%u; no %s user or group to compare with", st.st_uid,
              st.st_gid, kDirUser);
        return true;
    }
    if (owned_by_bluetooth(f, st)) {
        found(c, Result::kOk, "owned by %s:%s", kDirUser, kDirGroup);
        return true;
    }
    // The owner is the broken link when the right owner alone, or with the right mode, would let
    // the caller in.
    bool mode_too = !mode_grants(f, f.user.id, f.group.id, st.st_mode, f.dir_want);
    // Decides whether owner or mode takes the blame, so that one denial gives one failure. Take a
    // directory of 0:0 with mode 0700 and a caller running as the right user: the right owner
    // would let it in, so the owner fails. If the mode is wrong as well, the owner fails only when
    // the right mode under the present owner would still refuse the caller; otherwise it just
    // warns, and directory_mode fails.
    if (dir_denied_by_mode(f) &&
        (!mode_too || !mode_grants(f, st.st_uid, st.st_gid, kDirMode, f.dir_want))) {
        fail(c, EACCES,
             "owned by %u:%u, not %s:%s (%u:%u) as pelk.rc makes it: the caller may not %s it",
             st.st_uid, st.st_gid, kDirUser, kDirGroup, f.user.id, f.group.id, dir_need(f));
    } else {
        found(c, Result::kWarn, "owned by %u:%u, not %s:%s (%u:%u) as pelk.rc makes it", st.st_uid,
              st.st_gid, kDirUser, kDirGroup, f.user.id, f.group.id);
    }
    // chmod is advised only when the mode is in the way as well and is not already the one pelk.rc
    // sets.
    if (mode_too && (st.st_mode & 07777) != kDirMode) {
        advise(c, "'chown %s:%s %s' and 'chmod %04o %s', or reboot: init's mkdir sets both again",
               kDirUser, kDirGroup, NV_STORE_DIR, kDirMode, NV_STORE_DIR);
    } else {
        advise(c, "'chown %s:%s %s', or reboot: init's mkdir sets the owner again", kDirUser,
               kDirGroup, NV_STORE_DIR);
    }
    return true;
}

bool directory_mode(const Facts& f, const Report& before, Check* c) {
    if (!f.dir_usable) {
        return false;
    }
    // The mask keeps the set-id and sticky bits along with the permissions, so 02770 doesn't pass
    // for 0770.
    mode_t mode = f.dir.st_mode & 07777;
    if (mode == kDirMode) {
        found(c, Result::kOk, "mode %04o", mode);
        return true;
    }
    // The counterpart of the choice in directory_owner: the mode fails only if no earlier failure
    // explains the denial and the right mode would let the caller in under the present owner. A
    // mode that merely differs is a warning, since the write may still work.
    if (explained_by(before) == nullptr && dir_denied_by_mode(f) &&
        mode_grants(f, f.dir.st_uid, f.dir.st_gid, kDirMode, f.dir_want)) {
        fail(c, EACCES, "mode %04o, not %04o as pelk.rc makes it: the caller may not %s it", mode,
             kDirMode, dir_need(f));
    } else {
        found(c, Result::kWarn, "mode %04o, not %04o as pelk.rc makes it", mode, kDirMode);
    }
    advise(c, "'chmod %04o %s', or reboot: init's mkdir sets the mode again", kDirMode,
           NV_STORE_DIR);
    return true;
}

// A file system without inode flags has nothing to say here.
bool flags_unsupported(int err) {
    // These errors mean that the question has no answer on this file system, so the line is left
    // out. Another error means that there may be flags which could not be read, and that is
    // reported.
    return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS;
}

bool directory_attributes(const Facts& f, const Report&, Check* c) {
    if (!f.dir_usable || flags_unsupported(f.dir_flags_error)) {
        return false;
    }
    if (f.dir_flags_error != 0) {
        not_checked(c, "its inode flags can't be read: %s", strerror(f.dir_flags_error));
        return true;
    }
    if ((f.dir_flags & kImmutableFlag) == 0) {
        found(c, Result::kOk, "not immutable");
        return true;
    }
    // An immutable directory takes no new entry, but the contents of a file already in it can
    // change. So this stops a write only when the store file has yet to be made. The append-only
    // flag is not looked at, because a directory with it still accepts new files.
    if (store_missing(f)) {
        fail(c, EPERM, "immutable: no file can be made in it");
    } else {
        found(c, Result::kWarn,
              "immutable: the store file in it can be rewritten, but never made again once "
              "removed");
    }
    advise(c, "'chattr -i %s' as root", NV_STORE_DIR);
    return true;
}

// An unusable directory has no label worth judging; check_label itself always has a line to give.
bool directory_label(const Facts& f, const Report&, Check* c) {
    return f.dir_usable && check_label(f, f.dir_label, c);
}

bool caller_ids(const Facts& f, const Report&, Check* c) {
    bool is_owner = accounts_known(f) && f.uid == f.user.id;
    // A negative count means that the groups could not be read, which must not be shown as a
    // caller without groups.
    found(c, Result::kNote, "user %u%s, group %u, groups %s", static_cast<unsigned>(f.uid),
          is_owner ? " (bluetooth)" : "", static_cast<unsigned>(f.gid),
          f.group_count > 0    ? f.groups
          : f.group_count == 0 ? "none"
                               : "unknown");
    return true;
}

// Runs after the directory rows on purpose. A denial that one of them already failed for is passed
// on to it; what is left was refused although owner, mode and label raised no failure, and so the
// advice points at an ACL or a security module.
bool caller_access(const Facts& f, const Report& before, Check* c) {
    if (!f.dir_usable) {
        return false;
    }
    if (f.dir_access == 0) {
        found(
            c, Result::kOk, "may %s the directory%s", dir_need(f),
            f.dir_want == 3 ? "" : " (the store file is there: a write opens it, and makes none)");
        return true;
    }
    if (const char* earlier = explained_by(before)) {
        not_checked(c, "%s fails first", earlier);
        return true;
    }
    fail(c, f.dir_access, "may not %s the directory: %s", dir_need(f), strerror(f.dir_access));
    advise(c,
           "its owner and mode let user %u of group %u in: an ACL or a security module refuses "
           "it ('getfacl %s', the audit log)",
           static_cast<unsigned>(f.uid), static_cast<unsigned>(f.gid), NV_STORE_DIR);
    return true;
}

bool caller_chown(const Facts& f, const Report&, Check* c) {
    if (!accounts_known(f)) {
        return false;
    }
    // Decided before the capabilities are looked at: this caller needs none, so failing to read
    // them is no problem for it.
    if (f.uid == f.user.id && f.in_group) {
        found(c, Result::kOk, "runs as %s, so giving the file to %s:%s needs no CAP_CHOWN",
              kOwnerName, kOwnerName, kOwnerName);
        return true;
    }
    if (f.caps_error != 0) {
        not_checked(c, "its capabilities can't be read: %s", strerror(f.caps_error));
        return true;
    }
    if (f.cap_chown) {
        found(c, Result::kOk, "not %s, but holds CAP_CHOWN to give the file to %s:%s", kOwnerName,
              kOwnerName, kOwnerName);
        return true;
    }
    // The three failures differ in what the caller lacks: the group, the user or both. Root gets
    // no exception, because uid 0 without CAP_CHOWN can't give the file away either.
    if (f.uid == f.user.id) {
        fail(c, EPERM,
             "runs as %s, but not in group %s (%u), and without CAP_CHOWN: the file can't be "
             "given to %s:%s",
             kOwnerName, kOwnerName, f.group.id, kOwnerName, kOwnerName);
        advise(c, "add group %s to the caller's groups (a HAL's rc file: group)", kOwnerName);
    } else if (f.in_group) {
        fail(c, EPERM,
             "not %s (though in its group), and without CAP_CHOWN: the file can't be given to "
             "%s:%s",
             kOwnerName, kOwnerName, kOwnerName);
        advise(c, "run the caller as user %s (a HAL's rc file: user), or with CAP_CHOWN",
               kOwnerName);
    } else {
        fail(c, EPERM,
             "not %s nor in its group, and without CAP_CHOWN: the file can't be given to %s:%s",
             kOwnerName, kOwnerName, kOwnerName);
        advise(
            c, "run the caller as %s, in group %s (a HAL's rc file: user and group)%s", kOwnerName,
            kOwnerName,
            f.uid == 0 ? ", or as root with CAP_CHOWN in its capabilities and bounding set" : "");
    }
    return true;
}

bool caller_context(const Facts& f, const Report&, Check* c) {
    // Without /proc the context is empty as well, so this comes first; otherwise the line would
    // claim that SELinux is not in use.
    if (f.proc_error != 0) {
        not_checked(c, "/proc is not mounted, so its SELinux context can't be read");
    } else if (f.context[0] != '\0') {
        found(c, Result::kNote, "SELinux context %s%s", f.context,
              f.enforcing ? "" : " (not enforced here)");
    } else {
        found(c, Result::kNote, "no SELinux context: SELinux is not in use");
    }
    return true;
}

// How far a write of a table of this size reaches into the file: over a longer file it also
// writes the three zero bytes that end the data behind the table, or zeros to the file's end.
size_t write_reach(const Facts& f, size_t table) {
    // With a table of 20 bytes and a three-byte header, an old file of 20 bytes or fewer gives 20,
    // one of 22 gives 22 and one of 40 gives 23. A file that could not be looked up counts as
    // empty, as it does for a first write.
    size_t old = f.file_error == 0 ? static_cast<size_t>(f.file.st_size) : 0;
    if (old <= table) {
        return table;
    }
    return old < table + pelk::kHeaderSize ? old : table + pelk::kHeaderSize;
}

// The furthest a write could reach: of the item asked about, or, for any item, of each item
// written now and of the table once all three are stored.
size_t needed_room(const Facts& f, int* item) {
    // A default walk serves as an empty store when the file is not there or could not be read.
    StoreWalk none;
    const StoreWalk& w = f.read_error == 0 ? f.walk : none;
    size_t needed = 0;
    *item = 0;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        // An item that the item command would refuse writes nothing, so it adds no size;
        // store_rewrite reports the refusal. If the one item asked about is refused, the need
        // stays 0 and no limit is too low for it.
        if ((f.item == 0 || f.item == i) && item_command_rewrites(w, i)) {
            size_t size = write_reach(f, table_after_write(w, i));
            if (size > needed) {
                needed = size;
                *item = i;
            }
        }
    }
    if (f.item == 0) {
        // Plays the writes of items 1 to 3 one after another on a copy. Each round must update the
        // size, the count and the item's presence and length, because the next table_after_write
        // works from them. The loop ends at the first item that would be refused.
        StoreWalk full = w;
        for (int i = 1; i <= NV_MAX_STORED && item_command_rewrites(full, i); ++i) {
            full.kept_bytes = table_after_write(full, i);
            if (!full.has_item[i]) {
                full.has_item[i] = true;
                ++full.kept;
            }
            // Items are numbered from 1 and the array from 0, so item 1 has its length in
            // nvItems[0].
            full.length[i] = static_cast<uint8_t>(nvItems[i - 1].length);
        }
        // On a tie the full table wins, and item 0 makes the message speak of it instead of a
        // single item.
        if (write_reach(f, full.kept_bytes) >= needed) {
            needed = write_reach(f, full.kept_bytes);
            *item = 0;
        }
    }
    return needed;
}

bool caller_file_size_limit(const Facts& f, const Report&, Check* c) {
    if (f.limit_error != 0) {
        not_checked(c, "its file-size limit can't be read: %s", strerror(f.limit_error));
        return true;
    }
    unsigned long long limit = static_cast<unsigned long long>(f.file_size.rlim_cur);
    // The unlimited value is a special constant and no size, so it is handled before the
    // comparison.
    if (f.file_size.rlim_cur == RLIM_INFINITY) {
        found(c, Result::kOk, "no file-size limit");
        return true;
    }
    int item = 0;
    size_t needed = needed_room(f, &item);
    // A limit equal to the need is enough: the kernel refuses what would go past the limit, not
    // what ends at it.
    if (limit >= needed) {
        found(c, Result::kOk, "file-size limit of %llu bytes", limit);
        return true;
    }
    if (item == 0) {
        fail(c, EFBIG, "file-size limit of %llu bytes, below the %zu bytes a full table takes",
             limit, needed);
    } else {
        fail(c, EFBIG,
             "file-size limit of %llu bytes, below the %zu bytes a write of item %d makes", limit,
             needed, item);
    }
    advise(c, "the caller's file-size limit is too low: raise it (RLIMIT_FSIZE, 'ulimit -f')");
    return true;
}

// Tells an account that is missing from one that exists but that the library can't get at through
// its fixed buffer. The latter fails here and still counts for accounts_known, so the owner checks
// keep comparing ids. These failures carry error 0, because the lookup made here did find the
// account. A lookup error leaves the switch and is reported with its errno.
bool check_account(const Account& a, const char* what, const char* database, Check* c) {
    switch (a.kind) {
        case AccountKind::kFound:
            found(c, Result::kOk,
                  "%s %s is %u, its entry within the library's %zu-byte lookup buffer", what,
                  kOwnerName, a.id, pelk::kAccountBufSize);
            return true;
        case AccountKind::kMissing:
            fail(c, 0, "no %s %s in the account database", what, kOwnerName);
            advise(c, "add the %s %s (on Android it is built in; elsewhere the system lacks it)",
                   what, kOwnerName);
            return true;
        case AccountKind::kTooLarge:
            fail(c, 0,
                 "the %s %s (%u) has an entry larger than the library's %zu-byte lookup buffer",
                 what, kOwnerName, a.id, pelk::kAccountBufSize);
            advise(c,
                   "shorten its entry (a group of many members): the library's lookup never takes "
                   "more");
            return true;
        case AccountKind::kLineAhead:
            fail(c, 0,
                 "a line of the %s database ahead of the %s %s (%u, whose entry fits) is longer "
                 "than the library's %zu-byte lookup buffer, and the lookup fails on it",
                 database, what, kOwnerName, a.id, pelk::kAccountBufSize);
            advise(c,
                   "shorten that line, or move %s's entry ahead of it: the library's lookup never "
                   "takes more",
                   kOwnerName);
            return true;
        case AccountKind::kError:
            break;
    }
    fail(c, a.error, "the %s %s can't be looked up: %s", what, kOwnerName, strerror(a.error));
    return true;
}

bool accounts_user(const Facts& f, const Report&, Check* c) {
    return check_account(f.user, "user", "user", c);
}

bool accounts_group(const Facts& f, const Report&, Check* c) {
    return check_account(f.group, "group", "group", c);
}

// A regular file would end in the default case and be described wrongly, so this is for other
// kinds only.
const char* file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            break;
    }
    return "not a regular file";
}

bool store_file(const Facts& f, const Report& before, Check* c) {
    if (!f.dir_usable) {
        not_checked(c, "no directory");
        return true;
    }
    if (f.file_error == ENOENT) {
        found(c, Result::kOk, "none yet: the first write creates it");
        return true;
    }
    // When an earlier failure, such as a directory the caller may not search, already explains why
    // the file can't be looked up, the error is shown but not counted as a second failure.
    if (f.file_error != 0 && explained_by(before) != nullptr) {
        not_checked(c, "%s can't be looked up (%s): %s fails first", kStorePath,
                    strerror(f.file_error), explained_by(before));
        return true;
    }
    if (f.file_error != 0) {
        fail(c, f.file_error, "%s can't be looked up: %s", kStorePath, strerror(f.file_error));
        return true;
    }
    mode_t mode = f.file.st_mode;
    if (!S_ISREG(mode)) {
        // ELOOP and EISDIR are what open reports for a link it is told not to follow and for a
        // directory opened for writing. For the other kinds 0 is passed, and the text alone gives
        // the reason.
        fail(c,
             S_ISLNK(mode)   ? ELOOP
             : S_ISDIR(mode) ? EISDIR
                             : 0,
             "%s is at the path, not a regular file: the library refuses it", file_kind(mode));
        advise(c, "%s is at the store's path: remove it; the next write creates the file",
               file_kind(mode));
        return true;
    }
    // Two names share one set of contents, so a rewrite in place under this name would change the
    // file seen under the other too.
    if (f.file.st_nlink != 1) {
        fail(c, 0, "a regular file with %lu names: the library refuses a second name",
             static_cast<unsigned long>(f.file.st_nlink));
        advise(c,
               "the store file has a second name: find it ('find %s -samefile %s') and remove "
               "the other one (removing this one discards what it holds)",
               f.persist, kStorePath);
        return true;
    }
    found(c, Result::kOk, "a regular file with one name, %lld bytes",
          static_cast<long long>(f.file.st_size));
    return true;
}

// What a file the caller can't open may be made of: nothing, or records a fixed address may be
// among, which only a change of owner keeps.
void advise_unopened(const Facts& f, Check* c) {
    if (f.file.st_size == 0) {
        advise(c, "remove it: it holds nothing, and a write makes it again");
    } else {
        advise(c, "'chown %s:%s %s' as root; don't remove it: it may hold a fixed address",
               kOwnerName, kOwnerName, kStorePath);
    }
}

bool store_owner(const Facts& f, const Report&, Check* c) {
    if (!store_is_file(f)) {
        return false;
    }
    const struct stat& st = f.file;
    // Without known ids the owner is stated and not judged. The order matters, since
    // owned_by_bluetooth relies on them.
    if (!accounts_known(f) || owned_by_bluetooth(f, st)) {
        found(c, Result::kOk, "owned by %u:%u", st.st_uid, st.st_gid);
        return true;
    }
    // The owner fails only if the right owner would be let in with the mode as it is. For a file
    // of 0:0 with mode 0600 and a caller running as the right user, that is so. With mode 0400
    // even the right owner could not write, so the owner gets a warning at most.
    if (file_denied_by_mode(f) && mode_grants(f, f.user.id, f.group.id, st.st_mode, kReadWrite)) {
        fail(c, EACCES,
             "owned by %u:%u, not %s:%s, mode %04o%s: the caller may not read and write it",
             st.st_uid, st.st_gid, kOwnerName, kOwnerName, st.st_mode & 07777,
             st.st_size == 0 ? ", empty" : "");
        advise_unopened(f, c);
        return true;
    }
    // The file can be used as it is, so the owner is a warning. What differs is whether the next
    // write mends it or someone else has to.
    if (can_chown(f)) {
        found(c, Result::kWarn, "owned by %u:%u, not %s:%s: the next write gives it to %s again",
              st.st_uid, st.st_gid, kOwnerName, kOwnerName, kOwnerName);
    } else {
        found(c, Result::kWarn,
              "owned by %u:%u, not %s:%s, and this caller can't give it to %s (caller.chown)",
              st.st_uid, st.st_gid, kOwnerName, kOwnerName, kOwnerName);
        advise_unopened(f, c);
    }
    return true;
}

bool store_mode(const Facts& f, const Report& before, Check* c) {
    if (!store_is_file(f)) {
        return false;
    }
    mode_t mode = f.file.st_mode & 07777;
    if (mode == kFileMode) {
        found(c, Result::kOk, "mode %04o", mode);
        return true;
    }
    // For a file that the caller owns with mode 0400, writing is denied and 0600 would allow it,
    // so the mode is the cause. If 0600 would not help under the present owner, the mode is only
    // noted and the denial is left to store_access.
    if (explained_by(before) == nullptr && file_denied_by_mode(f) &&
        mode_grants(f, f.file.st_uid, f.file.st_gid, kFileMode, kReadWrite)) {
        fail(c, EACCES, "mode %04o: the caller may not read and write it", mode);
        advise(c, "'chmod %04o %s': the library keeps an existing file's mode", kFileMode,
               kStorePath);
        return true;
    }
    found(c, Result::kNote,
          "mode %04o: the library creates it %04o and keeps an existing file's mode", mode,
          kFileMode);
    return true;
}

bool store_attributes(const Facts& f, const Report&, Check* c) {
    if (!store_is_file(f) || flags_unsupported(f.file_flags_error)) {
        return false;
    }
    if (f.file_flags_error != 0) {
        not_checked(c, "its inode flags can't be read: %s", strerror(f.file_flags_error));
        return true;
    }
    // Unlike on the directory, either flag stops the write: an immutable file can't be opened for
    // writing, and an append-only one can't be overwritten or cut. With both set the line names
    // the first, but the advice clears both.
    if ((f.file_flags & (kImmutableFlag | kAppendOnlyFlag)) == 0) {
        found(c, Result::kOk, "neither immutable nor append-only");
        return true;
    }
    fail(c, EPERM, "%s: no write may change it in place",
         (f.file_flags & kImmutableFlag) != 0 ? "immutable" : "append-only");
    advise(c, "'chattr -i -a %s' as root", kStorePath);
    return true;
}

bool store_label(const Facts& f, const Report&, Check* c) {
    return store_is_file(f) && check_label(f, f.file_label, c);
}

bool store_access(const Facts& f, const Report& before, Check* c) {
    if (!store_is_file(f)) {
        return false;
    }
    if (f.file_access == 0) {
        found(c, Result::kOk, "may read and write it");
        return true;
    }
    // Owner, mode, flags and label have had their turn by now. A denial that none of them failed
    // for is reported here, with the kernel's own error.
    if (const char* earlier = explained_by(before)) {
        not_checked(c, "%s fails first", earlier);
        return true;
    }
    fail(c, f.file_access, "the caller may not read and write it: %s", strerror(f.file_access));
    advise(c,
           "its owner, mode and flags let user %u of group %u in: an ACL or a security module "
           "refuses it ('getfacl %s', the audit log)",
           static_cast<unsigned>(f.uid), static_cast<unsigned>(f.gid), kStorePath);
    return true;
}

// Has a line only when reading failed; after a good read the records speak for themselves. A
// failed store.access begins with "store." too, so a file that the caller may not open gives one
// failure and not two.
bool store_read(const Facts& f, const Report& before, Check* c) {
    if (!store_is_file(f) || f.read_error == 0) {
        return false;
    }
    if (const char* earlier = explained_by(before)) {
        not_checked(c, "%s fails first", earlier);
        return true;
    }
    fail(c, f.read_error, "it can't be read: %s", strerror(f.read_error));
    return true;
}

// The gate for the checks that use f.walk: the walk means something only if the file passed
// store_is_file and its bytes were read.
bool walked(const Facts& f) {
    return store_is_file(f) && f.read_error == 0;
}

// Item numbers joined by ", ".
struct ItemList {
    char text[32] = "";
    size_t used = 0;
    int count = 0;

    void add(int item) {
        // snprintf returns the length it wanted to write, not what fitted, so used stays within
        // the buffer only while the list is short. Items 1 to 3 make "1, 2, 3", which is 7 of the
        // 32 bytes.
        int n = snprintf(text + used, sizeof(text) - used, "%s%d", used == 0 ? "" : ", ", item);
        used += n > 0 ? static_cast<size_t>(n) : 0;
        ++count;
    }
};

bool store_records(const Facts& f, const Report&, Check* c) {
    if (!walked(f)) {
        return false;
    }
    const StoreWalk& w = f.walk;
    ItemList stored;
    // An item is listed once however many records it has, and a record with another number is not
    // listed, so the count and the list need not agree.
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        if (w.has_item[i]) {
            stored.add(i);
        }
    }
    found(c, Result::kOk, "%d record%s the reader returns; stored: %s%s", w.kept,
          w.kept == 1 ? "" : "s",
          stored.count == 0   ? "none of items 1 to 3"
          : stored.count == 1 ? "item "
                              : "items ",
          stored.text);
    return true;
}

bool store_second_address(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || f.walk.address_records < 2) {
        return false;
    }
    const StoreWalk& w = f.walk;
    // The first record decides, so a fixed address behind a random one gives no protection: the
    // store looks replaceable, and a write replaces the random one. In the other cases a further
    // record has no effect on what the library reads, and a note is enough.
    if (w.later_address_locked && !w.address_locked) {
        found(c, Result::kWarn,
              "a fixed address stands behind the random one the library reads and replaces: the "
              "file was written by another hand");
        advise(c,
               "if the device must have the fixed one, copy the file aside, remove it and fix "
               "that address with 'pelkctl set-addr'");
    } else {
        found(c, Result::kNote, "%d records of item 1: the library reads and writes the first",
              w.address_records);
    }
    return true;
}

bool store_damaged(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || f.walk.overlong == 0) {
        return false;
    }
    found(c, Result::kWarn,
          "%d damaged record%s skipped: a length above the %zu bytes of value room",
          f.walk.overlong, f.walk.overlong == 1 ? "" : "s", pelk::kValueRoom);
    advise(c,
           "the library never writes one: the file was damaged or written by another hand; the "
           "next write leaves them out");
    return true;
}

bool store_item_zero(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || f.walk.item_zero == 0) {
        return false;
    }
    found(c, Result::kNote,
          "%d record%s of item 0 skipped: there is no item 0, and the next write leaves them "
          "out",
          f.walk.item_zero, f.walk.item_zero == 1 ? "" : "s");
    return true;
}

bool store_end_of_data(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || f.walk.past_end == 0) {
        return false;
    }
    // A note and no warning, because this is an expected leftover. Over a longer file a write puts
    // three zero bytes behind its table, as write_reach counts, so that old bytes still there
    // after an interruption are not taken for records.
    found(c, Result::kNote,
          "%zu byte%s from three zero bytes behind the last record on, which end the data: left by "
          "a write a power cut or a kill stopped, and cut off by the next write",
          f.walk.past_end, f.walk.past_end == 1 ? "" : "s");
    return true;
}

bool store_past_bound(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || !left_behind(f.walk)) {
        return false;
    }
    // Only a warning, since the records in front can still be read. The failure comes from
    // store_rewrite, because a write would lose these bytes.
    found(c, Result::kWarn, "%zu bytes past the reader's bound, never read: it stops %s",
          f.walk.unread, f.walk.stopped_at_fifth ? "at a fifth record" : "after its headers");
    return true;
}

bool store_value_cut(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || !f.walk.value_cut) {
        return false;
    }
    found(c, Result::kWarn, "the last record's value is cut short by the end of the file");
    return true;
}

bool store_stale_tail(const Facts& f, const Report&, Check* c) {
    if (!walked(f) || f.walk.tail == 0) {
        return false;
    }
    found(c, Result::kNote,
          "a stale tail of %zu byte%s after the last record, which the next write cuts off",
          f.walk.tail, f.walk.tail == 1 ? "" : "s");
    return true;
}

bool store_rewrite(const Facts& f, const Report&, Check* c) {
    if (!walked(f)) {
        return false;
    }
    const StoreWalk& w = f.walk;
    ItemList refused;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        // With item 0 all three items are tried, and one refusal is enough to fail.
        if ((f.item == 0 || f.item == i) && !item_command_rewrites(w, i)) {
            refused.add(i);
        }
    }
    if (refused.count == 0) {
        found(c, Result::kOk, "the item command can rewrite it");
        return true;
    }
    // When the reader stopped early, a write of any item would drop the bytes behind, so the first
    // two messages name no item. The third is about room: in a file of three records without item
    // 2, that item would be the fourth where at most 3 are written, while an item already there
    // needs no new record.
    if (w.stopped_at_bound) {
        fail(c, 0,
             "the item command can't rewrite it: the reader stops at its bound of %d headers with "
             "%zu bytes left behind, which a write would drop",
             pelk::kMaxHeaders, w.unread);
    } else if (w.stopped_at_fifth) {
        fail(c, 0,
             "the item command can't rewrite it: the reader stops at a fifth record with %zu "
             "bytes left behind, which a write would drop",
             w.unread);
    } else {
        fail(c, 0,
             "the item command can't rewrite it for item %s: it holds %d records and writes at "
             "most %d",
             refused.text, w.kept, NV_MAX_STORED);
        advise(c,
               "the file holds records the library never writes: keep what 'pelkctl show' lists, "
               "remove the file and write the items again");
        // Returns here because the advice below is for bytes that the reader never reached, and in
        // this case there are none.
        return true;
    }
    // pelk_read stops where the item command does, so show can't list what lies behind.
    advise(c,
           "the file was damaged or written by another hand: copy it aside and read what lies past "
           "the bound from its bytes (a fixed address among them) before removing it");
    return true;
}

// Gives a word when the answer is known and null when it is not. A missing file surely holds no
// address, whereas one that is unreadable, of the wrong kind or has a second name may hold one,
// and must not be reported as "none". The lock is asked about only once the item is known to be
// there.
const char* address_word(const Facts& f) {
    if (store_missing(f)) {
        return "none";
    }
    if (!walked(f)) {
        return nullptr;
    }
    if (!f.walk.has_item[NV_ITEM_BD_ADDR]) {
        return "none";
    }
    return f.walk.address_locked ? "fixed" : "random";
}

bool address_kind(const Facts& f, const Report&, Check* c) {
    const char* word = address_word(f);
    // Null has to be ruled out before the string comparisons below.
    if (word == nullptr) {
        not_checked(c, "the store file can't be read");
    } else if (strcmp(word, "fixed") == 0) {
        found(c, Result::kNote, "fixed: locked for good");
    } else if (strcmp(word, "random") == 0) {
        found(c, Result::kNote, "random: replaceable");
    } else {
        found(c, Result::kNote, "none stored");
    }
    return true;
}

// One line of the report. The name is more than a title: explained_by searches the names of failed
// checks, so a row that asks it must stand behind the rows that could explain its failure. Were
// store.access moved ahead of store.owner, a wrong owner would be reported as the work of an ACL.
struct CheckRow {
    const char* name;
    CheckFn run;
};

// In report order: the order a write needs them.
constexpr CheckRow kChecks[] = {
    {"partition.mounted", partition_mounted},
    {"partition.read-write", partition_read_write},
    {"partition.free-space", partition_free_space},
    {"partition.inodes", partition_inodes},
    {"directory.present", directory_present},
    {"directory.owner", directory_owner},
    {"directory.mode", directory_mode},
    {"directory.attributes", directory_attributes},
    {"directory.label", directory_label},
    {"caller.ids", caller_ids},
    {"caller.access", caller_access},
    {"caller.chown", caller_chown},
    {"caller.context", caller_context},
    {"caller.file-size-limit", caller_file_size_limit},
    {"accounts.user", accounts_user},
    {"accounts.group", accounts_group},
    {"store.file", store_file},
    {"store.owner", store_owner},
    {"store.mode", store_mode},
    {"store.attributes", store_attributes},
    {"store.label", store_label},
    {"store.access", store_access},
    {"store.read", store_read},
    {"store.records", store_records},
    {"store.second-address", store_second_address},
    {"store.damaged", store_damaged},
    {"store.item-zero", store_item_zero},
    {"store.end-of-data", store_end_of_data},
    {"store.past-bound", store_past_bound},
    {"store.value-cut", store_value_cut},
    {"store.stale-tail", store_stale_tail},
    {"store.rewrite", store_rewrite},
    {"address.kind", address_kind},
};
// diagnose hands out the next slot before it knows whether the row will use it, so there must be
// one for each row, even though some rows leave their line out.
static_assert(sizeof(kChecks) / sizeof(kChecks[0]) <= kMaxChecks, "the report holds every check");

}  // namespace

// Item 0 asks about a write of any item, 1 to 3 about that one. The facts are gathered once, so
// all rows judge the same state and can't contradict each other because the store changed in
// between.
void diagnose(int32_t item, Report* report) {
    Facts facts;
    gather_facts(item, &facts);
    report->count = 0;
    report->address = address_word(facts);
    for (const CheckRow& row : kChecks) {
        Check* check = &report->checks[report->count];
        check->name = row.name;
        // The slot being filled is not counted yet, so a check sees only finished lines in the
        // report. When a row returns false the next one takes over its slot; for that reason a
        // check has to decide to stay silent before it writes anything into its Check.
        if (row.run(facts, *report, check)) {
            ++report->count;
        }
    }
}

}  // namespace pelkctl
