// pelk_read: loads the store file into a caller's record table.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "pelk.h"
#include "read_store.h"
#include "store_file.h"

namespace {

constexpr size_t kHeaderSize = 3;

// The most headers one read takes, skipped ones included. A file the library wrote never holds
// more than its longest table, 4 records of 10 bytes, in any state a power cut leaves: a cut of
// a write that grew the file can leave all of its new length as zeros, read as skipped records
// of item 0, and the 40 bytes hold at most 13 headers, records and zeros together. So the bound
// never stops short on such a file, and a file of any size costs at most 13 headers, 13 values
// and one more header read, which tells whether data was left behind.
constexpr int kLongestTable = NV_TABLE_CAPACITY * (kHeaderSize + NV_VALUE_MAX);
constexpr int kMaxHeaders = kLongestTable / static_cast<int>(kHeaderSize);

// A record that is read past and not stored, rather than ending the data: a fixed address stored
// behind it must still be seen, or the next write through the item command would replace it.
// Two kinds are skipped: a value above the 7-byte room, and item 0. There is no item 0, and
// zeros are what a power cut leaves where the file grew (ext4 can commit the new size before the
// appended bytes); left out of the table, they are never written back, and the next write cuts
// them off.
bool skipped(const uint8_t (&header)[kHeaderSize]) {
    return header[2] > NV_VALUE_MAX || header[0] == 0;
}

}  // namespace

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
        // A whole header past the bound, or past the fourth record (the table has no room for a
        // fifth): only a damaged or foreign file holds one, and reading stops there, with data
        // left behind.
        if (headers == kMaxHeaders || count == NV_TABLE_CAPACITY) {
            stopped = true;
            break;
        }
        uint8_t length = header[2];
        got = read(fd.get(), value, length);
        if (got < 0) {
            return kStoreUnreadable;
        }
        if (skipped(header)) {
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
