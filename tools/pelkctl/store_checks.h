// doctor's checks of the store file itself: what is at the path, its owner, mode, access and
// label, and its records as the library's reader walks them.
#ifndef PELKCTL_STORE_CHECKS_H
#define PELKCTL_STORE_CHECKS_H

#include <stddef.h>
#include <stdint.h>

#include "check_report.h"
#include "store_records.h"

namespace pelkctl {

// Returns the records seen, through records, when the file could be read; item is the item a
// write is about (1 to 3), or 0 for any of them.
void check_store_file(Diagnosis* d, const Facts& facts, int32_t item, StoreRecords* records,
                      bool* have_records);
// The table the item command could write at most: the records kept, and the items 1 to 3 not
// among them, as their rows in nvItems make them, while there is room.
size_t largest_table(const StoreRecords& records);
const char* address_kind(const StoreRecords& records);

}  // namespace pelkctl

#endif  // PELKCTL_STORE_CHECKS_H
