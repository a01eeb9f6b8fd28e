#include "baselines.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr char kStorePath[] = NV_STORE_DIR "/" NV_STORE_FILE;
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr size_t kHeaderSize = 3;
constexpr size_t kRecordRoom = kHeaderSize + NV_VALUE_MAX;

// The account lookups and the owner change, exactly as the library makes them: a baseline
// doesn't get to skip what the job needs.
bool give_to_owner(int fd, struct stat* owner) {
    char buf[4096];
    struct passwd pw;
    struct passwd* user = nullptr;
    if (getpwnam_r("bluetooth", &pw, buf, sizeof(buf), &user) != 0 || user == nullptr) {
        return false;
    }
    uid_t uid = user->pw_uid;
    struct group gr;
    struct group* group = nullptr;
    if (getgrnam_r("bluetooth", &gr, buf, sizeof(buf), &group) != 0 || group == nullptr) {
        return false;
    }
    owner->st_uid = uid;
    owner->st_gid = group->gr_gid;
    return fchown(fd, uid, group->gr_gid) == 0;
}

bool lengths_fit(const nv_persist_params* table, unsigned char count) {
    for (unsigned i = 0; i < count; ++i) {
        if (table[i].length > NV_VALUE_MAX) {
            return false;
        }
    }
    return true;
}

// The owner change and the checks that come before any record is written. True when records are
// to be written; otherwise fd is closed and *result holds what the write returns.
// *owner gets the owner's ids.
bool ready_to_write(int fd, const nv_persist_params* table, unsigned char count, int32_t* result,
                    struct stat* owner) {
    bool owned = give_to_owner(fd, owner);
    if (owned && count != 0 && lengths_fit(table, count)) {
        return true;
    }
    *result = owned && count == 0 ? 0 : -1;
    close(fd);
    return false;
}

size_t encode(const nv_persist_params& record, uint8_t* buf) {
    buf[0] = static_cast<uint8_t>(record.item_id);
    buf[1] = static_cast<uint8_t>(record.locked);
    buf[2] = record.length;
    memcpy(buf + kHeaderSize, record.value, record.length);
    return kHeaderSize + record.length;
}

// Opens with a status check that refuses anything but a regular file, as the library does, and
// gives the status it found.
int open_checked(int flags, struct stat* status = nullptr) {
    int fd = open(kStorePath, kOpenFlags | flags, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (status != nullptr) {
        *status = st;
    }
    return fd;
}

// The sync the library picks: fdatasync when the write changed neither the file's size nor its
// owner, else fsync; or fsync always, to show what fdatasync saves.
int sync_chosen(int fd, bool same_size_and_owner, bool fsync_only) {
    return same_size_and_owner && !fsync_only ? fdatasync(fd) : fsync(fd);
}

bool same_owner(const struct stat& before, const struct stat& owner) {
    return before.st_uid == owner.st_uid && before.st_gid == owner.st_gid;
}

// The cut, when the file is longer, and the sync that end every write of records; closes fd.
int32_t finish_write(int fd, off_t end, ssize_t last, bool same_size_and_owner, bool fsync_only) {
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (st.st_size <= end || ftruncate(fd, end) == 0);
    same_size_and_owner = same_size_and_owner && ok && st.st_size == end;
    int32_t result = ok && sync_chosen(fd, same_size_and_owner, fsync_only) == 0
                         ? static_cast<int32_t>(last)
                         : -1;
    close(fd);
    return result;
}

// The library's writer written out again; with fsync_only, every sync an fsync.
int32_t same_calls_write(const nv_persist_params* table, unsigned char count, bool fsync_only) {
    umask(066);
    struct stat before;
    int fd = open_checked(O_RDWR | O_CREAT, &before);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    struct stat owner;
    if (!ready_to_write(fd, table, count, &result, &owner)) {
        return result;
    }
    // The library's check of the file-size limit before the first byte.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        close(fd);
        return -1;
    }
    // One write of the whole table, from the stack, with zeros up to the old size; a file that was
    // not empty is first grown to its new size, made durable.
    uint8_t file[NV_TABLE_CAPACITY * kRecordRoom] = {};
    size_t end = 0;
    size_t last = 0;
    for (unsigned i = 0; i < count; ++i) {
        last = encode(table[i], file + end);
        end += last;
    }
    bool grows = before.st_size != 0 && static_cast<off_t>(end) > before.st_size;
    size_t fill = std::max(end, std::min(static_cast<size_t>(before.st_size), sizeof(file)));
    if ((grows && (ftruncate(fd, static_cast<off_t>(end)) != 0 || fsync(fd) != 0)) ||
        write(fd, file, fill) != static_cast<ssize_t>(fill)) {
        close(fd);
        return -1;
    }
    bool same = grows || (same_owner(before, owner) && before.st_size == static_cast<off_t>(end));
    return finish_write(fd, static_cast<off_t>(end), static_cast<ssize_t>(last), same, fsync_only);
}

// The records as one buffer; returns its size, and the last record's in *last.
size_t encode_all(const nv_persist_params* table, unsigned char count,
                  uint8_t (&file)[UINT8_MAX * kRecordRoom], size_t* last) {
    size_t end = 0;
    for (unsigned i = 0; i < count; ++i) {
        *last = encode(table[i], file + end);
        end += *last;
    }
    return end;
}

}  // namespace

// The library's reader written out again, so that the same calls are made without the library.
// The benchmark runs as root, whom the kernel never refuses O_NOATIME, so the library's second
// open without it has no place here.
int32_t SameCalls::read_table(nv_persist_params* table) {
    int fd = open_checked(O_RDONLY | O_NOATIME);
    if (fd < 0) {
        return -1;
    }
    uint8_t header[kHeaderSize];
    uint8_t value[NV_RECORD_MAX];
    int32_t count = 0;
    while (read(fd, header, sizeof(header)) == static_cast<ssize_t>(sizeof(header))) {
        if (count == NV_TABLE_CAPACITY || header[2] > NV_VALUE_MAX) {
            break;
        }
        nv_persist_params* record = &table[count];
        record->item_id = header[0];
        record->locked = header[1];
        record->length = header[2];
        ssize_t got = read(fd, value, record->length);
        if (record->length != 0 && got == static_cast<ssize_t>(record->length)) {
            memcpy(record->value, value, record->length);
        }
        ++count;
    }
    close(fd);
    return count;
}

int32_t SameCalls::write_table(const nv_persist_params* table, unsigned char count) {
    return same_calls_write(table, count, false);
}

int32_t SameCallsFsync::write_table(const nv_persist_params* table, unsigned char count) {
    return same_calls_write(table, count, true);
}

int32_t FloorCalls::read_table(nv_persist_params* table) {
    // No status check: the open's flags already keep a link or a FIFO from being followed or
    // waited on, and a read of anything else fails or finds no record.
    int fd = open(kStorePath, kOpenFlags | O_RDONLY | O_NOATIME);
    if (fd < 0) {
        return -1;
    }
    // Room for 4 records of the longest value and the header of a fifth: the most the reader
    // looks at before it stops.
    uint8_t file[NV_TABLE_CAPACITY * kRecordRoom + kHeaderSize];
    ssize_t got = read(fd, file, sizeof(file));
    close(fd);
    size_t size = got > 0 ? static_cast<size_t>(got) : 0;

    // The same records as the library's reader takes, with the same bounds.
    int32_t count = 0;
    size_t at = 0;
    while (size - at >= kHeaderSize && count < NV_TABLE_CAPACITY && file[at + 2] <= NV_VALUE_MAX) {
        nv_persist_params* record = &table[count++];
        record->item_id = file[at];
        record->locked = file[at + 1];
        record->length = file[at + 2];
        at += kHeaderSize;
        if (size - at < record->length) {
            break;  // a value cut short: the record counts, its value stays, the data ends
        }
        memcpy(record->value, file + at, record->length);
        at += record->length;
    }
    return count;
}

int32_t FloorCalls::write_table(const nv_persist_params* table, unsigned char count) {
    // Mode 0600 given at the open, so no mask is needed for a new file to be the owner's alone.
    // The status is what picks the cheaper sync, and what spares the cut of a file that is not
    // longer. A growing write over records is not the floor's case: it writes in one step.
    int fd = open(kStorePath, kOpenFlags | O_RDWR | O_CREAT, 0600);
    struct stat before;
    if (fd < 0 || fstat(fd, &before) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    int32_t result = -1;
    struct stat owner;
    if (!ready_to_write(fd, table, count, &result, &owner)) {
        return result;
    }
    uint8_t file[UINT8_MAX * kRecordRoom];
    size_t last = 0;
    size_t end = encode_all(table, count, file, &last);
    if (write(fd, file, end) != static_cast<ssize_t>(end)) {
        close(fd);
        return -1;
    }
    bool same = same_owner(before, owner) && before.st_size == static_cast<off_t>(end);
    int32_t synced = (before.st_size <= static_cast<off_t>(end) ||
                      ftruncate(fd, static_cast<off_t>(end)) == 0) &&
                             sync_chosen(fd, same, false) == 0
                         ? static_cast<int32_t>(last)
                         : -1;
    close(fd);
    return synced;
}

int32_t AtomicReplace::read_table(nv_persist_params* table) {
    return FloorCalls::read_table(table);
}

int32_t AtomicReplace::write_table(const nv_persist_params* table, unsigned char count) {
    constexpr char kTemporary[] = NV_STORE_DIR "/" NV_STORE_FILE ".new";
    int fd = open(kTemporary, kOpenFlags | O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    struct stat owner;
    if (!ready_to_write(fd, table, count, &result, &owner)) {
        unlink(kTemporary);
        return result;
    }
    uint8_t file[UINT8_MAX * kRecordRoom];
    size_t last = 0;
    size_t end = encode_all(table, count, file, &last);
    bool ok = write(fd, file, end) == static_cast<ssize_t>(end) && fsync(fd) == 0;
    close(fd);
    ok = ok && rename(kTemporary, kStorePath) == 0;
    if (!ok) {
        unlink(kTemporary);
        return -1;
    }
    // The rename is durable only once the directory is synced.
    int dir = open(NV_STORE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) {
        close(dir);
    }
    return ok ? static_cast<int32_t>(last) : -1;
}
