// pelk_write: writes a caller's record table to the store file.
//
// How a write stays whole. A table is at most 40 bytes at offset 0, inside the file's first
// 512-byte sector, which storage is taken to write whole: each write call reaches storage all or
// nothing. Between two syncs, though, a file system that keeps fsync's promise may put any of the
// changes made since the last one on storage, in any order, and a power cut keeps any such subset:
// a write's bytes without the size it set, the size without the bytes, a cut without the write
// before it, a new file's bytes without its name in the directory. A kill (a crash of the host, a
// watchdog's SIGKILL) keeps the calls made so far. Each step below keeps every state either of
// these leaves reading as the old table or the new one, an acknowledged write kept:
//
//   - The old bytes a growth would join. A file that is to grow (shorter than the new table, so
//     under 40 bytes) is read first. One or two bytes of a header cut short at its end, or the
//     part of a last value that is there, would take the growth's zeros into a record (01 01 and
//     zeros are a fixed address of zeros, locked for good). They were never a record or a value
//     to the reader, so they are cut off, and the cut synced, before the file grows.
//   - Zeros first. When the new table moves records the file holds (a length changed in front of
//     them), the table cut off at the old size is one no caller wrote, its last record torn. The
//     file is grown with zeros and synced first: zeros are no records (three behind a record end
//     the data), so the file reads as the old table until the table is written, and the table is
//     then a rewrite in place.
//   - The append without growth. When the old bytes are the new table's first records, no record
//     moves: the table cut off at the old size is the old table, and any size past it holds the
//     rest of the table or zeros. The table is written at once, and synced with its new size.
//   - Zeros behind a shorter table. A write over a longer file fills the old bytes behind its
//     table with zeros in the same write call, to 43 bytes at most: until the cut is on storage
//     the data ends at those zeros (or at the file's end, when fewer than three are left), and
//     the old bytes past them are never read. A write that can't reach that far under the
//     file-size limit is refused before its first byte.
//   - The cut after the sync. The table and its zeros are synced before the file is cut, and the
//     cut then: on storage before the table, the cut would take the old table's end off, a moved
//     record at the end, a fixed address left as a header without its value.
//   - The name's sync. The first records put into an empty file (created now, or left empty by a
//     failed write) are durable only with the file's name: the directory is synced after the
//     file. Without it a power cut can leave no file, and the next write would take another
//     address.
//   - The choice of sync. A write that changed neither the size nor the owner since they were
//     last synced (a rewrite in place, a table written over a growth synced first) ends in
//     fdatasync, which writes the data and not the inode: the call sends one flush where fsync's
//     journal commit on ext4 sends two, and a burst of such writes (a factory line writes the
//     address and both items in a row) one each, their times going into one commit. A lone
//     rewrite saves only the call's own time and flushes: the journal commits its times a few
//     seconds later, at one flush more in all than fsync would have cost, with no caller waiting
//     (bench/README.md has the figures). Any other write ends in fsync, which is what keeps a new
//     owner, "bluetooth", and a new size.
//
// A failed call ends the write with -1 and nothing is retried: it leaves what a kill there would,
// and a write cut short is undone as far as it grew the file (drop_added). Two writers at once
// are not provided for: callers keep to one.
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

using pelk::HeaderVerdict;
using pelk::kHeaderSize;
using pelk::kLongestFill;
using pelk::kLongestTable;

// What a write cut short added past the old data is cut off again: a record torn at the end, a
// fixed address locked without its value, would refuse every retry. Within it nothing is cut,
// since the cut would take old records too. In practice only a write over an empty file is cut
// short (a full partition stops a write where the file needs a new block, and a store file fits
// in one), and it is left empty. A file another process cut shorter meanwhile is left so, never
// grown again with zeros.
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
    bool capped = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kLongestFill;
    *room = static_cast<off_t>(capped ? kLongestFill : limit.rlim_cur);
    return true;
}

// How far the write reaches over a file of the old size, or -1 when the room doesn't leave the
// zeros that must follow the table there.
off_t fill_end(off_t end, off_t before, off_t room) {
    if (before <= end) {
        return end;
    }
    off_t fill = before < room ? before : room;
    const off_t mark_end = end + static_cast<off_t>(kHeaderSize);
    off_t needed = before < mark_end ? before : mark_end;
    return fill < needed ? -1 : fill;
}

// The end of what the reader takes from the old bytes as whole headers and values: past it, only
// a header or a value cut short by the file's end, which the reader never stored. Past a mark
// or a stop nothing is read at all, whatever follows.
off_t data_end(const uint8_t* old, size_t size) {
    size_t pos = 0;
    int kept = 0;
    pelk::WalkStep step;
    for (int headers = 0; pelk::walk_step(old, size, &pos, headers, kept, &step); ++headers) {
        if (step.verdict == HeaderVerdict::kEndOfData || pelk::stops(step.verdict)) {
            return static_cast<off_t>(size);
        }
        if (step.value_cut) {
            return static_cast<off_t>(step.header_at + kHeaderSize);
        }
        kept += step.verdict == HeaderVerdict::kKeep ? 1 : 0;
    }
    return static_cast<off_t>(pos);
}

// Whether the file's first size bytes are the new table's first records, whole.
bool is_prefix(const uint8_t* old, off_t size, const uint8_t* buf, const nv_persist_params* table,
               unsigned count) {
    if (memcmp(old, buf, static_cast<size_t>(size)) != 0) {
        return false;
    }
    off_t boundary = 0;
    for (unsigned i = 0; i < count && boundary < size; ++i) {
        boundary += static_cast<off_t>(pelk::record_size(table[i]));
    }
    return boundary == size;
}

bool resize_synced(int fd, off_t size) {
    return ftruncate(fd, size) == 0 && fsync(fd) == 0;
}

// Readies a file shorter than the new table for it; *size is the file's size, and becomes the
// old data's size when a tail is cut off, and *grown tells whether the file now has the table's
// size and its owner on storage.
bool prepare_growth(int fd, const uint8_t* buf, const nv_persist_params* table, unsigned count,
                    off_t total, off_t* size, bool* grown) {
    if (*size == 0) {
        return true;
    }
    uint8_t old[kLongestTable];
    if (pread(fd, old, static_cast<size_t>(*size), 0) != *size) {
        return false;
    }
    off_t end = data_end(old, static_cast<size_t>(*size));
    if (end < *size) {
        if (!resize_synced(fd, end)) {
            return false;
        }
        *size = end;
    }
    *grown = !is_prefix(old, *size, buf, table, count);
    return !*grown || resize_synced(fd, total);
}

// A write into an empty file gives the file its first records: its name in the directory is then
// made durable too.
bool sync_name() {
    pelk::UniqueFd dir = pelk::open_store_dir();
    return dir.ok() && fsync(dir.get()) == 0;
}

}  // namespace

int32_t pelk_write(nv_persist_params* table, unsigned char count) {
    // Process-wide and deliberately left in place: files the host creates afterwards get it too.
    umask(066);

    // No O_TRUNC, and no unlinking on a failure: where a table stood the file is never empty or
    // gone, or the next write would take a new address.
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
    off_t fill = fill_end(total, before.st_size, room);
    if (fill < 0) {
        return -1;
    }

    // The whole table in one call from one buffer, zeroed whole for the zeros behind the table:
    // a host killed between calls of its own would leave moved records half in their places.
    uint8_t buf[kLongestFill] = {};
    pelk::encode_table(table, count, buf);
    off_t size = before.st_size;
    bool grown = false;
    if (size < total && !prepare_growth(fd.get(), buf, table, count, total, &size, &grown)) {
        return -1;
    }

    // A short write is a failure and is not retried: it means the partition is full.
    ssize_t written = write(fd.get(), buf, static_cast<size_t>(fill));
    if (written != fill) {
        if (written > 0) {
            drop_added(fd.get(), size);
        }
        return -1;
    }

    // A file whose name was taken away meanwhile holds the records where no one can open them.
    struct stat after;
    if (fstat(fd.get(), &after) != 0 || after.st_nlink == 0) {
        return -1;
    }
    if (after.st_size > total) {
        if (fdatasync(fd.get()) != 0 || !resize_synced(fd.get(), total)) {
            return -1;
        }
    } else {
        bool in_place = grown || (!owner_changed && before.st_size == total);
        bool synced =
            in_place && after.st_size == total ? fdatasync(fd.get()) == 0 : fsync(fd.get()) == 0;
        if (!synced) {
            return -1;
        }
    }
    if (before.st_size == 0 && !sync_name()) {
        return -1;
    }
    return static_cast<int32_t>(pelk::record_size(table[count - 1]));
}
