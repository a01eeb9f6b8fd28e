/*
 * libpelk: Bluetooth settings kept in one file on the vendor persist partition.
 *
 * Three items are stored: the device address (item 1, 6 bytes) and two one-byte items (2 and 3).
 * Every call opens, reads or writes, and closes the store file; nothing is kept in memory between
 * calls, no thread is started and nothing is logged. Callers serialise calls that write.
 *
 * This header compiles as C11 and as C++17. The table reader and writer and the lifecycle calls
 * carry C++ (decorated) symbol names and are declared for C++ only.
 */
#ifndef PELK_H
#define PELK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PELK_EXPORT __attribute__((visibility("default")))
#else
#define PELK_EXPORT
#endif

#ifdef __cplusplus
#define PELK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PELK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Store file location, built in. */
#define NV_STORE_DIR "/mnt/vendor/persist/bluetooth"
#define NV_STORE_FILE ".pelk.bin"

/* Buffer sizes: the formatted path, and one encoded record (3 header bytes, up to 257 value). */
#define NV_PATH_MAX 255
#define NV_RECORD_MAX 260

/* A record table holds NV_TABLE_CAPACITY records; the item command stores at most NV_MAX_STORED. */
#define NV_TABLE_CAPACITY 4
#define NV_MAX_STORED 3

/* Bytes of value room in one record. */
#define NV_VALUE_MAX 7

/* Item numbers. */
#define NV_ITEM_BD_ADDR 1

/* Operation codes for pelk_cmd. */
#define NV_CMD_READ 0
#define NV_CMD_WRITE 1

/* Results of pelk_cmd. */
#define NV_OK 0
#define NV_FAIL 1
#define NV_UNSUPPORTED 2
#define NV_LOCKED 3

#ifdef __cplusplus
extern "C" {
#endif

/* One stored item in memory. The file keeps only the low 8 bits of item_id and locked. */
typedef struct nv_persist_params {
    uint32_t item_id;
    uint32_t locked; /* not 0: the item command never replaces it; item 1: 1 fixed, 0 random */
    uint8_t length;  /* number of meaningful bytes in value */
    uint8_t value[NV_VALUE_MAX];
} nv_persist_params;

/* The caller's value buffer for pelk_cmd: bd_addr for item 1, num for items 2 and 3. */
typedef union nv_item_value {
    uint8_t bd_addr[6];
    uint64_t num;
} nv_item_value;

/* One row of the item table. The column order (length before locked) differs from a record's. */
typedef struct nv_item_def {
    int32_t item_id;
    int32_t length;
    int32_t locked;
} nv_item_def;

/* The item table: row n - 1 defines item n. Read afresh by every write through pelk_cmd. */
/* clang-tidy takes this declaration, which has no initialiser, for a dynamically initialised
 * variable; the definition is constant-initialised, and the ABI check finds none of the library's
 * code run at load. */
/* NOLINTNEXTLINE(bugprone-dynamic-static-initializers) */
extern PELK_EXPORT nv_item_def nvItems[NV_MAX_STORED];

/*
 * Reads or writes one item. op is NV_CMD_READ or NV_CMD_WRITE, item 1 to 3. For a write of item 1,
 * is_random not 0 stores the address unlocked (random); 0 stores it locked (fixed) for good.
 * Returns NV_OK, NV_FAIL, NV_UNSUPPORTED or NV_LOCKED.
 */
PELK_EXPORT int32_t pelk_cmd(int32_t op, int32_t item, nv_item_value* value, int32_t is_random);

/* 1 when the stored device address is a random one; 0 when it is fixed or none is stored. */
PELK_EXPORT int32_t pelk_is_random_addr(void);

#ifdef __cplusplus
} /* extern "C" */

/*
 * Loads the store file into table, which the caller zero-fills and which holds NV_TABLE_CAPACITY
 * records. Returns -1 when the file can't be opened or read (table untouched), else the records
 * read.
 * The file's access time is left as it was where the caller owns the file or holds CAP_FOWNER.
 */
PELK_EXPORT int32_t pelk_read(nv_persist_params* table);

/*
 * Writes the first count records of table to the store file and makes them durable, the file's
 * name and its owner bluetooth:bluetooth included. Returns -1 on any failure, 0 when count is 0,
 * else the size of the last record written (3 + its length). A host killed or a power cut during
 * the call leaves the old table or the new one, on storage that writes a 512-byte sector whole
 * under a file system that keeps fsync's and fdatasync's promises. Refused before any byte: a
 * count above NV_TABLE_CAPACITY, a length above NV_VALUE_MAX, a record that would not read back
 * as written (item_id's low 8 bits 0; locked not 0 but its low 8 bits 0), and a write the
 * file-size limit has no room for.
 */
PELK_EXPORT int32_t pelk_write(nv_persist_params* table, unsigned char count);

/* Lifecycle entry points: the library holds no state, so both do nothing and return 0. */
PELK_EXPORT int32_t pelk_init();
PELK_EXPORT int32_t pelk_deinit();

#endif /* __cplusplus */

/* The layout below crosses the library boundary: callers allocate tables and value buffers. */
PELK_STATIC_ASSERT(sizeof(nv_persist_params) == 16, "nv_persist_params is 16 bytes");
PELK_STATIC_ASSERT(offsetof(nv_persist_params, item_id) == 0, "item_id at offset 0");
PELK_STATIC_ASSERT(offsetof(nv_persist_params, locked) == 4, "locked at offset 4");
PELK_STATIC_ASSERT(offsetof(nv_persist_params, length) == 8, "length at offset 8");
PELK_STATIC_ASSERT(offsetof(nv_persist_params, value) == 9, "value at offset 9");
PELK_STATIC_ASSERT(sizeof(nv_item_value) == 8, "nv_item_value is 8 bytes");
PELK_STATIC_ASSERT(offsetof(nv_item_value, bd_addr) == 0, "bd_addr at offset 0");
PELK_STATIC_ASSERT(sizeof(nv_item_def) == 12, "an item table row is 12 bytes");
PELK_STATIC_ASSERT(sizeof(nvItems) == 36, "nvItems is 36 bytes");

#endif /* PELK_H */
