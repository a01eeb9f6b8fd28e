// The hand-written baselines that pelk_bench sets beside each library call, on the same store
// file:
//   SameCalls      the system calls the library makes, in the same order, made directly: what
//                  is left between it and the library is the library's own overhead;
//   SameCallsFdatasync
//                  the calls of the writer as it was when it trusted the size and owner it
//                  found: the owner given at every write, no sync before the first byte, and
//                  fdatasync for a rewrite that found the size and owner it leaves;
//   FloorCalls     the fewest calls the job needs at all: a read is one open, one read of the
//                  whole file and one close; a write is one open, its status (which spares the
//                  cut of a file that is not longer), the same account lookups, the owner
//                  change, one write of all records, fsync and one close.
//                  What is left between it and the library is the price of the reader's status
//                  check, the writer's sync before its first byte, the mask and the size-limit
//                  check;
//   AtomicReplace  what an integrator would write for a durable small file: the table written
//                  to a new file beside the store, given to its owner and fsynced, renamed over
//                  the store, and the directory fsynced (its reads are the floor's).
// All return what pelk_read and pelk_write return, so that the benchmark can check them.
#ifndef PELK_BENCH_BASELINES_H
#define PELK_BENCH_BASELINES_H

#include <stdint.h>
#include <string.h>

#include "pelk.h"

struct SameCalls {
    static int32_t read_table(nv_persist_params* table);
    static int32_t write_table(const nv_persist_params* table, unsigned char count);
};

struct SameCallsFdatasync {
    static int32_t read_table(nv_persist_params* table) {
        return SameCalls::read_table(table);
    }
    static int32_t write_table(const nv_persist_params* table, unsigned char count);
};

struct FloorCalls {
    static int32_t read_table(nv_persist_params* table);
    static int32_t write_table(const nv_persist_params* table, unsigned char count);
};

struct AtomicReplace {
    static int32_t read_table(nv_persist_params* table);
    static int32_t write_table(const nv_persist_params* table, unsigned char count);
};

// The item command and the address query on top of a baseline's table calls, as the library
// builds them on pelk_read and pelk_write: same table, same search (the first match). The lock
// rule is the library's alone: a baseline write is given the table the library's write will
// produce, worked out beforehand, and the benchmark's check of every outcome against the
// library's shows that it is the same.
namespace baseline_items {

inline int32_t find_record(const nv_persist_params* table, int32_t count, uint32_t item) {
    for (int32_t i = 0; i < count; ++i) {
        if (table[i].item_id == item) {
            return i;
        }
    }
    return -1;
}

// A read of item 1 (the address).
template <class Store>
int32_t cmd_read_address(nv_item_value* value) {
    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    int32_t count = Store::read_table(table);
    int32_t found = find_record(table, count, NV_ITEM_BD_ADDR);
    if (found < 0) {
        return NV_FAIL;
    }
    memcpy(value->bd_addr, table[found].value, sizeof(value->bd_addr));
    return NV_OK;
}

// A write of one item that the library accepts: the table read as the library reads it, then
// PRODUCED, the COUNT records the library's write makes of it, written as the library writes it.
template <class Store>
int32_t cmd_write(const nv_persist_params* produced, unsigned char count) {
    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    Store::read_table(table);
    return Store::write_table(produced, count) == -1 ? NV_FAIL : NV_OK;
}

template <class Store>
int32_t is_random_addr() {
    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    int32_t count = Store::read_table(table);
    int32_t found = find_record(table, count, NV_ITEM_BD_ADDR);
    return found >= 0 && table[found].locked == 0 ? 1 : 0;
}

}  // namespace baseline_items

#endif  // PELK_BENCH_BASELINES_H
