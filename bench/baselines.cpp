#include "baselines.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
bool give_to_owner(int fd) {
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
bool ready_to_write(int fd, const nv_persist_params* table, unsigned char count, int32_t* result) {
    bool owned = give_to_owner(fd);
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
// gives the size it found.
int open_checked(int flags, off_t* size = nullptr) {
    int fd = open(kStorePath, kOpenFlags | flags, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (size != nullptr) {
        *size = st.st_size;
    }
    return fd;
}

// The cut and the sync that end every write of records; closes fd.
int32_t finish_write(int fd, off_t end, ssize_t last) {
    int32_t result = ftruncate(fd, end) == 0 && fsync(fd) == 0 ? static_cast<int32_t>(last) : -1;
    close(fd);
    return result;
}

}  // namespace

// The library's reader written out again, so that the same calls are made without the library.
int32_t SameCalls::read_table(nv_persist_params* table) {
    int fd = open_checked(O_RDONLY);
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
    umask(066);
    off_t before = 0;
    int fd = open_checked(O_RDWR | O_CREAT, &before);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    if (!ready_to_write(fd, table, count, &result)) {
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
    bool grows = before != 0 && static_cast<off_t>(end) > before;
    size_t fill = std::max(end, std::min(static_cast<size_t>(before), sizeof(file)));
    if ((grows && (ftruncate(fd, static_cast<off_t>(end)) != 0 || fsync(fd) != 0)) ||
        write(fd, file, fill) != static_cast<ssize_t>(fill)) {
        close(fd);
        return -1;
    }
    // The library cuts only a file longer than what it wrote, so it looks first.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (st.st_size <= static_cast<off_t>(end)) {
        int32_t synced = fsync(fd) == 0 ? static_cast<int32_t>(last) : -1;
        close(fd);
        return synced;
    }
    return finish_write(fd, static_cast<off_t>(end), static_cast<ssize_t>(last));
}

int32_t FloorCalls::read_table(nv_persist_params* table) {
    // No status check: the open's flags already keep a link or a FIFO from being followed or
    // waited on, and a read of anything else fails or finds no record.
    int fd = open(kStorePath, kOpenFlags | O_RDONLY);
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
    int fd = open(kStorePath, kOpenFlags | O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    if (!ready_to_write(fd, table, count, &result)) {
        return result;
    }
    uint8_t file[UINT8_MAX * kRecordRoom];
    size_t end = 0;
    size_t last = 0;
    for (unsigned i = 0; i < count; ++i) {
        last = encode(table[i], file + end);
        end += last;
    }
    if (write(fd, file, end) != static_cast<ssize_t>(end)) {
        close(fd);
        return -1;
    }
    return finish_write(fd, static_cast<off_t>(end), static_cast<ssize_t>(last));
}
