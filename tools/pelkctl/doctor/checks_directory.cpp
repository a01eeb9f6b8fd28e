// The store's directory: reached, and as pelk.rc's mkdir and the policy make it.
#include <errno.h>
#include <string.h>

#include "checks.h"

namespace pelkctl {
namespace {

// True only when access is refused and the mode bits alone would refuse it. An ACL that grants
// what the mode denies makes the first half false; a refusal by policy despite a good mode makes
// the second half false. Neither is then blamed on owner or mode.
bool dir_denied_by_mode(const Judging& j) {
    const struct stat& st = j.f.dir.st;
    return dir_access(j) != 0 &&
           !mode_grants(j.who, st.st_uid, st.st_gid, st.st_mode, dir_want(j.f));
}

// The first directory above the store's whose mode refuses the caller its search.
const Ancestor* refusing_ancestor(const Judging& j) {
    const DirectoryFacts& d = j.f.dir;
    // Both bounds are needed: the count may not lead past the end of the fixed array.
    for (int i = 0; i < d.ancestor_count && i < kMaxAncestors; ++i) {
        const Ancestor& a = d.ancestors[i];
        // An ancestor that could not be looked up has no valid stat to judge, so it is passed over
        // and the search goes on below it.
        if (a.error == 0 && S_ISDIR(a.st.st_mode) &&
            !mode_grants(j.who, a.st.st_uid, a.st.st_gid, a.st.st_mode, kSearch)) {
            return &a;
        }
    }
    return nullptr;
}

}  // namespace

bool directory_present(const Judging& j, Check* c) {
    const DirectoryFacts& d = j.f.dir;
    // For the caller the kernel's lookup answers first: where it found the directory, an ACL may
    // have granted what a mode refuses.
    const Ancestor* a = j.who.self && d.error == 0 ? nullptr : refusing_ancestor(j);
    // This comes before the error of the lookup, because a refused search higher up is its cause,
    // and mending the store's own directory would not help. An account other than the caller is
    // judged by the modes even if the lookup worked, since it worked for the running process only.
    if (a != nullptr) {
        fail(c, "ancestor-mode", EACCES,
             "%s (mode %04o, owned by %u:%u) refuses the caller its search: %s can't be reached",
             a->path, a->st.st_mode & 07777, static_cast<unsigned>(a->st.st_uid),
             static_cast<unsigned>(a->st.st_gid), NV_STORE_DIR);
        advise(c,
               "the mode of %s refuses the search: give it back as the device's init makes it "
               "(search for others: 'chmod o+x %s')",
               a->path, a->path);
        return true;
    }
    if (d.error == ENOENT) {
        fail(c, "missing", ENOENT, "%s is missing", NV_STORE_DIR);
        advise(c,
               "the directory is missing: it is made at boot by pelk.rc (installed with libpelk), "
               "once persist is mounted");
    } else if (d.error == EACCES && j.f.partition.enforcing) {
        // No ancestor's mode was found to refuse the search, so with SELinux enforcing, the policy
        // is the likely source of EACCES.
        fail(c, "ancestor-policy", EACCES, "%s can't be looked up: %s", NV_STORE_DIR,
             strerror(d.error));
        advise(c,
               "the modes above it let the caller search, so the SELinux policy refuses it: find "
               "the avc: denied line in the audit log (the rules for the persist partition)");
    } else if (d.error != 0) {
        // Takes every other error, and EACCES where SELinux is not enforcing.
        fail(c, "unreachable", d.error, "%s can't be looked up: %s", NV_STORE_DIR,
             strerror(d.error));
        advise(c,
               "the modes above it let the caller search and SELinux is not enforced: look for an "
               "ACL ('getfacl %s') or a security module's denial in the kernel log",
               j.f.partition.persist);
    } else if (d.is_link) {
        // A link that leads to a directory still serves the store, so it only warns; one that
        // leads nowhere usable stops a write. Both get the same advice below.
        if (d.usable) {
            warn(c, "link",
                 "%s is a symbolic link, not a directory: the store is kept wherever "
                 "it points",
                 NV_STORE_DIR);
        } else {
            fail(c, "link-to-no-directory", ENOENT,
                 "%s is a symbolic link, not a directory, and leads to no directory", NV_STORE_DIR);
        }
        advise(c, "remove the link; pelk.rc makes the directory at boot");
    } else if (!d.usable) {
        fail(c, "not-a-directory", ENOTDIR, "%s is not a directory", NV_STORE_DIR);
        advise(c, "remove what is there; pelk.rc makes the directory at boot");
    } else {
        found(c, Result::kOk, "%s is a directory", NV_STORE_DIR);
    }
    return true;
}

bool directory_owner(const Judging& j, Check* c) {
    const Facts& f = j.f;
    if (!f.dir.usable) {
        return false;
    }
    const struct stat& st = f.dir.st;
    const Account& user = f.accounts.user;
    const Account& group = f.accounts.group;
    // When owner_settled returns true, c is already filled and nothing is left to compare. Past
    // this line the owner is known to need a finding, and the ids of both accounts are used.
    if (owner_settled(f, st, kDirUser, kDirGroup, c)) {
        return true;
    }
    // The owner is the broken link when the right owner alone, or with the right mode, would let
    // the caller in.
    unsigned want = dir_want(f);
    // True when the right owner would still be refused under the present mode. For a caller who is
    // the right user, 0:0 with mode 0700 gives false, as the owner alone would mend it; 0:0 with
    // mode 0000 gives true.
    bool mode_too = !mode_grants(j.who, user.id, group.id, st.st_mode, want);
    // The fault falls on the owner if changing it alone would help, or if correcting the mode
    // alone would not. In the case left over, the mode alone would help, so this check only warns
    // and directory_mode reports the failure.
    if (dir_denied_by_mode(j) &&
        (!mode_too || !mode_grants(j.who, st.st_uid, st.st_gid, kDirMode, want))) {
        fail(c, "owner-refuses", EACCES,
             "owned by %u:%u, not %s:%s (%u:%u) as pelk.rc makes it: the caller may not %s it",
             st.st_uid, st.st_gid, kDirUser, kDirGroup, user.id, group.id, dir_need(f));
    } else {
        warn(c, "owner-differs", "owned by %u:%u, not %s:%s (%u:%u) as pelk.rc makes it", st.st_uid,
             st.st_gid, kDirUser, kDirGroup, user.id, group.id);
    }
    // chmod is advised only when it would change something and the right owner needs it; otherwise
    // chown is enough.
    if (mode_too && (st.st_mode & 07777) != kDirMode) {
        advise(c, "'chown %s:%s %s' and 'chmod %04o %s', or reboot: init's mkdir sets both again",
               kDirUser, kDirGroup, NV_STORE_DIR, kDirMode, NV_STORE_DIR);
    } else {
        advise(c, "'chown %s:%s %s', or reboot: init's mkdir sets the owner again", kDirUser,
               kDirGroup, NV_STORE_DIR);
    }
    return true;
}

bool directory_mode(const Judging& j, Check* c) {
    const Facts& f = j.f;
    if (!f.dir.usable) {
        return false;
    }
    // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a difference in one of them
    // counts as a different mode too.
    mode_t mode = f.dir.st.st_mode & 07777;
    if (mode == kDirMode) {
        found(c, Result::kOk, "mode %04o", mode);
        return true;
    }
    // The failure needs three things: no earlier check explains the refusal, the present mode
    // takes part in it, and the right mode would let the caller in under the present owner. So
    // directory_owner has to run first, or a refusal both could explain would be reported twice.
    if (explained_by(j.before, kDenied) == nullptr && dir_denied_by_mode(j) &&
        mode_grants(j.who, f.dir.st.st_uid, f.dir.st.st_gid, kDirMode, dir_want(f))) {
        fail(c, "mode-refuses", EACCES,
             "mode %04o, not %04o as pelk.rc makes it: the caller may not %s it", mode, kDirMode,
             dir_need(f));
    } else {
        warn(c, "mode-differs", "mode %04o, not %04o as pelk.rc makes it", mode, kDirMode);
    }
    advise(c, "'chmod %04o %s', or reboot: init's mkdir sets the mode again", kDirMode,
           NV_STORE_DIR);
    return true;
}

bool directory_attributes(const Judging& j, Check* c) {
    const DirectoryFacts& d = j.f.dir;
    // A file system without inode flags gives no finding at all, while a failed read of the flags
    // is reported just below.
    if (!d.usable || flags_unsupported(d.flags_error)) {
        return false;
    }
    if (d.flags_error != 0) {
        not_checked(c, "its inode flags can't be read: %s", strerror(d.flags_error));
        return true;
    }
    if ((d.flags & kImmutableFlag) == 0) {
        found(c, Result::kOk, "not immutable");
        return true;
    }
    // The flag on a directory stops names from being added or removed, not the data of a file in
    // it from being written. So it is fatal only while the store has still to be created.
    if (store_missing(j.f)) {
        fail(c, "immutable", EPERM, "immutable: no file can be made in it");
    } else {
        warn(c, "immutable-over-store",
             "immutable: the store file in it can be rewritten, but never made again once "
             "removed");
    }
    advise(c, "'chattr -i %s' as root", NV_STORE_DIR);
    return true;
}

bool directory_label(const Judging& j, Check* c) {
    // The label is looked at only for a usable directory; otherwise the result is false and c is
    // left alone.
    return j.f.dir.usable && check_label(j.f, j.f.dir.label, c);
}

}  // namespace pelkctl
