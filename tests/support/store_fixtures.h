// The records and store files the tests build, each made here once: the record builders, the
// named files a table starts from, the writes a table makes, and a guard of the item table.
#ifndef PELK_TESTS_SUPPORT_STORE_FIXTURES_H
#define PELK_TESTS_SUPPORT_STORE_FIXTURES_H

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "example_store.h"
#include "pelk.h"

using Bytes = std::vector<uint8_t>;

// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);
// Item 1's record with this lock byte and address, as the file holds it.
Bytes address_record(uint8_t locked, const Bytes& addr);
// n records of item 2 that the reader skips for a length above the value room, each a header and
// 8 bytes.
Bytes skipped_records(size_t n);
// n records of item 2 that the reader skips at the longest length a header gives, 255, their
// values of 01 bytes, which read as records wherever the reader would take them for headers.
Bytes longest_skipped_records(size_t n);
// n headers of zeros, as a power cut leaves them where a write grew the file.
Bytes zero_headers(size_t n);
// records, then zeros up to size bytes.
Bytes zeros_up_to(const Bytes& records, size_t size);

// A zero-filled table of NV_TABLE_CAPACITY records.
struct Table {
    nv_persist_params records[NV_TABLE_CAPACITY] = {};
};
nv_persist_params make_record(uint32_t id, uint32_t locked, const Bytes& value);

// The example store (example_store.h): its table, its bytes and their first size bytes.
Table example_table();
inline const Bytes kExample(std::begin(kExampleBytes), std::end(kExampleBytes));
Bytes example_prefix(size_t size);

// A file written earlier, of the example's layout with other values: 17 bytes.
inline const Bytes kOld = {0x01, 0x01, 0x06, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                           0x02, 0x00, 0x01, 0x0E, 0x03, 0x00, 0x01, 0x0F};
// The example's address and item 2 with another value: 13 bytes.
inline const Bytes kShorter = {0x01, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3,
                               0xA4, 0xA5, 0x02, 0x00, 0x01, 0x0E};
// A random address and item 2, to which the item command appends item 3: 13 bytes.
inline const Bytes kStored = {0x01, 0x00, 0x06, 0xC0, 0xC1, 0xC2, 0xC3,
                              0xC4, 0xC5, 0x02, 0x00, 0x01, 0x05};

// pelk_write of the example table's first count records.
int32_t write_example(unsigned char count);
// pelk_cmd's write of a one-byte item.
int32_t write_command(int32_t item, uint64_t num);

// Puts nvItems back, when it goes, as it was when it was made: a test may change the item table,
// which the next test must find as the library exports it.
class ItemTableGuard {
  public:
    ItemTableGuard();
    ~ItemTableGuard();
    ItemTableGuard(const ItemTableGuard&) = delete;
    ItemTableGuard& operator=(const ItemTableGuard&) = delete;

    // The table as it was.
    const nv_item_def (&saved() const)[NV_MAX_STORED] {
        return saved_;
    }

  private:
    nv_item_def saved_[NV_MAX_STORED];
};

#endif  // PELK_TESTS_SUPPORT_STORE_FIXTURES_H
