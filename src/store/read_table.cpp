// pelk_read: loads the store file into a caller's record table.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "pelk.h"
#include "read_store.h"
#include "store_file.h"
#include "store_format.h"

namespace pelk {

int32_t read_store(nv_persist_params* table, bool* left_behind) {
    bool missing = false;
    UniqueFd fd = open_store(StoreAccess::kRead, &missing);
    if (!fd.ok()) {
        return missing ? kStoreMissing : kStoreUnreadable;
    }

    uint8_t header[kHeaderSize];
    uint8_t value[NV_RECORD_MAX];
    int32_t count = 0;
    bool stopped = false;
    // Each header and each value is one read call, and a short read is never retried: a header
    // that can't be read whole marks the end of the data. A failed read is not an end, though:
    // a table cut short there would be written back by the item command without the records
    // after it. Nor is EINTR retried, here or in the writer: the file is a regular one on a local
    // partition (open_store refuses anything else, and opens without waiting on a FIFO), whose
    // reads and writes the kernel doesn't break off for a signal handler (signal(7)).
    for (int headers = 0;; ++headers) {
        ssize_t got = read(fd.get(), header, sizeof(header));
        if (got < 0) {
            return kStoreUnreadable;
        }
        if (got != static_cast<ssize_t>(sizeof(header))) {
            break;
        }
        HeaderVerdict verdict = judge_header(header, headers, count);
        if (verdict == HeaderVerdict::kEndOfData) {
            break;
        }
        if (stops(verdict)) {
            stopped = true;
            break;
        }
        uint8_t length = header[2];
        got = read(fd.get(), value, length);
        if (got < 0) {
            return kStoreUnreadable;
        }
        if (verdict != HeaderVerdict::kKeep) {
            continue;
        }

        nv_persist_params* record = &table[count];
        record->item_id = header[0];
        record->locked = header[1];
        record->length = length;
        // A value cut short by the end of the file leaves the record's value as it was; the
        // record still counts, and the next header read finds the end.
        if (length != 0 && got == static_cast<ssize_t>(length)) {
            memcpy(record->value, value, length);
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
