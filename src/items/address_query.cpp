// pelk_is_random_addr: whether the stored device address is a random one.
#include <stdint.h>
#include <string.h>

#include "pelk.h"
#include "record_search.h"

// A missing, unreadable or empty file and a file without the address all answer 0, the same as
// a fixed address: the query has no failure result.
int32_t pelk_is_random_addr(void) {
    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    int32_t count = pelk_read(table);
    if (count < 1) {
        return 0;
    }
    int32_t found = pelk::find_record(table, count, NV_ITEM_BD_ADDR);
    return found >= 0 && table[found].locked == 0 ? 1 : 0;
}
