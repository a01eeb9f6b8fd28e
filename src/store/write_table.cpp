// pelk_write: writes a caller's record table to the store file.
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelk.h"
#include "store_file.h"
#include "store_owner.h"

namespace {

constexpr size_t kHeaderSize = 3;

// Lays one record out as it stands in the file; returns its size.
size_t encode_record(const nv_persist_params& record, uint8_t (&buf)[NV_RECORD_MAX]) {
    buf[0] = static_cast<uint8_t>(record.item_id);
    buf[1] = static_cast<uint8_t>(record.locked);
    buf[2] = record.length;
    memcpy(buf + kHeaderSize, record.value, record.length);
    return kHeaderSize + record.length;
}

// A record cut short where the file grew (a full partition) would be read back as a record with
// its header and no value: a first write of a fixed address cut so would leave the address
// locked, empty, and every retry refused. The torn bytes are cut off when they are the file's
// tail, so that only whole records stay. When older bytes follow them, the file is left as it is,
// since a cut would take those too.
bool drop_torn_record(int fd, off_t start, ssize_t written) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size == start + written && ftruncate(fd, start) == 0;
}

// The records' total size, or -1 when a count or a length is out of bounds: a count above the
// table's capacity would read past a caller's table (and write what lies behind it into the
// file), and a value above its room past the record.
off_t table_size(const nv_persist_params* table, unsigned char count) {
    if (count > NV_TABLE_CAPACITY) {
        return -1;
    }
    off_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (table[i].length > NV_VALUE_MAX) {
            return -1;
        }
        total += static_cast<off_t>(kHeaderSize + table[i].length);
    }
    return total;
}

// Whether every byte fits under the process's file-size limit. Writing across it writes part of
// a record, and a write that starts at it raises SIGXFSZ, whose default action ends the host
// process: a write that can't fit whole is refused before its first byte instead. Writes start at
// offset 0 and the cut only shrinks, so the total size is the furthest offset the call reaches.
bool fits_size_limit(off_t total) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
    return limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(total) <= limit.rlim_cur;
}

// The file's stale tail, past the records just written, is cut off; a file that is not longer
// is left alone. Another writer, which the caller should have kept out, may have cut the file
// shorter meanwhile: a cut to this call's end would then grow it again with zeros, and could
// make up a value, a locked address of zeros, that no caller wrote. *size is the file's size
// before any cut.
bool cut_stale_tail(int fd, off_t end, off_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    *size = st.st_size;
    return st.st_size <= end || ftruncate(fd, end) == 0;
}

// The sync that makes the write durable, no more than the write changed. fdatasync writes the
// data and only the metadata needed to read it back; a rewrite in place that leaves the file's
// size and owner as they were changes no such metadata, and on ext4 it then costs the data block
// and one flush, where fsync also commits the journal (its blocks and a commit block, a second
// flush). Flash wears by what is written to it, and a device rewrites its settings for years.
// Anything else syncs everything: a change of owner is metadata that fdatasync may leave
// behind, and a new file must keep its "bluetooth" owner through a power cut as much as its
// bytes; a new, grown or cut file changes its size and blocks, where fsync's one commit takes
// the rest of the inode along at no cost beyond what fdatasync would pay there.
int sync_store(int fd, bool same_size_and_owner) {
    return same_size_and_owner ? fdatasync(fd) : fsync(fd);
}

}  // namespace

int32_t pelk_write(nv_persist_params* table, unsigned char count) {
    // Process-wide and deliberately left in place: files the host creates afterwards get it too.
    umask(066);

    // No O_TRUNC: records are overwritten in place so that a reader running meanwhile sees old or
    // new records, never an empty file. The stale tail, if any, is cut once all are written.
    // A failed write leaves the file in place rather than unlinking it: most failures come before
    // the first byte, or cut off the one torn record, so the old records, a fixed address among
    // them, are still there; without the file, the next write would take a new address.
    struct stat before;
    pelk::UniqueFd fd = pelk::open_store(pelk::StoreAccess::kWrite, nullptr, &before);
    if (!fd.ok()) {
        return -1;
    }
    bool owner_changed = true;
    if (!pelk::set_store_owner(fd.get(), before, &owner_changed)) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    if (table == nullptr) {
        return -1;
    }
    off_t total = table_size(table, count);
    if (total < 0 || !fits_size_limit(total)) {
        return -1;
    }

    uint8_t buf[NV_RECORD_MAX];
    off_t end = 0;
    ssize_t last = 0;
    for (unsigned i = 0; i < count; ++i) {
        size_t size = encode_record(table[i], buf);
        // A short write is a failure and is not retried: it means the partition is full.
        last = write(fd.get(), buf, size);
        if (last != static_cast<ssize_t>(size)) {
            if (last > 0) {
                drop_torn_record(fd.get(), end, last);
            }
            return -1;
        }
        end += last;
    }

    // The value must survive a power cut before success is reported.
    off_t size = 0;
    if (!cut_stale_tail(fd.get(), end, &size)) {
        return -1;
    }
    bool same = !owner_changed && before.st_size == end && size == end;
    if (sync_store(fd.get(), same) != 0) {
        return -1;
    }
    return static_cast<int32_t>(last);
}
