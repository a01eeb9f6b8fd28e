// The store file's bytes as the library's reader sees them, told apart record by record: what it
// keeps, what it skips, and what it never reaches. The one place pelkctl reads the file format.
#ifndef PELKCTL_STORE_RECORDS_H
#define PELKCTL_STORE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "pelk.h"

namespace pelkctl {

struct StoreRecords {
    int kept = 0;                 // records the reader returns
    int overlong = 0;             // skipped: a length above the 7 bytes of value room
    int item_zero = 0;            // skipped: item 0, as zeros left by a power cut read
    bool has_item[4] = {};        // items 1 to 3 among the kept records
    bool address_locked = false;  // the first kept record of item 1 is locked
    size_t kept_bytes = 0;        // the kept records' size, as the writer would lay them out
    bool value_cut = false;       // the last record's value runs past the end of the file
    size_t tail = 0;              // 1 or 2 bytes after the last record: a header cut short
    // The reader stopped at a whole header it won't take: a fifth record's, or one past its bound
    // on the headers one read takes. unread is what it left behind, which the item command
    // refuses to drop: it writes nothing over such a file.
    bool stopped_at_fifth = false;
    bool stopped_at_bound = false;
    size_t unread = 0;
};

// The most headers one read of the library takes, skipped ones included: as many as the longest
// table, 4 records of 3 + 7 bytes, holds. The library doesn't export its bound;
// tools/pelkctl/tests holds this one to it with a file a header past it.
constexpr int kReaderHeaders = NV_TABLE_CAPACITY * (3 + NV_VALUE_MAX) / 3;

// Walks bytes (size of them, the file's first bytes) as the reader does; file_size is the whole
// file's, which may be larger than what was read.
void walk_records(const uint8_t* bytes, size_t size, size_t file_size, StoreRecords* records);

// Whether a write through pelk_cmd of item (1 to 3) would write the file back rather than fail
// on its records: not when the reader left data behind, nor when the item would be a fourth
// record. A locked record of the item counts as written back (NV_LOCKED).
bool item_command_rewrites(const StoreRecords& records, int item);

}  // namespace pelkctl

#endif  // PELKCTL_STORE_RECORDS_H
