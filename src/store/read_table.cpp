// pelk_read: loads the store file into a caller's record table.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "pelk.h"
#include "read_table.h"
#include "store_file.h"
#include "store_format.h"

namespace pelk {

int32_t read_store(nv_persist_params* table, bool* left_behind) {
    bool missing = false;
    UniqueFd fd = open_store(StoreAccess::kRead, &missing);
    if (!fd.ok()) {
        return missing ? kStoreMissing : kStoreUnreadable;
    }

    // One read call asks for every byte the walk could reach, so no file, however long or
    // damaged, needs a second: a shorter result is the file's end, and the walk stops within the
    // reach on its own. Taking the table from one call's bytes is what keeps a read made during a
    // write from pairing the header of one write with the value of the next. A short read is not
    // retried: on a regular file it means the end. A failed read is not an end, though: a table
    // cut short there would be written back by the item command without the records after it.
    // Nor is EINTR retried, here or in the writer: the file is a regular one on a local partition
    // (open_store refuses anything else, and opens without waiting on a FIFO), whose reads and
    // writes the kernel doesn't break off for a signal handler (signal(7)).
    uint8_t bytes[kReadReach];
    ssize_t got = read(fd.get(), bytes, sizeof(bytes));
    if (got < 0) {
        return kStoreUnreadable;
    }
    const size_t size = static_cast<size_t>(got);

    int32_t count = 0;
    bool stopped = false;
    size_t pos = 0;
    WalkStep step;
    for (int headers = 0; walk_step(bytes, size, &pos, headers, count, &step); ++headers) {
        if (step.verdict == HeaderVerdict::kEndOfData) {
            break;
        }
        if (stops(step.verdict)) {
            stopped = true;
            break;
        }
        if (step.verdict != HeaderVerdict::kKeep) {
            continue;
        }
        const uint8_t* header = bytes + step.header_at;
        nv_persist_params* record = &table[count];
        record->item_id = header[0];
        record->locked = header[1];
        record->length = header[2];
        // A value cut short by the end of the file leaves the record's value as it was; the
        // record still counts, and the walk ends there.
        if (record->length != 0 && !step.value_cut) {
            memcpy(record->value, header + kHeaderSize, record->length);
        }
        ++count;
    }
    if (left_behind != nullptr) {
        *left_behind = stopped;
    }
    return count;
}

}  // namespace pelk

int32_t pelk_read(nv_persist_params* table) {
    if (table == nullptr) {
        return -1;
    }
    int32_t count = pelk::read_store(table);
    return count < 0 ? -1 : count;
}
