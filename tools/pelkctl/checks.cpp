#include "checks.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pelk.h"
#include "store_records.h"

namespace pelkctl {
namespace {

constexpr char kStorePath[] = NV_STORE_DIR "/" NV_STORE_FILE;
// The owner the library gives the file on every write: its own, built in, as pelk.rc's are.
constexpr char kOwnerName[] = "bluetooth";
// The library looks the accounts up with a buffer of this size in the call's frame; an entry
// larger than that fails every write.
constexpr size_t kLibraryLookupBuffer = 4096;
// Room to find an entry that is too large for the library, and say so.
constexpr size_t kLargeLookupBuffer = 64 * 1024;
// Every byte the reader can reach: its headers and the largest value each can announce.
constexpr size_t kReadBound = kReaderHeaders * (3 + 255);
constexpr size_t kLabelMax = 256;

// What the device kit makes, read from pelk.rc and sepolicy/file_contexts by the build.
constexpr mode_t kDirMode = PELKCTL_DIR_MODE;
constexpr char kDirUser[] = PELKCTL_DIR_USER;
constexpr char kDirGroup[] = PELKCTL_DIR_GROUP;
constexpr char kDirLabel[] = PELKCTL_DIR_LABEL;

// What one check learns and a later one needs.
struct Facts {
    char persist[NV_PATH_MAX] = {};
    bool enforcing = false;
    bool user_found = false;
    bool group_found = false;
    uid_t user_id = 0;
    gid_t group_id = 0;
    bool dir_usable = false;  // a directory (or a link to one) is at NV_STORE_DIR
};

__attribute__((format(printf, 5, 6))) Check* add(Diagnosis* d, const char* area, const char* name,
                                                 Result result, const char* fmt, ...) {
    if (d->count == kMaxChecks) {
        return &d->checks[kMaxChecks - 1];
    }
    Check* check = &d->checks[d->count++];
    memset(check, 0, sizeof(*check));
    check->area = area;
    check->name = name;
    check->result = result;
    va_list args;
    va_start(args, fmt);
    vsnprintf(check->text, sizeof(check->text), fmt, args);
    va_end(args);
    return check;
}

__attribute__((format(printf, 2, 3))) void advise(Check* check, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(check->advice, sizeof(check->advice), fmt, args);
    va_end(args);
}

// A failure whose cause is the system error err (0: none of its own).
Check* fail(Diagnosis* d, const char* area, const char* name, int err, const char* text) {
    Check* check = add(d, area, name, Result::kFail, "%s", text);
    check->error = err;
    check->denied = err == EACCES || err == EPERM;
    return check;
}

// Reads a small text file whole into buf, terminated; false when it can't be read.
bool read_small(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    ssize_t got = read(fd, buf, size - 1);
    int err = errno;
    close(fd);
    errno = err;
    if (got < 0) {
        return false;
    }
    buf[got] = '\0';
    return true;
}

// Access as the kernel decides it for the caller's effective ids. bionic refuses AT_EACCESS (its
// processes never run with ids of two kinds), and the real ids are then the effective ones.
int access_error(const char* path, int mode) {
    if (faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0) {
        return 0;
    }
    if (errno == EINVAL && faccessat(AT_FDCWD, path, mode, 0) == 0) {
        return 0;
    }
    return errno;
}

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
        if (sscanf(line, "%*s %*s %*s %*s %511s", point) != 1 || strcmp(point, dir) != 0) {
            continue;
        }
        const char* rest = strstr(line, " - ");
        // Each field cut to what the report shows of it.
        char type[64];
        char src[64];
        if (rest != nullptr && sscanf(rest, " - %63s %63s", type, src) == 2) {
            snprintf(fs_type, size, "%.63s", type);
            snprintf(source, size, "%.63s", src);
            found = true;
        }
    }
    fclose(mounts);
    return found;
}

void check_partition(Diagnosis* d, Facts* facts) {
    snprintf(facts->persist, sizeof(facts->persist), "%s", NV_STORE_DIR);
    char* slash = strrchr(facts->persist, '/');
    if (slash != nullptr && slash != facts->persist) {
        *slash = '\0';
    }
    char type[64];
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
    unsigned long long free_bytes = blocks * fs.f_frsize;
    struct stat st;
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

// follow: the label of what a link at path leads to, as for the directory, which the library
// reaches through a link; the store file's own is never followed.
void check_label(Diagnosis* d, const Facts& facts, const char* area, const char* path,
                 bool follow) {
    char label[kLabelMax];
    ssize_t got = follow ? getxattr(path, "security.selinux", label, sizeof(label) - 1)
                         : lgetxattr(path, "security.selinux", label, sizeof(label) - 1);
    if (got < 0) {
        if (errno == ENODATA || errno == ENOTSUP) {
            add(d, area, "label", facts.enforcing ? Result::kWarn : Result::kNote,
                "no SELinux label (no security.selinux attribute)%s",
                facts.enforcing ? "" : ": SELinux is not enforced here");
        } else {
            add(d, area, "label", Result::kWarn, "its label can't be read: %s", strerror(errno));
        }
        return;
    }
    label[got] = '\0';
    if (got > 0 && label[got - 1] == '\n') {
        label[got - 1] = '\0';
    }
    if (strcmp(label, kDirLabel) == 0) {
        add(d, area, "label", Result::kOk, "labelled %s", label);
        return;
    }
    Check* c;
    if (facts.enforcing) {
        c = fail(d, area, "label", EACCES, "");
        snprintf(c->text, sizeof(c->text),
                 "labelled %.64s, not %s as the policy's "
                 "file_contexts says",
                 label, kDirLabel);
    } else {
        c = add(d, area, "label", Result::kWarn,
                "labelled %.64s, not %s as the policy's file_contexts says (SELinux is not "
                "enforced here, so nothing is denied now)",
                label, kDirLabel);
    }
    advise(c, "relabel it: 'restorecon -R %s', or restorecon_recursive below pelk.rc's mkdir",
           NV_STORE_DIR);
}

void check_directory(Diagnosis* d, Facts* facts) {
    struct stat st;
    if (lstat(NV_STORE_DIR, &st) != 0) {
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
        st = target;
    } else if (!S_ISDIR(st.st_mode)) {
        Check* c = fail(d, "directory", "present", ENOTDIR, NV_STORE_DIR " is not a directory");
        advise(c, "remove what is there; pelk.rc makes the directory at boot");
        return;
    } else {
        facts->dir_usable = true;
        add(d, "directory", "present", Result::kOk, "%s is a directory", NV_STORE_DIR);
    }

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

bool capable_of_chown() {
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return false;
    }
    unsigned long long caps = 0;
    bool found = false;
    char line[256];
    while (!found && fgets(line, sizeof(line), status) != nullptr) {
        found = sscanf(line, "CapEff: %llx", &caps) == 1;
    }
    fclose(status);
    return found && (caps & 1) != 0;  // CAP_CHOWN is capability 0
}

void check_caller(Diagnosis* d, const Facts& facts) {
    gid_t groups[64];
    int count = getgroups(64, groups);
    char list[160] = "";
    size_t used = 0;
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

    if (facts.dir_usable) {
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
        context[strcspn(context, "\n")] = '\0';
        add(d, "caller", "context", Result::kNote, "SELinux context %.100s%s", context,
            facts.enforcing ? "" : " (not enforced here)");
    } else {
        add(d, "caller", "context", Result::kNote, "no SELinux context: SELinux is not in use");
    }
}

void check_size_limit(Diagnosis* d, size_t needed) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        fail(d, "caller", "file-size-limit", errno, "its file-size limit can't be read");
        return;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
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

enum class Lookup { kFound, kMissing, kTooLarge, kError };

// Looks the account up as the library does, and, when its entry doesn't fit there, again in a
// buffer large enough to tell a large entry from a missing one.
Lookup look_up(bool group, unsigned* id, int* err) {
    static char large[kLargeLookupBuffer];
    char small[kLibraryLookupBuffer];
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
        if (rc == 0) {
            return !found ? Lookup::kMissing : pass == 0 ? Lookup::kFound : Lookup::kTooLarge;
        }
        *err = rc;
        if (rc != ERANGE) {
            return Lookup::kError;
        }
    }
    return Lookup::kError;
}

void check_account(Diagnosis* d, bool group, Facts* facts) {
    const char* what = group ? "group" : "user";
    unsigned id = 0;
    int err = 0;
    Lookup found = look_up(group, &id, &err);
    if (found == Lookup::kFound || found == Lookup::kTooLarge) {
        if (group) {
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

// The table the item command could write at most: the records kept, and the items 1 to 3 not
// among them, as their rows in nvItems make them, while there is room.
size_t largest_table(const StoreRecords& records) {
    size_t total = records.kept_bytes;
    int count = records.kept;
    for (int item = 1; item <= NV_MAX_STORED && count < NV_MAX_STORED; ++item) {
        if (!records.has_item[item]) {
            int length = nvItems[item - 1].length;
            total += 3 + static_cast<size_t>(length > 0 ? length : 0);
            ++count;
        }
    }
    return total;
}

// Item numbers joined by ", ".
struct ItemList {
    char text[32] = "";
    size_t used = 0;
    int count = 0;

    void add(int item) {
        int n = snprintf(text + used, sizeof(text) - used, "%s%d", used == 0 ? "" : ", ", item);
        used += n > 0 ? static_cast<size_t>(n) : 0;
        ++count;
    }
};

void check_records(Diagnosis* d, const StoreRecords& r, int32_t item) {
    ItemList stored;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        if (r.has_item[i]) {
            stored.add(i);
        }
    }
    add(d, "store", "records", Result::kOk, "%d record%s the reader returns; stored: %s%s", r.kept,
        r.kept == 1 ? "" : "s",
        stored.count == 0   ? "none of items 1 to 3"
        : stored.count == 1 ? "item "
                            : "items ",
        stored.text);
    if (r.overlong > 0) {
        Check* c = add(d, "store", "damaged", Result::kWarn,
                       "%d damaged record%s skipped: a length above the %d bytes of value room",
                       r.overlong, r.overlong == 1 ? "" : "s", NV_VALUE_MAX);
        advise(c,
               "the library never writes one: the file was damaged or written by another "
               "hand; the next write leaves them out");
    }
    if (r.item_zero > 0) {
        add(d, "store", "item-zero", Result::kNote,
            "%d record%s of item 0 skipped: zeros a power cut left where the file grew, which "
            "the next write cuts off",
            r.item_zero, r.item_zero == 1 ? "" : "s");
    }
    if (r.stopped_at_fifth || r.stopped_at_bound) {
        add(d, "store", "past-bound", Result::kWarn,
            "%zu bytes past the reader's bound, never read: it stops %s", r.unread,
            r.stopped_at_fifth ? "at a fifth record" : "after its headers");
    }
    if (r.value_cut) {
        add(d, "store", "value-cut", Result::kWarn,
            "the last record's value is cut short by the end of the file");
    }
    if (r.tail > 0) {
        add(d, "store", "stale-tail", Result::kNote,
            "a stale tail of %zu byte%s after the last record, which the next write cuts off",
            r.tail, r.tail == 1 ? "" : "s");
    }

    ItemList refused;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        if ((item == 0 || item == i) && !item_command_rewrites(r, i)) {
            refused.add(i);
        }
    }
    if (refused.count == 0) {
        add(d, "store", "rewrite", Result::kOk, "the item command can rewrite it");
        return;
    }
    Check* c = fail(d, "store", "rewrite", 0, "");
    if (r.stopped_at_bound || r.stopped_at_fifth) {
        char where[40];
        if (r.stopped_at_bound) {
            snprintf(where, sizeof(where), "its bound of %d headers", kReaderHeaders);
        } else {
            snprintf(where, sizeof(where), "a fifth record");
        }
        snprintf(c->text, sizeof(c->text),
                 "the item command can't rewrite it: the reader stops at %s with %zu bytes left "
                 "behind, which a write would drop",
                 where, r.unread);
    } else {
        snprintf(c->text, sizeof(c->text),
                 "the item command can't rewrite it for item %s: it holds %d records and writes "
                 "at most %d",
                 refused.text, r.kept, NV_MAX_STORED);
    }
    if (r.stopped_at_bound || r.stopped_at_fifth) {
        // pelk_read stops where the item command does, so show can't list what lies behind.
        advise(c,
               "the file was damaged or written by another hand: copy it aside and read what "
               "lies past the bound from its bytes (a fixed address among them) before "
               "removing it");
        return;
    }
    advise(c,
           "the file holds records the library never writes: keep what 'pelkctl show' lists, "
           "remove the file and write the items again");
}

const char* address_kind(const StoreRecords& records) {
    if (!records.has_item[NV_ITEM_BD_ADDR]) {
        return "none stored";
    }
    return records.address_locked ? "fixed: locked for good" : "random: replaceable";
}

// Returns the records seen, through records, when the file could be read.
void check_store_file(Diagnosis* d, const Facts& facts, int32_t item, StoreRecords* records,
                      bool* have_records) {
    *have_records = false;
    if (!facts.dir_usable) {
        add(d, "store", "file", Result::kNote, "not looked for: no directory");
        return;
    }
    struct stat st;
    if (lstat(kStorePath, &st) != 0) {
        if (errno == ENOENT) {
            add(d, "store", "file", Result::kOk, "none yet: the first write creates it");
            *have_records = true;
            *records = StoreRecords();
        } else {
            Check* c = fail(d, "store", "file", errno, "");
            snprintf(c->text, sizeof(c->text), "%s can't be looked up: %s", kStorePath,
                     strerror(c->error));
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        int err = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : 0;
        Check* c = fail(d, "store", "file", err, "");
        snprintf(c->text, sizeof(c->text),
                 "%s is at the path, not a regular file: the library "
                 "refuses it",
                 file_kind(st.st_mode));
        advise(c, "%s is at the store's path: remove it; the next write creates the file",
               file_kind(st.st_mode));
        return;
    }
    if (st.st_nlink != 1) {
        Check* c = fail(d, "store", "file", 0, "");
        snprintf(c->text, sizeof(c->text),
                 "a regular file with %lu names: the library refuses a second name",
                 static_cast<unsigned long>(st.st_nlink));
        advise(c,
               "the store file has a second name: remove the other one, or this one (the "
               "next write creates the file)");
        return;
    }
    add(d, "store", "file", Result::kOk, "a regular file with one name, %lld bytes",
        static_cast<long long>(st.st_size));

    if (facts.user_found && facts.group_found &&
        (st.st_uid != facts.user_id || st.st_gid != facts.group_id)) {
        add(d, "store", "owner", Result::kWarn,
            "owned by %u:%u, not %s:%s: every write gives it to %s again", st.st_uid, st.st_gid,
            kOwnerName, kOwnerName, kOwnerName);
    } else {
        add(d, "store", "owner", Result::kOk, "owned by %u:%u", st.st_uid, st.st_gid);
    }
    mode_t mode = st.st_mode & 07777;
    add(d, "store", "mode", mode == 0600 ? Result::kOk : Result::kNote,
        mode == 0600 ? "mode %04o"
                     : "mode %04o: the library creates it 0600 and keeps an "
                       "existing file's mode",
        mode);
    int err = access_error(kStorePath, R_OK | W_OK);
    if (err != 0) {
        Check* c = fail(d, "store", "access", err, "");
        snprintf(c->text, sizeof(c->text), "the caller may not read and write it: %s",
                 strerror(err));
        advise(c, "the file belongs to %s:%s, mode 0600: run the caller as %s", kOwnerName,
               kOwnerName, kOwnerName);
    }
    check_label(d, facts, "store", kStorePath, false);

    int fd = open(kStorePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    static_assert(kReadBound <= 4096, "the read covers what the reader reaches");
    uint8_t bytes[4096];
    ssize_t got = fd < 0 ? -1 : read(fd, bytes, sizeof(bytes));
    err = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (got < 0) {
        Check* c = fail(d, "store", "read", err, "");
        snprintf(c->text, sizeof(c->text), "it can't be read: %s", strerror(err));
        return;
    }
    walk_records(bytes, static_cast<size_t>(got), static_cast<size_t>(st.st_size), records);
    *have_records = true;
    check_records(d, *records, item);
}

}  // namespace

void diagnose(int32_t item, Diagnosis* diagnosis) {
    diagnosis->count = 0;
    Facts facts;
    char enforce[8];
    facts.enforcing =
        read_small("/sys/fs/selinux/enforce", enforce, sizeof(enforce)) && enforce[0] == '1';
    // The accounts are looked up first, quietly, for the owner checks that come before them.
    Diagnosis accounts;
    check_account(&accounts, false, &facts);
    check_account(&accounts, true, &facts);

    check_partition(diagnosis, &facts);
    check_directory(diagnosis, &facts);
    check_caller(diagnosis, facts);
    StoreRecords records;
    bool have_records = false;
    Diagnosis store;
    check_store_file(&store, facts, item, &records, &have_records);
    check_size_limit(diagnosis,
                     have_records ? largest_table(records) : largest_table(StoreRecords()));
    for (int i = 0; i < accounts.count && diagnosis->count < kMaxChecks; ++i) {
        diagnosis->checks[diagnosis->count++] = accounts.checks[i];
    }
    for (int i = 0; i < store.count && diagnosis->count < kMaxChecks; ++i) {
        diagnosis->checks[diagnosis->count++] = store.checks[i];
    }
    if (have_records) {
        add(diagnosis, "address", "kind", Result::kNote, "%s", address_kind(records));
    } else {
        add(diagnosis, "address", "kind", Result::kNote, "unknown: the store file can't be read");
    }
}

const Check* first_failure(const Diagnosis& diagnosis) {
    for (int i = 0; i < diagnosis.count; ++i) {
        if (diagnosis.checks[i].result == Result::kFail) {
            return &diagnosis.checks[i];
        }
    }
    return nullptr;
}

}  // namespace pelkctl
