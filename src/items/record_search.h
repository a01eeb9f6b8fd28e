// Lookup of an item in a loaded record table, shared by the item command and the address query.
#ifndef PELK_ITEMS_RECORD_SEARCH_H
#define PELK_ITEMS_RECORD_SEARCH_H

#include <stdint.h>

#include "pelk.h"

namespace pelk {

// Index of the first of table[0..count) whose item_id is item, or -1. The first match wins when
// a damaged file holds the same item twice.
inline int32_t find_record(const nv_persist_params* table, int32_t count, uint32_t item) {
    for (int32_t i = 0; i < count; ++i) {
        if (table[i].item_id == item) {
            return i;
        }
    }
    return -1;
}

}  // namespace pelk

#endif  // PELK_ITEMS_RECORD_SEARCH_H
