#include "facts.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "store_format.h"
#include "store_path.h"
#include "store_policy.h"
#include "text_cut.h"

namespace pelkctl {
namespace {

static_assert(kImmutableFlag == FS_IMMUTABLE_FL && kAppendOnlyFlag == FS_APPEND_FL,
              "the kernel's inode flags");

constexpr unsigned long kExt4Magic = 0xEF53;

// Room to find an entry that doesn't fit the library's buffer, and say why.
constexpr size_t kLargeLookupBuffer = size_t{64} * 1024;
char large_buffer[kLargeLookupBuffer];
// Every supplementary group the kernel allows a process: a list cut short could miss bluetooth's.
gid_t all_groups[65536];

// Reads a small text file whole into buf, terminated; the error when it can't be read, else 0.
int read_small(const char* path, char* buf, size_t size) {
    buf[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errno;
    }
    ssize_t got = read(fd, buf, size - 1);
    int err = errno;
    close(fd);
    if (got < 0) {
        return err;
    }
    buf[got] = '\0';
    return 0;
}

}  // namespace

void unescape_mount_field(const char* field, char* out, size_t size) {
    size_t used = 0;
    for (const char* p = field; *p != '\0' && used + 1 < size; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out[used++] = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out[used++] = *p;
        }
    }
    out[used] = '\0';
}

namespace {

// The mount whose mount point is the persist directory (or where a link there leads), last of
// all: one mounted later covers the earlier. A mount of the store's directory itself is noted
// too: a read-only bind mount there makes the directory read-only over a writable partition.
void read_mounts(PartitionFacts* p) {
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) {
        p->mounts_error = errno;
        return;
    }
    const char* persist = p->resolved[0] != '\0' ? p->resolved : p->persist;
    char line[2048];
    while (fgets(line, sizeof(line), mounts) != nullptr) {
        // id parent major:minor root mount-point options [optional...] - type source options
        char field[1024];
        char options[256];
        char point[1024];
        if (sscanf(line, "%*s %*s %*s %*s %1023s %255s", field, options) != 2) {
            continue;
        }
        unescape_mount_field(field, point, sizeof(point));
        if (strcmp(point, NV_STORE_DIR) == 0) {
            p->dir_mounted = true;
            p->dir_mount_read_only =
                strncmp(options, "ro", 2) == 0 && (options[2] == '\0' || options[2] == ',');
            continue;
        }
        const char* rest = strstr(line, " - ");
        char type[256];
        char source[1024];
        if (strcmp(point, persist) != 0 || rest == nullptr ||
            sscanf(rest, " - %255s %1023s", type, field) != 2) {
            continue;
        }
        unescape_mount_field(field, source, sizeof(source));
        copy_cut(p->fs_type, sizeof(p->fs_type), type);
        copy_cut(p->source, sizeof(p->source), source);
        p->mounted = true;
    }
    (void)fclose(mounts);  // a stream only read: its close loses nothing
}

// ext4 keeps a reserve of its own (reserved_clusters) that not even root may allocate; statvfs
// counts it among the free blocks. It is read from the device's entry below /sys/fs/ext4.
long long ext4_reserved(dev_t dev) {
    char path[96];
    int length = snprintf(path, sizeof(path), "/sys/dev/block/%u:%u", major(dev), minor(dev));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        return -1;
    }
    char target[256];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0) {
        return -1;
    }
    target[n] = '\0';
    const char* name = strrchr(target, '/');
    name = name == nullptr ? target : name + 1;
    char reserved_path[320];
    length =
        snprintf(reserved_path, sizeof(reserved_path), "/sys/fs/ext4/%s/reserved_clusters", name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(reserved_path)) {
        return -1;
    }
    char text[32];
    if (read_small(reserved_path, text, sizeof(text)) != 0) {
        return -1;
    }
    char* end = nullptr;
    long long clusters = strtoll(text, &end, 10);
    return end != text && clusters >= 0 ? clusters : -1;
}

void read_space(Facts* f) {
    PartitionFacts* p = &f->partition;
    const char* where = f->dir.usable ? NV_STORE_DIR : p->persist;
    struct statfs fs;
    struct stat st;
    if (statvfs(where, &p->space) != 0 || statfs(where, &fs) != 0 || stat(where, &st) != 0) {
        p->space_error = errno;
        return;
    }
    p->ext4 = static_cast<unsigned long>(fs.f_type) == kExt4Magic;
    if (p->ext4) {
        p->ext4_reserved = ext4_reserved(st.st_dev);
    }
}

void read_partition(PartitionFacts* p) {
    char enforce[8];
    p->enforcing =
        read_small("/sys/fs/selinux/enforce", enforce, sizeof(enforce)) == 0 && enforce[0] == '1';
    copy_cut(p->persist, sizeof(p->persist), NV_STORE_DIR);
    char* slash = strrchr(p->persist, '/');
    if (slash != nullptr && slash != p->persist) {
        *slash = '\0';
    }
    // A persist that is a link to the mounted partition holds the store on it all the same.
    struct stat st;
    char resolved[PATH_MAX];
    if (lstat(p->persist, &st) == 0 && S_ISLNK(st.st_mode) &&
        realpath(p->persist, resolved) != nullptr) {
        copy_cut(p->resolved, sizeof(p->resolved), resolved);
    }
    read_mounts(p);
}

// Looks the account up as the library does, and, when its entry doesn't fit there, again in a
// buffer large enough to tell a large entry from a missing one, and a large entry from a longer
// line ahead of it, on which glibc's lookup fails too.
Account look_up(bool group) {
    Account account;
    char small[pelk::kAccountBufSize];
    for (int pass = 0; pass < 2; ++pass) {
        char* buf = pass == 0 ? small : large_buffer;
        size_t size = pass == 0 ? sizeof(small) : sizeof(large_buffer);
        int rc;
        bool found;
        size_t entry = 0;
        if (group) {
            struct group gr;
            struct group* result = nullptr;
            rc = getgrnam_r(pelk::kOwnerName, &gr, buf, size, &result);
            found = rc == 0 && result != nullptr;
            if (found) {
                account.id = result->gr_gid;
                entry = strlen(result->gr_name) + strlen(result->gr_passwd) + 2 + sizeof(char*);
                for (char** member = result->gr_mem; *member != nullptr; ++member) {
                    entry += strlen(*member) + 1 + sizeof(char*);
                }
            }
        } else {
            struct passwd pw;
            struct passwd* result = nullptr;
            rc = getpwnam_r(pelk::kOwnerName, &pw, buf, size, &result);
            found = rc == 0 && result != nullptr;
            if (found) {
                account.id = result->pw_uid;
                entry = strlen(result->pw_name) + strlen(result->pw_passwd) +
                        strlen(result->pw_gecos) + strlen(result->pw_dir) +
                        strlen(result->pw_shell) + 5;
            }
        }
        account.size = entry;
        if (rc == 0) {
            if (!found) {
                account.kind = AccountKind::kMissing;
            } else if (pass == 0) {
                account.kind = AccountKind::kFound;
            } else {
                // Alignment of the pointers takes a few bytes more than the strings and the list.
                account.kind = entry + sizeof(char*) <= pelk::kAccountBufSize
                                   ? AccountKind::kLineAhead
                                   : AccountKind::kTooLarge;
            }
            return account;
        }
        account.error = rc;
        if (rc != ERANGE) {
            break;
        }
    }
    account.kind = AccountKind::kError;
    return account;
}

// Free descriptor numbers below the caller's limit, counted up to what a write needs and one more:
// a process out of them fails its write on the second open.
int count_free_descriptors(int* count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    *count = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur && *count <= kDescriptorsAtOnce; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF) {
            ++*count;
        }
    }
    return 0;
}

void read_caller(CallerFacts* c) {
    c->uid = geteuid();
    c->gid = getegid();
    c->group_count =
        getgroups(static_cast<int>(sizeof(all_groups) / sizeof(all_groups[0])), all_groups);
    size_t used = 0;
    for (int i = 0; i < c->group_count; ++i) {
        if (used + 16 < sizeof(c->groups)) {
            int n = snprintf(c->groups + used, sizeof(c->groups) - used, "%s%u", i == 0 ? "" : ",",
                             static_cast<unsigned>(all_groups[i]));
            used += n > 0 ? static_cast<size_t>(n) : 0;
        } else if (i == c->group_count - 1) {
            // The 16 bytes kept free hold it.
            (void)snprintf(c->groups + used, sizeof(c->groups) - used, ",... (%d in all)",
                           c->group_count);
        }
    }
    // The capabilities from the kernel itself: /proc may not be mounted.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        c->caps_error = errno;
    } else {
        c->cap_chown = (data[0].effective & (1u << CAP_CHOWN)) != 0;
        c->cap_dac_override = (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
        c->cap_sys_resource = (data[0].effective & (1u << CAP_SYS_RESOURCE)) != 0;
        c->permitted_chown = (data[0].permitted & (1u << CAP_CHOWN)) != 0;
        c->permitted_dac_override = (data[0].permitted & (1u << CAP_DAC_OVERRIDE)) != 0;
    }
    struct stat st;
    c->proc_error = stat("/proc/self", &st) == 0 ? 0 : errno;
    if (c->proc_error == 0 &&
        read_small("/proc/self/attr/current", c->context, sizeof(c->context)) == 0) {
        c->context[strcspn(c->context, "\n")] = '\0';
        cut_at_character(c->context, 100);
    } else {
        c->context[0] = '\0';
    }
    c->limit_error = getrlimit(RLIMIT_FSIZE, &c->file_size) == 0 ? 0 : errno;
    c->descriptors_error = count_free_descriptors(&c->free_descriptors);
}

// Of the groups the checks ask about, those among the caller's supplementary groups.
void note_memberships(Facts* f) {
    CallerFacts* c = &f->caller;
    gid_t asked[kAskedGroups];
    int count = 0;
    if (f->accounts.group.kind != AccountKind::kMissing &&
        f->accounts.group.kind != AccountKind::kError) {
        asked[count++] = f->accounts.group.id;
    }
    if (f->dir.usable) {
        asked[count++] = f->dir.st.st_gid;
    }
    if (f->dir.usable && f->store.error == 0) {
        asked[count++] = f->store.st.st_gid;
    }
    for (int a = 0; a < count; ++a) {
        for (int i = 0; i < c->group_count; ++i) {
            if (all_groups[i] == asked[a] && c->member_count < kAskedGroups) {
                c->member_of[c->member_count++] = asked[a];
                break;
            }
        }
    }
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

// The inode flags of path, opened for reading only and never followed past a link (a directory's
// path is followed, as the library reaches the directory).
int inode_flags(const char* path, bool directory, unsigned* flags) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                            (directory ? O_DIRECTORY : O_NOFOLLOW));
    if (fd < 0) {
        return errno;
    }
    int value = 0;
    int err = ioctl(fd, FS_IOC_GETFLAGS, &value) == 0 ? 0 : errno;
    close(fd);
    *flags = static_cast<unsigned>(value);
    return err;
}

void read_label(const char* path, bool follow, Label* label) {
    auto get = [&](char* buf, size_t size) {
        return follow ? getxattr(path, "security.selinux", buf, size)
                      : lgetxattr(path, "security.selinux", buf, size);
    };
    ssize_t got = get(label->text, sizeof(label->text) - 1);
    if (got < 0) {
        label->error = errno;
        label->text[0] = '\0';
        if (label->error == ERANGE) {
            ssize_t length = get(nullptr, 0);
            label->length = length > 0 ? static_cast<size_t>(length) : 0;
        }
        return;
    }
    // The kernel's text ends in a NUL; a newline is the label's own, and kept.
    label->text[got] = '\0';
}

// Whether an access ACL stands beside the mode (a mode alone reads as no attribute).
bool has_acl(const char* path, bool follow) {
    ssize_t size = follow ? getxattr(path, "system.posix_acl_access", nullptr, 0)
                          : lgetxattr(path, "system.posix_acl_access", nullptr, 0);
    return size > 0;
}

// The directories above the store's, each as a lookup through it meets it.
void read_ancestors(DirectoryFacts* d) {
    const char* path = NV_STORE_DIR;
    for (const char* slash = strchr(path + 1, '/');
         slash != nullptr && d->ancestor_count < kMaxAncestors; slash = strchr(slash + 1, '/')) {
        Ancestor* a = &d->ancestors[d->ancestor_count++];
        size_t length = static_cast<size_t>(slash - path);
        memcpy(a->path, path, length);
        a->path[length] = '\0';
        a->error = stat(a->path, &a->st) == 0 ? 0 : errno;
    }
}

void read_directory(DirectoryFacts* d) {
    read_ancestors(d);
    if (lstat(NV_STORE_DIR, &d->link) != 0) {
        d->error = errno;
        return;
    }
    d->st = d->link;
    if (S_ISLNK(d->link.st_mode)) {
        d->is_link = true;
        d->usable = stat(NV_STORE_DIR, &d->st) == 0 && S_ISDIR(d->st.st_mode);
    } else {
        d->usable = S_ISDIR(d->st.st_mode);
    }
    if (!d->usable) {
        return;
    }
    d->flags_error = inode_flags(NV_STORE_DIR, true, &d->flags);
    read_label(NV_STORE_DIR, true, &d->label);
    d->has_acl = has_acl(NV_STORE_DIR, true);
}

void read_store_file(StoreFacts* s) {
    if (lstat(kStorePath, &s->st) != 0) {
        s->error = errno;
        return;
    }
    if (!S_ISREG(s->st.st_mode) || s->st.st_nlink != 1) {
        return;
    }
    s->access = access_error(kStorePath, R_OK | W_OK);
    s->flags_error = inode_flags(kStorePath, false, &s->flags);
    read_label(kStorePath, false, &s->label);
    s->has_acl = has_acl(kStorePath, false);
    s->read_error = walk_store_file(&s->walk);
}

}  // namespace

void gather_facts(Facts* f) {
    *f = Facts();
    read_partition(&f->partition);
    f->accounts.user = look_up(false);
    f->accounts.group = look_up(true);
    read_caller(&f->caller);
    read_directory(&f->dir);
    read_space(f);
    if (f->dir.usable) {
        read_store_file(&f->store);
        f->dir.access = access_error(NV_STORE_DIR, f->store.error == 0 ? X_OK : W_OK | X_OK);
    }
    note_memberships(f);
}

}  // namespace pelkctl
