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

// The longest table the writer takes: every record of a full table at its longest value.
constexpr size_t kTableRoom = NV_TABLE_CAPACITY * (kHeaderSize + NV_VALUE_MAX);

// Lays the records out as they stand in the file, one after another; returns their size. The
// count and the lengths have been checked, so the table fits.
size_t encode_table(const nv_persist_params* table, unsigned count, uint8_t (&buf)[kTableRoom]) {
    size_t end = 0;
    for (unsigned i = 0; i < count; ++i) {
        const nv_persist_params& record = table[i];
        buf[end] = static_cast<uint8_t>(record.item_id);
        buf[end + 1] = static_cast<uint8_t>(record.locked);
        buf[end + 2] = record.length;
        memcpy(buf + end + kHeaderSize, record.value, record.length);
        end += kHeaderSize + record.length;
    }
    return end;
}

// A write cut short leaves the new table's first bytes over the old file, and past the file's
// old size, if it reached that far, part of a record with its value missing: a first write of a
// fixed address cut so would leave the address locked, empty, and every retry refused. What the
// write added past the old size is cut off again; what lies within it is left, since a cut
// there would take old records too. In practice only what grows the file can be cut short: a
// full partition (the size limit is checked beforehand) stops a write where the file needs a
// new block, and a store file fits in the one it holds. So the write cut short is one over an
// empty file, which is left empty, and reads as before: nothing stored.
bool drop_added(int fd, off_t before) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_size <= before || ftruncate(fd, before) == 0);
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
// the table, and a write that starts at it raises SIGXFSZ, whose default action ends the host
// process: a write that can't fit whole is refused before its first byte instead. The write starts
// at offset 0 and the cut only shrinks, so the total size is the furthest offset the call reaches.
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

// A table longer than the file it is written over is written in two steps: the file grown to
// the table's size with zeros and synced, then the table written at that size. In one step, the
// new bytes over the old records (every record behind one that grew has moved) can reach storage
// before the new size does, which the journal commits after them: a cut between leaves the new
// table cut off at the old size, a mix no caller wrote. Grown first, the file holds the old
// table and zeros, which are read as no record, until the table is on storage. A new or empty
// file has no old record to tear and is written in one step; so is a table of the file's size or
// shorter, since a cut before the new size is on storage leaves the new table whole, followed by
// a stale tail that the cut then takes off.
bool grow_first(int fd, off_t total) {
    return ftruncate(fd, total) == 0 && fsync(fd) == 0;
}

}  // namespace

int32_t pelk_write(nv_persist_params* table, unsigned char count) {
    // Process-wide and deliberately left in place: files the host creates afterwards get it too.
    umask(066);

    // No O_TRUNC: the new table is written over the old one in place, so that where a table
    // stood the file is never empty; the stale tail, if any, is cut once it is written. A failed
    // write leaves the file in place rather than unlinking it: most failures come before the
    // first byte, and a short write keeps the old size (drop_added), so the old records, a fixed
    // address among them, are still there; without the file, the next write would take a new
    // address.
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
    // Grown first, the file's size and owner are on storage, and the write changes neither.
    const bool grows = before.st_size != 0 && total > before.st_size;
    if (grows && !grow_first(fd.get(), total)) {
        return -1;
    }
    const off_t size_at_write = grows ? total : before.st_size;
    owner_changed = owner_changed && !grows;

    // The whole table in one call from one buffer: a record that changes length moves every
    // record behind it, and a host killed between calls of its own (a crash, a watchdog's
    // SIGKILL) would leave the moved records half in their old places, a table no caller wrote.
    // A short write is a failure and is not retried: it means the partition is full.
    uint8_t buf[kTableRoom];
    size_t end = encode_table(table, count, buf);
    ssize_t written = write(fd.get(), buf, end);
    if (written != static_cast<ssize_t>(end)) {
        if (written > 0) {
            drop_added(fd.get(), before.st_size);
        }
        return -1;
    }

    // The value must survive a power cut before success is reported.
    off_t size = 0;
    if (!cut_stale_tail(fd.get(), static_cast<off_t>(end), &size)) {
        return -1;
    }
    off_t total_end = static_cast<off_t>(end);
    bool same = !owner_changed && size_at_write == total_end && size == total_end;
    if (sync_store(fd.get(), same) != 0) {
        return -1;
    }
    return static_cast<int32_t>(kHeaderSize + table[count - 1].length);
}
