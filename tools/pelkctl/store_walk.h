// The store file's bytes as the library's reader sees them, record by record: what it keeps, what
// it skips, and what it never reaches. It follows the reader's own judge of a header, so that a
// new verdict there is one new case here. show and get tell from it what the reader left unused,
// and doctor judges the store by it.
#ifndef PELKCTL_STORE_WALK_H
#define PELKCTL_STORE_WALK_H

#include <stddef.h>
#include <stdint.h>

#include "pelk.h"

namespace pelkctl {

struct StoreWalk {
    int kept = 0;                            // records the reader returns
    int overlong = 0;                        // skipped: a length above the value room
    int item_zero = 0;                       // skipped: item 0, as zeros left by a power cut read
    size_t skipped_bytes = 0;                // the skipped records' bytes
    bool has_item[NV_MAX_STORED + 1] = {};   // items 1 to 3 among the kept records
    uint8_t length[NV_MAX_STORED + 1] = {};  // the value length of each item's first record
    bool locked[NV_MAX_STORED + 1] = {};     // and whether it is locked
    bool address_locked = false;             // the first kept record of item 1 is locked
    int address_records = 0;                 // kept records of item 1: only the first is ever read
    bool later_address_locked = false;       // a later one is locked
    size_t kept_bytes = 0;                   // the kept records' size, as the writer lays them out
    bool value_cut = false;  // the last record's value runs past the end of the file
    size_t tail = 0;         // 1 or 2 bytes after the last record: a header cut short
    // Three zero bytes behind a record end the data: past_end is what lies from them on, zeros a
    // write left or old bytes its cut had yet to take off. The next write cuts it off.
    size_t past_end = 0;
    // The reader stopped at a whole header it won't take: a fifth record's, or one past its bound
    // on the headers one read takes. unread is what it left behind, which the item command
    // refuses to drop: it writes nothing over such a file.
    bool stopped_at_fifth = false;
    bool stopped_at_bound = false;
    size_t unread = 0;
};

// Every byte the reader can reach (pelk::kReadReach), in a buffer of a page: what lies past the
// buffer is counted from the file's size, never read.
constexpr size_t kWalkBytes = 4096;

// Walks bytes (size of them, the file's first bytes) as the reader does; file_size is the whole
// file's, which may be larger than what was read.
void walk_store(const uint8_t* bytes, size_t size, size_t file_size, StoreWalk* walk);

// Opens the store file for reading, with the library's flags, and walks what the reader can reach
// of it. The file's size is the opened file's own: one taken from the path earlier may be older
// than the bytes read, and a file that grew meanwhile would leave a negative remainder. 0, or the
// error of the open, the fstat or the read.
int walk_store_file(StoreWalk* walk);

// Whether the reader left data behind: a table that is not all the file holds is never written
// back.
bool left_behind(const StoreWalk& walk);

// Bytes the reader reads past or never reaches: skipped records, a cut value's missing part
// aside, a tail, what lies from the end of the data on, and what lies past a stop.
size_t unused_bytes(const StoreWalk& walk);

// Whether a write through pelk_cmd of item (1 to 3) would write the file back rather than fail
// on its records: not when the reader left data behind, nor when the item would be a fourth
// record. A locked record of the item counts as written back (NV_LOCKED).
bool item_command_rewrites(const StoreWalk& walk, int item);

// The size of the table a write of item makes: the records kept, with item's own as its row in
// nvItems makes it, in place or added; a locked record is written back as it stands.
size_t table_after_write(const StoreWalk& walk, int item);

}  // namespace pelkctl

#endif  // PELKCTL_STORE_WALK_H
