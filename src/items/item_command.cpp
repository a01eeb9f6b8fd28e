// pelk_cmd: read or write one item under the lock rule.
#include <stdint.h>
#include <string.h>

#include "pelk.h"
#include "read_table.h"
#include "record_search.h"

namespace {

constexpr size_t kBdAddrSize = sizeof(nv_item_value::bd_addr);

// Items 1 to 3, as one unsigned comparison so that 0 and every negative number fall outside.
bool valid_item(int32_t item) {
    return static_cast<uint32_t>(item) - 1u < NV_MAX_STORED;
}

int32_t write_back(nv_persist_params* table, int32_t count, int32_t success) {
    return pelk_write(table, static_cast<unsigned char>(count)) == -1 ? NV_FAIL : success;
}

int32_t write_item(nv_persist_params* table, int32_t count, int32_t found, int32_t item,
                   const nv_item_value* value, int32_t is_random) {
    if (found >= 0 && table[found].locked != 0) {
        // A locked item is never replaced, but the unchanged table is still written back.
        return count > NV_MAX_STORED ? NV_FAIL : write_back(table, count, NV_LOCKED);
    }

    int32_t index = found;
    if (index < 0) {
        index = count++;
    }
    if (count > NV_MAX_STORED) {
        return NV_FAIL;
    }

    // Rows are found by position; the row's item_id column is not consulted.
    const nv_item_def& row = nvItems[item - 1];
    nv_persist_params& record = table[index];
    record.item_id = static_cast<uint32_t>(item);
    record.locked = static_cast<uint32_t>(row.locked);
    record.length = static_cast<uint8_t>(row.length);
    if (item == NV_ITEM_BD_ADDR) {
        if (is_random != 0) {
            record.locked = 0;
        }
        memcpy(record.value, value->bd_addr, kBdAddrSize);
    } else {
        record.value[0] = static_cast<uint8_t>(value->num);
    }
    return write_back(table, count, NV_OK);
}

void read_item(const nv_persist_params& record, int32_t item, nv_item_value* value) {
    if (item == NV_ITEM_BD_ADDR) {
        memcpy(value->bd_addr, record.value, kBdAddrSize);
    } else {
        value->num = record.value[0];
    }
}

}  // namespace

int32_t pelk_cmd(int32_t op, int32_t item, nv_item_value* value, int32_t is_random) {
    if (value == nullptr) {
        return NV_FAIL;
    }

    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    bool left_behind = false;
    int32_t count = pelk::read_store(table, &left_behind);
    if (count < 0) {
        // Only when nothing is at the path does a write start an empty table: a file there that
        // couldn't be read (an I/O error, a refused file) may hold a fixed address, which a table
        // written without it would drop.
        if (op == NV_CMD_READ || (op == NV_CMD_WRITE && count != pelk::kStoreMissing)) {
            return NV_FAIL;
        }
        count = 0;
    }
    if (!valid_item(item)) {
        return NV_FAIL;
    }

    int32_t found = pelk::find_record(table, count, static_cast<uint32_t>(item));
    if (op == NV_CMD_WRITE) {
        // A table that is not all the file holds is never written back: a fixed address behind
        // where the read stopped would be dropped, and the next write of item 1 would replace it.
        if (left_behind) {
            return NV_FAIL;
        }
        return write_item(table, count, found, item, value, is_random);
    }
    if (op != NV_CMD_READ) {
        return NV_UNSUPPORTED;
    }
    if (found < 0) {
        return NV_FAIL;
    }
    read_item(table[found], item, value);
    return NV_OK;
}
