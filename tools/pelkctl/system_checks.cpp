/*
 * Judges what a write to the store depends on outside the store file, and adds each finding to a
 * Diagnosis with advice where something can be done. Later checks lean on what earlier ones left
 * in Facts: check_account supplies the ids that the directory and caller checks compare with, and
 * check_directory says whether the directory can be used before check_caller tries its access. So
 * the accounts come first, then the directory, then the caller. check_size_limit takes its table
 * size from its caller and needs no Facts. Failed system calls become findings too, and a check
 * ends early when nothing is left to examine.
 */
#include "system_checks.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "store_path.h"

namespace pelkctl {
namespace {

// The library looks the accounts up with a buffer of this size in the call's frame; an entry
// larger than that fails every write.
constexpr size_t kLibraryLookupBuffer = 4096;
// Room to find an entry that is too large for the library, and say so.
constexpr size_t kLargeLookupBuffer = 64 * 1024;

// The mount whose mount point is dir, last of all: one mounted later covers the earlier.
bool find_mount(const char* dir, char* fs_type, char* source, size_t size) {
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) {
        return false;
    }
    bool found = false;
    char line[1024];
    while (fgets(line, sizeof(line), mounts) != nullptr) {
        // id parent major:minor root mount-point options [optional...] - type source options
        char point[512];
        // Skips four fields and takes the fifth, the mount point. The match must be exact: a mount
        // on /mnt/vendor says nothing of whether /mnt/vendor/persist is one.
        if (sscanf(line, "%*s %*s %*s %*s %511s", point) != 1 || strcmp(point, dir) != 0) {
            continue;
        }
        // The optional fields vary in number from line to line, so the type and source can't be
        // found by counting; the lone dash ends the optional fields.
        const char* rest = strstr(line, " - ");
        // Each field cut to what the report shows of it.
        char type[64];
        char src[64];
        // There is no break after a match: the lines come in mount order, and a later match must
        // overwrite what an earlier one left in fs_type and source.
        if (rest != nullptr && sscanf(rest, " - %63s %63s", type, src) == 2) {
            snprintf(fs_type, size, "%.63s", type);
            snprintf(source, size, "%.63s", src);
            found = true;
        }
    }
    fclose(mounts);
    return found;
}

bool capable_of_chown() {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return false;
    }
    unsigned long long caps = 0;
    bool found = false;
    char line[256];
    while (!found && fgets(line, sizeof(line), status) != nullptr) {
        // sscanf returns 1 just for the line that begins with CapEff, the effective set, which is
        // what the kernel tests when chown is called. A status without that line leaves found
        // false, and the answer is no.
        found = sscanf(line, "CapEff: %llx", &caps) == 1;
    }
    fclose(status);
    return found && (caps & 1) != 0;  // CAP_CHOWN is capability 0
}

// kMissing means the lookup worked and found no entry; kTooLarge that the entry was found, but not
// with the library's buffer; kError that the lookup itself failed, and then alone does err count.
enum class Lookup { kFound, kMissing, kTooLarge, kError };

// Looks the account up as the library does, and, when its entry doesn't fit there, again in a
// buffer large enough to tell a large entry from a missing one.
Lookup look_up(bool group, unsigned* id, int* err) {
    // Static to keep 64 KiB off the stack. It is shared by all calls, so two threads must not look
    // up at once.
    static char large[kLargeLookupBuffer];
    char small[kLibraryLookupBuffer];
    // An entry of 5000 bytes gives ERANGE in pass 0, is found in pass 1 and comes back as
    // kTooLarge. One of 200 bytes is found in pass 0 and the large buffer is never touched.
    for (int pass = 0; pass < 2; ++pass) {
        char* buf = pass == 0 ? small : large;
        size_t size = pass == 0 ? sizeof(small) : sizeof(large);
        int rc;
        bool found;
        if (group) {
            struct group gr;
            struct group* result = nullptr;
            rc = getgrnam_r(kOwnerName, &gr, buf, size, &result);
            found = result != nullptr;
            *id = found ? result->gr_gid : 0;
        } else {
            struct passwd pw;
            struct passwd* result = nullptr;
            rc = getpwnam_r(kOwnerName, &pw, buf, size, &result);
            found = result != nullptr;
            *id = found ? result->pw_uid : 0;
        }
        // rc is 0 for a missing account as well, with a null result, so missing is told apart
        // before the pass is looked at.
        if (rc == 0) {
            return !found ? Lookup::kMissing : pass == 0 ? Lookup::kFound : Lookup::kTooLarge;
        }
        *err = rc;
        // Only a buffer too small is worth a second try; another error would not be cured by more
        // room.
        if (rc != ERANGE) {
            return Lookup::kError;
        }
    }
    // Reached when even the large buffer gave ERANGE, which is then what err holds.
    return Lookup::kError;
}

}  // namespace

void check_partition(Diagnosis* d, Facts* facts) {
    snprintf(facts->persist, sizeof(facts->persist), "%s", NV_STORE_DIR);
    // The partition is taken to be the parent of the store's directory:
    // /mnt/vendor/persist/bluetooth gives /mnt/vendor/persist. A directory directly below the root
    // is left whole, as cutting at its only slash would leave an empty path.
    char* slash = strrchr(facts->persist, '/');
    if (slash != nullptr && slash != facts->persist) {
        *slash = '\0';
    }
    char type[64];
    // Must be as large as type: find_mount takes one size for both buffers.
    char source[64];
    if (!find_mount(facts->persist, type, source, sizeof(type))) {
        Check* c =
            add(d, "partition", "mounted", Result::kFail,
                "%s is not a mount point: the persist partition is not mounted", facts->persist);
        advise(c,
               "mount it (its fstab entry), and before post-fs-data, when pelk.rc makes the "
               "directory on it; 'mount | grep persist'");
    } else {
        add(d, "partition", "mounted", Result::kOk, "%s is mounted (%s, from %s)", facts->persist,
            type, source);
    }

    struct statvfs fs;
    // Goes on even when nothing is mounted there: statvfs then describes the file system that
    // holds the bare directory, which is where a write would land.
    if (statvfs(facts->persist, &fs) != 0) {
        fail(d, "partition", "read-write", errno, "its state can't be read");
        return;
    }
    if ((fs.f_flag & ST_RDONLY) != 0) {
        Check* c = fail(d, "partition", "read-write", EROFS, "mounted read-only");
        advise(c,
               "the partition is read-only: remount it read-write, and check its fstab "
               "options and the boot log (a failed fsck leaves it read-only)");
    } else {
        add(d, "partition", "read-write", Result::kOk, "mounted read-write");
    }
    // Root may use the blocks kept back for it; anyone else only those available to all.
    unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    // The block counts are in units of f_frsize, not f_bsize: 10 free blocks with an f_frsize of
    // 4096 are 40960 bytes.
    unsigned long long free_bytes = blocks * fs.f_frsize;
    struct stat st;
    // lstat, so that a link at the path doesn't count as the store file. An empty file doesn't
    // count either, as it has no block to write into again.
    bool has_bytes = lstat(kStorePath, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (free_bytes > 0) {
        add(d, "partition", "free-space", Result::kOk, "%llu bytes free", free_bytes);
    } else if (has_bytes) {
        // A rewrite of the file in place needs no new block unless it grows past its last one.
        add(d, "partition", "free-space", Result::kWarn,
            "full: no block free, but the store file's blocks are there for a rewrite");
    } else {
        Check* c = fail(d, "partition", "free-space", ENOSPC, "full: no block free");
        advise(c, "the partition is full: free space on it ('df %s')", facts->persist);
    }
}

void check_directory(Diagnosis* d, Facts* facts) {
    struct stat st;
    if (lstat(NV_STORE_DIR, &st) != 0) {
        // Kept at once, before another call can change errno.
        int err = errno;
        if (err == ENOENT) {
            Check* c = fail(d, "directory", "present", ENOENT, NV_STORE_DIR " is missing");
            advise(c,
                   "the directory is missing: it is made at boot by pelk.rc (installed with "
                   "libpelk), once persist is mounted");
        } else {
            Check* c = fail(d, "directory", "present", err, "");
            snprintf(c->text, sizeof(c->text), NV_STORE_DIR " can't be looked up: %s",
                     strerror(err));
            advise(c,
                   "the caller may not search the partition: check the policy's rules for "
                   "the persist partition");
        }
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        // stat follows the link where lstat described the link itself; a dangling link, or one to
        // a file, leaves dir_usable false.
        facts->dir_usable = stat(NV_STORE_DIR, &target) == 0 && S_ISDIR(target.st_mode);
        Check* c = add(d, "directory", "present", facts->dir_usable ? Result::kWarn : Result::kFail,
                       "%s is a symbolic link, not a directory%s", NV_STORE_DIR,
                       facts->dir_usable ? ": the store is kept wherever it points"
                                         : ", and leads to no directory");
        c->error = facts->dir_usable ? 0 : ENOENT;
        advise(c, "remove the link; pelk.rc makes the directory at boot");
        if (!facts->dir_usable) {
            return;
        }
        // From here on the owner and mode are those of the directory the store is really kept in;
        // a link's own mode says nothing about access.
        st = target;
    } else if (!S_ISDIR(st.st_mode)) {
        Check* c = fail(d, "directory", "present", ENOTDIR, NV_STORE_DIR " is not a directory");
        advise(c, "remove what is there; pelk.rc makes the directory at boot");
        return;
    } else {
        facts->dir_usable = true;
        add(d, "directory", "present", Result::kOk, "%s is a directory", NV_STORE_DIR);
    }

    // Without both accounts there is no pair of ids to hold the owner against, so it is noted
    // rather than judged.
    bool owner_known = facts->user_found && facts->group_found;
    if (!owner_known) {
        add(d, "directory", "owner", Result::kNote,
            "owned by %u:%u; no %s user or group to compare with", st.st_uid, st.st_gid, kDirUser);
    } else if (st.st_uid != facts->user_id || st.st_gid != facts->group_id) {
        Check* c = add(d, "directory", "owner", Result::kWarn,
                       "owned by %u:%u, not %s:%s (%u:%u) as pelk.rc makes it", st.st_uid,
                       st.st_gid, kDirUser, kDirGroup, facts->user_id, facts->group_id);
        advise(c, "'chown %s:%s %s', or reboot: init's mkdir sets the owner again", kDirUser,
               kDirGroup, NV_STORE_DIR);
    } else {
        add(d, "directory", "owner", Result::kOk, "owned by %s:%s", kDirUser, kDirGroup);
    }
    // The set-id and sticky bits are kept in the comparison: 02770 is not 0770 and gets the
    // warning.
    mode_t mode = st.st_mode & 07777;
    if (mode != kDirMode) {
        Check* c = add(d, "directory", "mode", Result::kWarn,
                       "mode %04o, not %04o as pelk.rc makes it", mode, kDirMode);
        advise(c, "'chmod %04o %s', or reboot: init's mkdir sets the mode again", kDirMode,
               NV_STORE_DIR);
    } else {
        add(d, "directory", "mode", Result::kOk, "mode %04o", mode);
    }
    check_label(d, *facts, "directory", NV_STORE_DIR, true);
}

void check_caller(Diagnosis* d, const Facts& facts) {
    gid_t groups[64];
    int count = getgroups(64, groups);
    char list[160] = "";
    size_t used = 0;
    // getgroups need not list the effective group, so that one is compared by itself first. The
    // result is used further down only when the group was found.
    bool in_group = getegid() == facts.group_id;
    for (int i = 0; i < count && used < sizeof(list); ++i) {
        int n = snprintf(list + used, sizeof(list) - used, "%s%u", i == 0 ? "" : ",",
                         static_cast<unsigned>(groups[i]));
        used += n > 0 ? static_cast<size_t>(n) : 0;
        in_group = in_group || groups[i] == facts.group_id;
    }
    bool is_owner = facts.user_found && geteuid() == facts.user_id;
    add(d, "caller", "ids", Result::kNote, "user %u%s, group %u, groups %s",
        static_cast<unsigned>(geteuid()), is_owner ? " (bluetooth)" : "",
        static_cast<unsigned>(getegid()), count > 0 ? list : "none");

    // With no usable directory, an access test would just repeat that failure under another name.
    if (facts.dir_usable) {
        // Making a file in a directory takes both rights: write to add the name, search to reach
        // it.
        int err = access_error(NV_STORE_DIR, W_OK | X_OK);
        if (err == 0) {
            add(d, "caller", "access", Result::kOk, "may search and write the directory");
        } else {
            Check* c = fail(d, "caller", "access", err, "");
            snprintf(c->text, sizeof(c->text), "may not search and write the directory: %s",
                     strerror(err));
            advise(c,
                   "the directory is %04o %s %s: run the caller as %s, or see the directory's "
                   "owner, mode and label above",
                   kDirMode, kDirUser, kDirGroup, kDirUser);
        }
    }

    if (facts.user_found && facts.group_found) {
        // Without the capability an owner can't give a file to another user, and can change its
        // group only to one it belongs to. So being the user alone is not enough.
        if (is_owner && in_group) {
            add(d, "caller", "chown", Result::kOk,
                "runs as %s, so giving the file to %s:%s needs no CAP_CHOWN", kOwnerName,
                kOwnerName, kOwnerName);
        } else if (capable_of_chown()) {
            add(d, "caller", "chown", Result::kOk,
                "not %s, but holds CAP_CHOWN to give the file to %s:%s", kOwnerName, kOwnerName,
                kOwnerName);
        } else {
            Check* c = fail(d, "caller", "chown", EPERM, "");
            snprintf(c->text, sizeof(c->text),
                     "not %s (and in its group), and without CAP_CHOWN: the file can't be given "
                     "to %s:%s",
                     kOwnerName, kOwnerName, kOwnerName);
            c->denied = false;
            advise(c, "run the caller as %s, in group %s (a HAL's rc file: user and group)",
                   kOwnerName, kOwnerName);
        }
    }

    char context[kLabelMax];
    if (read_small("/proc/self/attr/current", context, sizeof(context)) && context[0] != '\0') {
        // strcspn gives the place of the newline, or of the terminator when there is none, so the
        // store is harmless either way.
        context[strcspn(context, "\n")] = '\0';
        add(d, "caller", "context", Result::kNote, "SELinux context %.100s%s", context,
            facts.enforcing ? "" : " (not enforced here)");
    } else {
        add(d, "caller", "context", Result::kNote, "no SELinux context: SELinux is not in use");
    }
}

// needed is the size in bytes of the largest table a write could make, so the verdict holds for a
// write of any item, not just the next one.
void check_size_limit(Diagnosis* d, size_t needed) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        fail(d, "caller", "file-size-limit", errno, "its file-size limit can't be read");
        return;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        // A limit equal to needed is enough: for 17 bytes, a limit of 17 passes and 15 fails.
        add(d, "caller", "file-size-limit", Result::kOk, "no file-size limit");
    } else if (limit.rlim_cur < needed) {
        Check* c = fail(d, "caller", "file-size-limit", EFBIG, "");
        snprintf(c->text, sizeof(c->text),
                 "file-size limit of %llu bytes, below the %zu bytes a full table takes",
                 static_cast<unsigned long long>(limit.rlim_cur), needed);
        advise(c, "the caller's file-size limit is too low: raise it (RLIMIT_FSIZE, 'ulimit -f')");
    } else {
        add(d, "caller", "file-size-limit", Result::kOk, "file-size limit of %llu bytes",
            static_cast<unsigned long long>(limit.rlim_cur));
    }
}

// Fills in Facts only when an entry was seen; otherwise the id there is left as it was.
void check_account(Diagnosis* d, bool group, Facts* facts) {
    const char* what = group ? "group" : "user";
    unsigned id = 0;
    int err = 0;
    Lookup found = look_up(group, &id, &err);
    if (found == Lookup::kFound || found == Lookup::kTooLarge) {
        if (group) {
            // An entry too large for the library has a known id, but counts as not found, since
            // the library's own lookup would fail on it.
            facts->group_found = found == Lookup::kFound;
            facts->group_id = id;
        } else {
            facts->user_found = found == Lookup::kFound;
            facts->user_id = id;
        }
    }
    const char* name = group ? "group" : "user";
    Check* c;
    switch (found) {
        case Lookup::kFound:
            add(d, "accounts", name, Result::kOk,
                "%s %s is %u, its entry within the library's %zu-byte lookup buffer", what,
                kOwnerName, id, kLibraryLookupBuffer);
            return;
        case Lookup::kMissing:
            // No errno goes with this failure: the lookup itself succeeded and simply found
            // nothing.
            c = fail(d, "accounts", name, 0, "");
            snprintf(c->text, sizeof(c->text), "no %s %s in the account database", what,
                     kOwnerName);
            advise(c, "add the %s %s (on Android it is built in; elsewhere the system lacks it)",
                   what, kOwnerName);
            return;
        case Lookup::kTooLarge:
            c = fail(d, "accounts", name, 0, "");
            snprintf(c->text, sizeof(c->text),
                     "the %s %s (%u) has an entry larger than the library's %zu-byte lookup "
                     "buffer",
                     what, kOwnerName, id, kLibraryLookupBuffer);
            advise(c,
                   "shorten its entry (a group of many members): the library's lookup never "
                   "takes more");
            return;
        case Lookup::kError:
            break;
    }
    c = fail(d, "accounts", name, err, "");
    snprintf(c->text, sizeof(c->text), "the %s %s can't be looked up: %s", what, kOwnerName,
             strerror(err));
}

}  // namespace pelkctl
