// pelk_write: writes a caller's record table to the store file.
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelk.h"
#include "store_file.h"
#include "store_format.h"
#include "store_owner.h"

namespace {

using pelk::kHeaderSize;
using pelk::kLongestTable;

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

// Whether a record reads back as written. The file keeps the low 8 bits of item_id and locked:
// an item_id whose low bits are 0 would be read as item 0, which the reader skips, and a lock
// whose low bits are 0 as no lock, so that a fixed address would come back random. Other high
// bits are the format's own loss (item 257 is stored as item 1) and are left to it.
bool reads_back(const nv_persist_params& record) {
    return (record.item_id & 0xFFu) != 0 && (record.locked == 0 || (record.locked & 0xFFu) != 0) &&
           record.length <= NV_VALUE_MAX;
}

// The records' total size, or -1 when a count or a record is out of bounds: a count above the
// table's capacity would read past a caller's table (and write what lies behind it into the
// file), a value above its room past the record, and a record that doesn't read back as written
// would lose an item or a lock.
off_t table_size(const nv_persist_params* table, unsigned char count) {
    if (count > NV_TABLE_CAPACITY) {
        return -1;
    }
    off_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (!reads_back(table[i])) {
            return -1;
        }
        total += static_cast<off_t>(pelk::record_size(table[i]));
    }
    return total;
}

// The furthest offset a write may reach: the process's file-size limit, and no further than the
// buffer. Writing across the limit writes part of the table, and a write that starts at it raises
// SIGXFSZ, whose default action ends the host process: a write that can't fit whole is refused
// before its first byte instead. The write starts at offset 0 and the cut only shrinks, so a
// write's length is the furthest offset the call reaches. False when the limit can't be read.
bool write_room(off_t* room) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
    bool capped = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kLongestTable;
    *room = static_cast<off_t>(capped ? kLongestTable : limit.rlim_cur);
    return true;
}

// A write that shrinks the file fills the old bytes behind the new table with zeros, in the same
// call, as far as the room reaches: ext4 can write the table back before the cut that follows is
// committed, and a power cut would then leave the old file's tail behind the new table, read as
// records no caller wrote. Zeros are no records, and the cut takes them off. Only a foreign file
// longer than the longest table keeps bytes past the zeros until the cut.
size_t fill_end(size_t end, off_t before, off_t room) {
    if (before <= static_cast<off_t>(end)) {
        return end;
    }
    return static_cast<size_t>(before < room ? before : room);
}

// A write that grows a file holding records first grows it with zeros and makes that size
// durable. ext4 can write a file's new bytes back before it commits its new size, and a power cut
// then leaves the new table cut off at the old size: when records moved (one changed length),
// a table no caller wrote, with the record at the end, a fixed address perhaps, cut short. Zeros
// are no records (the reader skips item 0), so until the table is written the file reads as
// before. An empty file needs none of this: cut off at size 0, it reads as before, nothing
// stored.
bool grows_records(off_t before, off_t end) {
    return before != 0 && end > before;
}

bool grow_with_zeros(int fd, off_t end) {
    return ftruncate(fd, end) == 0 && fsync(fd) == 0;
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
// bytes; a new or cut file changes its size and blocks, where fsync's one commit takes the rest
// of the inode along at no cost beyond what fdatasync would pay there. A file grown with zeros
// first had its new size and owner synced then, and its table is such a rewrite.
int sync_store(int fd, bool same_size_and_owner) {
    return same_size_and_owner ? fdatasync(fd) : fsync(fd);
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
    off_t room = 0;
    if (total < 0 || !write_room(&room) || total > room) {
        return -1;
    }
    // Grown with zeros first, the file's new size and its owner are on storage already, and the
    // write that follows changes neither.
    const bool grows = grows_records(before.st_size, total);
    if (grows && !grow_with_zeros(fd.get(), total)) {
        return -1;
    }
    const off_t size_at_write = grows ? total : before.st_size;
    owner_changed = owner_changed && !grows;

    // The whole table in one call from one buffer: a record that changes length moves every
    // record behind it, and a host killed between calls of its own (a crash, a watchdog's
    // SIGKILL) would leave the moved records half in their old places, a table no caller wrote.
    // The buffer is zeroed whole, so that it holds the zeros that follow the table.
    uint8_t buf[kLongestTable] = {};
    pelk::encode_table(table, count, buf);
    size_t fill = fill_end(static_cast<size_t>(total), before.st_size, room);
    // A short write is a failure and is not retried: it means the partition is full.
    ssize_t written = write(fd.get(), buf, fill);
    if (written != static_cast<ssize_t>(fill)) {
        if (written > 0) {
            drop_added(fd.get(), before.st_size);
        }
        return -1;
    }

    // The value must survive a power cut before success is reported.
    off_t size = 0;
    if (!cut_stale_tail(fd.get(), total, &size)) {
        return -1;
    }
    bool same = !owner_changed && size_at_write == total && size == total;
    if (sync_store(fd.get(), same) != 0) {
        return -1;
    }
    return static_cast<int32_t>(pelk::record_size(table[count - 1]));
}
