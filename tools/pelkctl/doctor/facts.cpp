#include "facts.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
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

#include "../store_path.h"
#include "report.h"
#include "store_format.h"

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

// The text of a field of mountinfo, with the kernel's octal escapes (\040 for a space) undone.
void unescape(const char* field, char* out, size_t size) {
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

// The mount whose mount point is the persist directory, last of all: one mounted later covers the
// earlier.
void read_mounts(Facts* f) {
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) {
        f->mounts_error = errno;
        return;
    }
    char line[2048];
    while (fgets(line, sizeof(line), mounts) != nullptr) {
        // id parent major:minor root mount-point options [optional...] - type source options
        char field[1024];
        char point[1024];
        if (sscanf(line, "%*s %*s %*s %*s %1023s", field) != 1) {
            continue;
        }
        unescape(field, point, sizeof(point));
        const char* rest = strstr(line, " - ");
        char type[256];
        char source[1024];
        if (strcmp(point, f->persist) != 0 || rest == nullptr ||
            sscanf(rest, " - %255s %1023s", type, field) != 2) {
            continue;
        }
        unescape(field, source, sizeof(source));
        copy_cut(f->fs_type, sizeof(f->fs_type), type);
        copy_cut(f->source, sizeof(f->source), source);
        f->mounted = true;
    }
    fclose(mounts);
}

// ext4 keeps a reserve of its own (reserved_clusters) that not even root may allocate; statvfs
// counts it among the free blocks. It is read from the device's entry below /sys/fs/ext4.
long long ext4_reserved(dev_t dev) {
    char path[96];
    snprintf(path, sizeof(path), "/sys/dev/block/%u:%u", major(dev), minor(dev));
    char target[256];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0) {
        return -1;
    }
    target[n] = '\0';
    const char* name = strrchr(target, '/');
    name = name == nullptr ? target : name + 1;
    char reserved_path[320];
    snprintf(reserved_path, sizeof(reserved_path), "/sys/fs/ext4/%s/reserved_clusters", name);
    char text[32];
    if (read_small(reserved_path, text, sizeof(text)) != 0) {
        return -1;
    }
    char* end = nullptr;
    long long clusters = strtoll(text, &end, 10);
    return end != text && clusters >= 0 ? clusters : -1;
}

void read_space(Facts* f) {
    const char* where = f->dir_usable ? NV_STORE_DIR : f->persist;
    struct statfs fs;
    struct stat st;
    if (statvfs(where, &f->space) != 0 || statfs(where, &fs) != 0 || stat(where, &st) != 0) {
        f->space_error = errno;
        return;
    }
    f->ext4 = static_cast<unsigned long>(fs.f_type) == kExt4Magic;
    if (f->ext4) {
        f->ext4_reserved = ext4_reserved(st.st_dev);
    }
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

void read_caller(Facts* f) {
    f->uid = geteuid();
    f->gid = getegid();
    bool group_known =
        f->group.kind != AccountKind::kMissing && f->group.kind != AccountKind::kError;
    f->in_group = group_known && f->gid == f->group.id;
    f->group_count =
        getgroups(static_cast<int>(sizeof(all_groups) / sizeof(all_groups[0])), all_groups);
    size_t used = 0;
    for (int i = 0; i < f->group_count; ++i) {
        f->in_group = f->in_group || (group_known && all_groups[i] == f->group.id);
        if (used + 16 < sizeof(f->groups)) {
            int n = snprintf(f->groups + used, sizeof(f->groups) - used, "%s%u", i == 0 ? "" : ",",
                             static_cast<unsigned>(all_groups[i]));
            used += n > 0 ? static_cast<size_t>(n) : 0;
        } else if (i == f->group_count - 1) {
            snprintf(f->groups + used, sizeof(f->groups) - used, ",... (%d in all)",
                     f->group_count);
        }
    }
    // The capabilities from the kernel itself: /proc may not be mounted.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        f->caps_error = errno;
    } else {
        f->cap_chown = (data[0].effective & (1u << CAP_CHOWN)) != 0;
        f->cap_dac_override = (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
        f->cap_sys_resource = (data[0].effective & (1u << CAP_SYS_RESOURCE)) != 0;
    }
    struct stat st;
    f->proc_error = stat("/proc/self", &st) == 0 ? 0 : errno;
    if (f->proc_error == 0 &&
        read_small("/proc/self/attr/current", f->context, sizeof(f->context)) == 0) {
        f->context[strcspn(f->context, "\n")] = '\0';
        cut_at_character(f->context, 100);
    } else {
        f->context[0] = '\0';
    }
    f->limit_error = getrlimit(RLIMIT_FSIZE, &f->file_size) == 0 ? 0 : errno;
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
    ssize_t got = follow
                      ? getxattr(path, "security.selinux", label->text, sizeof(label->text) - 1)
                      : lgetxattr(path, "security.selinux", label->text, sizeof(label->text) - 1);
    if (got < 0) {
        label->error = errno;
        label->text[0] = '\0';
        return;
    }
    label->text[got] = '\0';
    if (got > 0 && label->text[got - 1] == '\n') {
        label->text[got - 1] = '\0';
    }
}

void read_directory(Facts* f) {
    if (lstat(NV_STORE_DIR, &f->dir_link) != 0) {
        f->dir_error = errno;
        return;
    }
    f->dir = f->dir_link;
    if (S_ISLNK(f->dir_link.st_mode)) {
        f->dir_is_link = true;
        f->dir_usable = stat(NV_STORE_DIR, &f->dir) == 0 && S_ISDIR(f->dir.st_mode);
    } else {
        f->dir_usable = S_ISDIR(f->dir.st_mode);
    }
    if (!f->dir_usable) {
        return;
    }
    f->dir_flags_error = inode_flags(NV_STORE_DIR, true, &f->dir_flags);
    read_label(NV_STORE_DIR, true, &f->dir_label);
}

void read_store_file(Facts* f) {
    if (lstat(kStorePath, &f->file) != 0) {
        f->file_error = errno;
        return;
    }
    if (!S_ISREG(f->file.st_mode) || f->file.st_nlink != 1) {
        return;
    }
    f->file_access = access_error(kStorePath, R_OK | W_OK);
    f->file_flags_error = inode_flags(kStorePath, false, &f->file_flags);
    read_label(kStorePath, false, &f->file_label);

    f->read_error = walk_store_file(static_cast<size_t>(f->file.st_size), &f->walk);
}

bool in_groups(const Facts& f, gid_t group) {
    for (int i = 0; i < f.group_count; ++i) {
        if (all_groups[i] == group) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool mode_grants(const Facts& f, uid_t owner, gid_t group, mode_t mode, unsigned want) {
    if (f.cap_dac_override) {
        return true;
    }
    unsigned bits;
    if (f.uid == owner) {
        bits = (mode >> 6) & 7;
    } else if (f.gid == group || in_groups(f, group)) {
        bits = (mode >> 3) & 7;
    } else {
        bits = mode & 7;
    }
    return (bits & want) == want;
}

void gather_facts(int32_t item, Facts* f) {
    *f = Facts();
    f->item = item;
    char enforce[8];
    f->enforcing =
        read_small("/sys/fs/selinux/enforce", enforce, sizeof(enforce)) == 0 && enforce[0] == '1';
    snprintf(f->persist, sizeof(f->persist), "%s", NV_STORE_DIR);
    char* slash = strrchr(f->persist, '/');
    if (slash != nullptr && slash != f->persist) {
        *slash = '\0';
    }
    read_mounts(f);
    f->user = look_up(false);
    f->group = look_up(true);
    read_caller(f);
    read_directory(f);
    read_space(f);
    if (f->dir_usable) {
        read_store_file(f);
        // A store file that is there is opened, not made: the directory is only searched.
        f->dir_want = f->file_error == 0 ? 1 : 3;
        f->dir_access = access_error(NV_STORE_DIR, f->dir_want == 3 ? W_OK | X_OK : X_OK);
    }
}

}  // namespace pelkctl
