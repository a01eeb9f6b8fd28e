#include "baselines.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "store_format.h"
#include "store_policy.h"

namespace {

using pelk::HeaderVerdict;
using pelk::kHeaderSize;
using pelk::kLongestTable;
using pelk::kStoreOpenFlags;

constexpr char kStorePath[] = NV_STORE_DIR "/" NV_STORE_FILE;

// The account lookups and the owner change, exactly as the library makes them: a baseline
// doesn't get to skip what the job needs. With found, the change is left out where the file is
// already the owner's, as the library leaves it; without, it is made at every write.
bool give_to_owner(int fd, const struct stat* found, struct stat* owner) {
    char buf[pelk::kAccountBufSize];
    struct passwd pw;
    struct passwd* user = nullptr;
    if (getpwnam_r(pelk::kOwnerName, &pw, buf, sizeof(buf), &user) != 0 || user == nullptr) {
        return false;
    }
    uid_t uid = user->pw_uid;
    struct group gr;
    struct group* group = nullptr;
    if (getgrnam_r(pelk::kOwnerName, &gr, buf, sizeof(buf), &group) != 0 || group == nullptr) {
        return false;
    }
    owner->st_uid = uid;
    owner->st_gid = group->gr_gid;
    if (found != nullptr && found->st_uid == uid && found->st_gid == group->gr_gid) {
        return true;
    }
    return fchown(fd, uid, group->gr_gid) == 0;
}

// The library's bounds on a table, which are also what lets it be laid out in kLongestTable bytes.
bool table_fits(const nv_persist_params* table, unsigned char count) {
    if (count > NV_TABLE_CAPACITY) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (table[i].length > NV_VALUE_MAX) {
            return false;
        }
    }
    return true;
}

// The owner change and the checks that come before any record is written. True when records are
// to be written; otherwise fd is closed and *result holds what the write returns.
// *owner gets the owner's ids; found, as give_to_owner takes it.
bool ready_to_write(int fd, const nv_persist_params* table, unsigned char count, int32_t* result,
                    const struct stat* found, struct stat* owner) {
    bool owned = give_to_owner(fd, found, owner);
    if (owned && count != 0 && table_fits(table, count)) {
        return true;
    }
    *result = owned && count == 0 ? 0 : -1;
    close(fd);
    return false;
}

// Opens with a status check that refuses anything but a regular file with one name, as the
// library does, and gives the status it found.
int open_checked(int flags, struct stat* status = nullptr, mode_t mode = pelk::kStoreCreateMode) {
    int fd = open(kStorePath, kStoreOpenFlags | flags, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    if (status != nullptr) {
        *status = st;
    }
    return fd;
}

// The sync that ends a write of records: the library's, fdatasync, since it synced what it found
// before its first byte, but fsync over a file it found empty, whose owner was never synced; or,
// as the writer was when it trusted what it found (trusting), fdatasync only for a rewrite that
// found the size and the owner it leaves, or for a table written over its own growth.
int sync_chosen(int fd, bool trusting, bool found_empty, bool grown_and_synced,
                bool found_unchanged) {
    bool data_only = trusting ? grown_and_synced || found_unchanged : !found_empty;
    return data_only ? fdatasync(fd) : fsync(fd);
}

bool same_owner(const struct stat& before, const struct stat& owner) {
    return before.st_uid == owner.st_uid && before.st_gid == owner.st_gid;
}

// The library's first sync: the file it found, when it holds anything; the directory, for the
// name of a file found empty.
bool sync_found(int fd, bool found_empty) {
    if (!found_empty) {
        return fsync(fd) == 0;
    }
    int dir = open(NV_STORE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) {
        close(dir);
    }
    return ok;
}

// The library's writer written out again; trusting, as it was before it trusted nothing an
// earlier write may have left in memory only: the owner given at every write, no sync before the
// first byte, and the name of a new file synced after its records.
int32_t same_calls_write(const nv_persist_params* table, unsigned char count, bool trusting) {
    umask(pelk::kStoreMask);
    struct stat before;
    int fd = open_checked(O_RDWR | O_CREAT, &before);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    struct stat owner;
    if (!ready_to_write(fd, table, count, &result, trusting ? nullptr : &before, &owner)) {
        return result;
    }
    // The library's check of the file-size limit before the first byte.
    struct rlimit limit;
    const bool found_empty = before.st_size == 0;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || (!trusting && !sync_found(fd, found_empty))) {
        close(fd);
        return -1;
    }
    // One write of the whole table, from the stack, with zeros up to the old size; a file that was
    // not empty is first grown to its new size, made durable.
    uint8_t file[kLongestTable] = {};
    size_t end = pelk::encode_table(table, count, file);
    size_t last = pelk::record_size(table[count - 1]);
    bool grows = !found_empty && static_cast<off_t>(end) > before.st_size;
    size_t fill = std::max(end, std::min(static_cast<size_t>(before.st_size), sizeof(file)));
    if ((grows && (ftruncate(fd, static_cast<off_t>(end)) != 0 ||
                   (trusting ? fsync(fd) : fdatasync(fd)) != 0)) ||
        write(fd, file, fill) != static_cast<ssize_t>(fill)) {
        close(fd);
        return -1;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (st.st_size <= static_cast<off_t>(end) ||
                                      ftruncate(fd, static_cast<off_t>(end)) == 0);
    bool same_size = ok && st.st_size == static_cast<off_t>(end);
    bool unchanged = same_owner(before, owner) && before.st_size == static_cast<off_t>(end);
    ok = ok && sync_chosen(fd, trusting, found_empty, grows && same_size, unchanged) == 0;
    if (ok && trusting && found_empty) {
        ok = sync_found(fd, true);
    }
    close(fd);
    return ok ? static_cast<int32_t>(last) : -1;
}

}  // namespace

// The library's reader written out again, so that the same calls are made without the library:
// the status check of the open, one read of all the reader can reach, and the same walk. The
// benchmark runs as root, whom the kernel never refuses O_NOATIME, so the library's second open
// without it has no place here.
int32_t SameCalls::read_table(nv_persist_params* table) {
    int fd = open_checked(O_RDONLY | O_NOATIME);
    if (fd < 0) {
        return -1;
    }
    uint8_t bytes[pelk::kReadReach];
    ssize_t got = read(fd, bytes, sizeof(bytes));
    close(fd);
    if (got < 0) {
        return -1;
    }
    int32_t count = 0;
    size_t pos = 0;
    pelk::WalkStep step;
    for (int headers = 0;
         pelk::walk_step(bytes, static_cast<size_t>(got), &pos, headers, count, &step); ++headers) {
        if (step.verdict == HeaderVerdict::kEndOfData || pelk::stops(step.verdict)) {
            break;
        }
        if (step.verdict != HeaderVerdict::kKeep) {
            continue;
        }
        const uint8_t* header = bytes + step.header_at;
        nv_persist_params* record = &table[count++];
        record->item_id = header[0];
        record->locked = header[1];
        record->length = header[2];
        if (record->length != 0 && !step.value_cut) {
            memcpy(record->value, header + kHeaderSize, record->length);
        }
    }
    return count;
}

int32_t SameCalls::write_table(const nv_persist_params* table, unsigned char count) {
    return same_calls_write(table, count, false);
}

int32_t SameCallsFdatasync::write_table(const nv_persist_params* table, unsigned char count) {
    return same_calls_write(table, count, true);
}

int32_t FloorCalls::read_table(nv_persist_params* table) {
    // No status check: the open's flags already keep a link or a FIFO from being followed or
    // waited on, and a read of anything else fails or finds no record.
    int fd = open(kStorePath, kStoreOpenFlags | O_RDONLY | O_NOATIME);
    if (fd < 0) {
        return -1;
    }
    // Room for the longest table and one header more: all of a file the library wrote, and the
    // header that tells whether data is left behind.
    uint8_t file[kLongestTable + kHeaderSize];
    ssize_t got = read(fd, file, sizeof(file));
    close(fd);
    size_t size = got > 0 ? static_cast<size_t>(got) : 0;

    // The same records as the library's reader takes, judged as it judges them.
    int32_t count = 0;
    size_t at = 0;
    for (int headers = 0; size - at >= kHeaderSize; ++headers) {
        const uint8_t* header = file + at;
        HeaderVerdict verdict = pelk::judge_header(header, headers, count);
        if (verdict == HeaderVerdict::kEndOfData || pelk::stops(verdict)) {
            break;
        }
        at += kHeaderSize;
        size_t length = header[2];
        bool whole = size - at >= length;
        if (verdict == HeaderVerdict::kKeep) {
            nv_persist_params* record = &table[count++];
            record->item_id = header[0];
            record->locked = header[1];
            record->length = header[2];
            if (whole) {
                memcpy(record->value, file + at, length);
            }
        }
        if (!whole) {
            break;  // a value cut short: the record counts, its value stays, the data ends
        }
        at += length;
    }
    return count;
}

int32_t FloorCalls::write_table(const nv_persist_params* table, unsigned char count) {
    // Mode 0600 given at the open, so no mask is needed for a new file to be the owner's alone.
    // The status spares the cut of a file that is not longer; the sync is fsync, since what the
    // status shows may be what a killed write left in memory only. A growing write over records
    // is not the floor's case: it writes in one step.
    struct stat before;
    int fd = open_checked(O_RDWR | O_CREAT, &before, 0600);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    struct stat owner;
    if (!ready_to_write(fd, table, count, &result, nullptr, &owner)) {
        return result;
    }
    uint8_t file[kLongestTable];
    size_t end = pelk::encode_table(table, count, file);
    size_t last = pelk::record_size(table[count - 1]);
    if (write(fd, file, end) != static_cast<ssize_t>(end)) {
        close(fd);
        return -1;
    }
    int32_t synced = (before.st_size <= static_cast<off_t>(end) ||
                      ftruncate(fd, static_cast<off_t>(end)) == 0) &&
                             fsync(fd) == 0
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
    int fd = open(kTemporary, kStoreOpenFlags | O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return -1;
    }
    int32_t result = -1;
    struct stat owner;
    if (!ready_to_write(fd, table, count, &result, nullptr, &owner)) {
        unlink(kTemporary);
        return result;
    }
    uint8_t file[kLongestTable];
    size_t end = pelk::encode_table(table, count, file);
    size_t last = pelk::record_size(table[count - 1]);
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
