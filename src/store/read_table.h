// The table reader behind pelk_read, for the item command, which must tell a missing store file
// from one that is there but can't be read.
#ifndef PELK_STORE_READ_TABLE_H
#define PELK_STORE_READ_TABLE_H

#include <stdint.h>

#include "pelk.h"

namespace pelk {

// kStoreMissing when nothing is at the path, kStoreUnreadable when the file is refused or a read
// fails, else the number of records read. A failed read may have filled some of the table's
// records. On success, left_behind (when given) is set to whether the read stopped at its bound or
// at a fifth record with a whole header still to read: the table is then not all the file holds,
// and a write of it would drop the rest.
constexpr int32_t kStoreMissing = -1;
constexpr int32_t kStoreUnreadable = -2;
int32_t read_store(nv_persist_params* table, bool* left_behind = nullptr);

}  // namespace pelk

#endif  // PELK_STORE_READ_TABLE_H
