// pelk_write: writes a caller's record table to the store file.
//
// How a write stays whole. A table is at most 40 bytes at offset 0, inside the file's first
// 512-byte sector, which storage is taken to write whole: each write call reaches storage all or
// nothing. Between two syncs, though, a file system that keeps fsync's promise may put any of the
// changes made since the last one on storage, in any order, and a power cut keeps any such subset:
// a write's bytes without the size it set, the size without the bytes, a cut without the write
// before it, an owner change or not, a new file's bytes without its name in the directory. A kill
// (a crash of the host, a watchdog's SIGKILL) keeps the calls made so far, in memory only until
// some later sync. pelk_write takes the steps below in this order, each a function of the same
// name, so that every state either leaves reads as the old table or the new one, an acknowledged
// write kept with its owner:
//
//   1. plan_write. The table is checked and laid out in one buffer, zeros behind it, to be
//      written in one call: a host killed between calls of its own would leave moved records half
//      in their places. A write over a longer file reaches past its table with zeros, to 43 bytes
//      at most: until the cut is on storage the data ends at those zeros (or at the file's end,
//      when fewer than three are left), and the old bytes past them are never read. A write the
//      file-size limit leaves no room for is refused before its first byte.
//   2. sync_what_was_found. What the open found (the bytes, the size, the owner) may be what an
//      earlier write, killed or failed before its sync, left in memory only: records appended, a
//      size set by a growth or a cut, the owner bluetooth given to a root-owned file. Nothing the
//      write reads tells such a file from one a completed write left, so a file that holds
//      anything is synced with fsync before its first byte, which covers the data, the size and
//      the owner whatever left them, and an owner changed by this call with them. A file found
//      empty (made now, or left empty by a write that failed) holds nothing to sync; its name is
//      made durable instead, before its first records: fsync doesn't cover the name, and a file
//      that already holds records can't tell the next write whether its name was ever synced.
//      Synced first, a file with records always has a durable name, and a failure here leaves it
//      empty, for the next write to sync again.
//   3. read_old_bytes, 4. cut_unread_tail. A file that is to grow (shorter than the new table, so
//      under 40 bytes) is read first, and must be read whole: bytes it didn't read (another
//      process cut the file meanwhile) can't be judged. One or two bytes of a header cut short at
//      its end, or the part of a last value that is there, would take the growth's zeros into a
//      record (01 01 and zeros are a fixed address of zeros, locked for good). They were never a
//      record or a value to the reader, so they are cut off, and the cut synced.
//   5. grow_with_zeros. When the new table moves records the file holds (a length changed in
//      front of them), the table cut off at the old size is one no caller wrote, its last record
//      torn. The file is grown to the table's size with zeros and synced first: zeros are no
//      records (three behind a record end the data), so it reads as the old table until the table
//      is written, and the table is then a rewrite in place. When the old bytes are the new
//      table's first records, no record moves and there is no such step: the table cut off at the
//      old size is the old table, and any size past it holds the rest of the table or zeros.
//   6. write_table. The one write. A file whose name was taken away meanwhile holds the records
//      where no one can open them, and fails the write.
//   7. sync_table. Past step 2 the write changes only the file's data and size (an owner already
//      right is left alone, since fchown with the same ids would dirty the inode), so fdatasync
//      covers all it did, as it covers each resize of steps 4, 5 and 8. Only a file found empty
//      ends in fsync: its owner, new or left by a killed write, was never synced. An fsync at the
//      end of every write, without step 2, does not hold: between the write and its sync a size
//      an earlier write left in memory can still be lost under the new bytes (a growth cut back
//      to the old size, its records torn). With step 2 it would commit the journal for the
//      write's own times in the call, a third flush. As it is, a same-size rewrite after a
//      completed write costs one flush more in the call than a writer that trusted what it
//      found (the sync of a clean inode is a flush alone), and the commit of its times waits for
//      the journal's next one; a burst pays a commit at each write, for the times of the write
//      before (bench/README.md has the figures).
//   8. cut_after_sync. The cut comes after that sync, and is synced: on storage before the table,
//      it would take the old table's end off, a moved record at the end, a fixed address left as
//      a header without its value.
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
#include "store_policy.h"

namespace {

using pelk::HeaderVerdict;
using pelk::kHeaderSize;
using pelk::kLongestFill;
using pelk::kLongestTable;

// One write, as the steps work it out and leave it for the next.
struct WritePlan {
    uint8_t bytes[kLongestFill];  // the table, then zeros
    uint8_t old[kLongestTable];   // the file's bytes before a growth, as read
    off_t table_end = 0;          // the table's size
    off_t reach = 0;              // how far the one write reaches: the table, and zeros past it
    off_t found_size = 0;         // the file's size as the open found it
    off_t old_end = 0;            // where the old data ends: found_size, less a tail cut off
    bool old_read = false;        // the old bytes were read, for a growth
    off_t size_written = 0;       // the file's size after the write
};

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

// How far the write reaches over a file of the found size, or -1 when the room doesn't leave the
// zeros that must follow the table there.
off_t fill_end(off_t end, off_t found, off_t room) {
    if (found <= end) {
        return end;
    }
    off_t fill = found < room ? found : room;
    const off_t mark_end = end + static_cast<off_t>(kHeaderSize);
    off_t needed = found < mark_end ? found : mark_end;
    return fill < needed ? -1 : fill;
}

bool plan_write(const nv_persist_params* table, unsigned char count, off_t found_size,
                WritePlan* plan) {
    off_t room = 0;
    plan->table_end = table_size(table, count);
    if (plan->table_end < 0 || !write_room(&room) || plan->table_end > room) {
        return false;
    }
    plan->reach = fill_end(plan->table_end, found_size, room);
    if (plan->reach < 0) {
        return false;
    }
    memset(plan->bytes, 0, sizeof(plan->bytes));
    pelk::encode_table(table, count, plan->bytes);
    plan->found_size = found_size;
    plan->old_end = found_size;
    return true;
}

bool sync_what_was_found(int fd, const WritePlan& plan) {
    if (plan.found_size != 0) {
        return fsync(fd) == 0;
    }
    pelk::UniqueFd dir = pelk::open_store_dir();
    return dir.ok() && fsync(dir.get()) == 0;
}

bool read_old_bytes(int fd, WritePlan* plan) {
    if (plan->old_end == 0 || plan->old_end >= plan->table_end) {
        return true;
    }
    plan->old_read = true;
    return pread(fd, plan->old, static_cast<size_t>(plan->old_end), 0) == plan->old_end;
}

bool resize_synced(int fd, off_t size) {
    return ftruncate(fd, size) == 0 && fdatasync(fd) == 0;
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

bool cut_unread_tail(int fd, WritePlan* plan) {
    if (!plan->old_read) {
        return true;
    }
    off_t end = data_end(plan->old, static_cast<size_t>(plan->old_end));
    if (end == plan->old_end) {
        return true;
    }
    plan->old_end = end;
    return resize_synced(fd, end);
}

// Whether the old data is the new table's first records, whole: the new table's records, walked
// by the lengths in its own headers, end where the old data does, and hold the same bytes.
bool old_bytes_begin_the_table(const WritePlan& plan) {
    off_t boundary = 0;
    while (boundary < plan.old_end) {
        boundary += static_cast<off_t>(kHeaderSize + plan.bytes[boundary + 2]);
    }
    return boundary == plan.old_end &&
           memcmp(plan.old, plan.bytes, static_cast<size_t>(plan.old_end)) == 0;
}

bool grow_with_zeros(int fd, WritePlan* plan) {
    if (!plan->old_read || plan->old_end == 0 || old_bytes_begin_the_table(*plan)) {
        return true;
    }
    return resize_synced(fd, plan->table_end);
}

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

// A short write is a failure and is not retried: it means the partition is full.
bool write_table(int fd, WritePlan* plan) {
    ssize_t written = write(fd, plan->bytes, static_cast<size_t>(plan->reach));
    if (written != plan->reach) {
        if (written > 0) {
            drop_added(fd, plan->old_end);
        }
        return false;
    }
    struct stat after;
    if (fstat(fd, &after) != 0 || after.st_nlink == 0) {
        return false;
    }
    plan->size_written = after.st_size;
    return true;
}

bool sync_table(int fd, const WritePlan& plan) {
    return (plan.found_size == 0 ? fsync(fd) : fdatasync(fd)) == 0;
}

bool cut_after_sync(int fd, const WritePlan& plan) {
    return plan.size_written <= plan.table_end || resize_synced(fd, plan.table_end);
}

}  // namespace

int32_t pelk_write(nv_persist_params* table, unsigned char count) {
    // Process-wide and deliberately left in place: files the host creates afterwards get it too.
    umask(pelk::kStoreMask);

    // No O_TRUNC, and no unlinking on a failure: where a table stood the file is never empty or
    // gone, or the next write would take a new address.
    struct stat found;
    pelk::UniqueFd fd = pelk::open_store(pelk::StoreAccess::kWrite, nullptr, &found);
    if (!fd.ok() || !pelk::set_store_owner(fd.get(), found)) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    WritePlan plan;
    if (table == nullptr || !plan_write(table, count, found.st_size, &plan)) {
        return -1;
    }
    int file = fd.get();
    if (!sync_what_was_found(file, plan) || !read_old_bytes(file, &plan) ||
        !cut_unread_tail(file, &plan) || !grow_with_zeros(file, &plan) ||
        !write_table(file, &plan) || !sync_table(file, plan) || !cut_after_sync(file, plan)) {
        return -1;
    }
    return static_cast<int32_t>(pelk::record_size(table[count - 1]));
}
