/*
 * Classifies the store file's bytes record by record and answers, from the resulting tally, what a
 * write of an item would do to the file. walk_store_file opens and reads the file, then hands the
 * bytes to walk_store, which lets pelk::walk_step judge each header and only counts the verdicts.
 * The remaining functions are plain arithmetic on a filled StoreWalk, so a walk must have
 * succeeded before their answers mean anything.
 */
#include "store_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "store_format.h"
#include "store_path.h"
#include "store_policy.h"
#include "unique_fd.h"

namespace pelkctl {

void walk_store(const uint8_t* bytes, size_t size, size_t file_size, StoreWalk* walk) {
    *walk = StoreWalk();
    size_t at = 0;
    pelk::WalkStep step;
    for (int headers = 0;; ++headers) {
        if (!pelk::walk_step(bytes, size, &at, headers, walk->kept, &step)) {
            walk->tail = size - at;
            return;
        }
        const uint8_t* header = bytes + step.header_at;
        size_t length = header[2];
        switch (step.verdict) {
            case pelk::HeaderVerdict::kEndOfData:
                walk->past_end = file_size - at;
                return;
            case pelk::HeaderVerdict::kStopAtBound:
            case pelk::HeaderVerdict::kStopAtFifth:
                walk->stopped_at_bound = step.verdict == pelk::HeaderVerdict::kStopAtBound;
                walk->stopped_at_fifth = !walk->stopped_at_bound;
                walk->unread = file_size - at;
                return;
            case pelk::HeaderVerdict::kSkipTooLong:
                ++walk->overlong;
                walk->skipped_bytes += at - step.header_at;
                continue;
            case pelk::HeaderVerdict::kSkipItemZero:
                ++walk->item_zero;
                walk->skipped_bytes += at - step.header_at;
                continue;
            case pelk::HeaderVerdict::kKeep:
                break;
        }
        // Overwritten by each kept record, so the value left at the end belongs to the last one.
        walk->value_cut = step.value_cut;
        uint8_t item = header[0];
        if (item == NV_ITEM_BD_ADDR) {
            ++walk->address_records;
            // The counter is already raised, so the first address record gives 1 and is excluded.
            // A random address followed by a fixed one leaves address_locked false and sets this
            // flag.
            walk->later_address_locked =
                walk->later_address_locked || (walk->address_records > 1 && header[1] != 0);
        }
        // The item is a raw file byte up to 255, so the bound protects the arrays. Repeats and
        // higher items still count in kept and kept_bytes.
        if (item <= NV_MAX_STORED && !walk->has_item[item]) {
            walk->has_item[item] = true;
            walk->length[item] = static_cast<uint8_t>(length);
            walk->locked[item] = header[1] != 0;
            if (item == NV_ITEM_BD_ADDR) {
                walk->address_locked = header[1] != 0;
            }
        }
        walk->kept_bytes += pelk::kHeaderSize + length;
        ++walk->kept;
    }
}

int walk_store_file(StoreWalk* walk) {
    static_assert(pelk::kReadReach <= kWalkBytes, "the read covers what the reader reaches");
    // Static, so calls share one buffer; walk_store keeps only counts, no pointer into it.
    static uint8_t bytes[kWalkBytes];
    pelk::UniqueFd fd(open(kStorePath, O_RDONLY | pelk::kStoreOpenFlags));
    if (!fd.ok()) {
        return errno;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return errno;
    }
    ssize_t got = read(fd.get(), bytes, sizeof(bytes));
    if (got < 0) {
        return errno;
    }
    // Bytes appended between the fstat and the read lie past the size: the walk stops at it.
    size_t size = static_cast<size_t>(st.st_size);
    size_t used = static_cast<size_t>(got) < size ? static_cast<size_t>(got) : size;
    walk_store(bytes, used, size, walk);
    return 0;
}

bool left_behind(const StoreWalk& walk) {
    return walk.stopped_at_bound || walk.stopped_at_fifth;
}

size_t unused_bytes(const StoreWalk& walk) {
    // The last three are each set just before a different return of walk_store, so at most one is
    // nonzero and no byte counts twice.
    return walk.skipped_bytes + walk.tail + walk.past_end + walk.unread;
}

bool item_command_rewrites(const StoreWalk& walk, int item) {
    if (left_behind(walk)) {
        return false;
    }
    int count = walk.kept;
    if (!walk.has_item[item]) {
        ++count;
    }
    // Three kept records pass if the item is among them; if it isn't, the count becomes 4 and
    // fails.
    return count <= NV_MAX_STORED;
}

size_t table_after_write(const StoreWalk& walk, int item) {
    int length = nvItems[item - 1].length;
    // A negative length must not reach the cast, where it would become a huge size.
    size_t row = pelk::kHeaderSize + static_cast<size_t>(length > 0 ? length : 0);
    if (!walk.has_item[item]) {
        return walk.kept_bytes + row;
    }
    if (walk.locked[item]) {
        return walk.kept_bytes;
    }
    // A 9-byte address record and a 10-byte item 2 make 19; a one-byte value gives 19 - 10 + 4 =
    // 13.
    return walk.kept_bytes - (pelk::kHeaderSize + walk.length[item]) + row;
}

}  // namespace pelkctl
