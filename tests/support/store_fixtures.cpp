/*
 * Builds the byte sequences and record tables that tests start from, and makes the small library
 * calls they repeat. The builders return their results by value and share no state, so a test may
 * alter what it gets. Records in file form are a header of item, lock and length bytes followed by
 * the value, while make_record fills the library's own struct. Only the guard keeps state: it
 * copies nvItems when made and writes that copy back when destroyed.
 */
#include "store_fixtures.h"

#include <algorithm>
#include <cstring>

#include "store_format.h"

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The length byte is 6 whatever addr holds, so an addr of another size gives a record whose header
// and value disagree.
Bytes address_record(uint8_t locked, const Bytes& addr) {
    return concat({{NV_ITEM_BD_ADDR, locked, 0x06}, addr});
}

Bytes skipped_records(size_t n) {
    Bytes file;
    for (size_t i = 0; i < n; ++i) {
        file.insert(file.end(), {0x02, 0x00, 0x08});
        file.insert(file.end(), 8, 0x33);
    }
    return file;
}

Bytes longest_skipped_records(size_t n) {
    Bytes file;
    for (size_t i = 0; i < n; ++i) {
        file.insert(file.end(), {0x02, 0x00, 0xFF});
        file.insert(file.end(), 0xFF, 0x01);
    }
    return file;
}

Bytes zero_headers(size_t n) {
    return Bytes(n * pelk::kHeaderSize, 0x00);
}

// A size below that of records cuts nothing: 13 bytes with size 4 stay 13.
Bytes zeros_up_to(const Bytes& records, size_t size) {
    Bytes file = records;
    file.resize(std::max(size, records.size()), 0x00);
    return file;
}

// length takes the value's full size while the copy stops at the room in record.value, so an
// oversized value gives a record that claims more than it holds. The cast keeps the low byte: 256
// bytes give length 0.
nv_persist_params make_record(uint32_t id, uint32_t locked, const Bytes& value) {
    nv_persist_params record = {};
    record.item_id = id;
    record.locked = locked;
    record.length = static_cast<uint8_t>(value.size());
    // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
    std::copy_n(value.begin(), std::min(value.size(), sizeof(record.value)), record.value);
    return record;
}

Table example_table() {
    Table t;
    std::copy(std::begin(kExampleRecords), std::end(kExampleRecords), t.records);
    return t;
}

// size must not exceed kExample.size(), as the end iterator isn't checked.
Bytes example_prefix(size_t size) {
    return Bytes(kExample.begin(), kExample.begin() + static_cast<std::ptrdiff_t>(size));
}

int32_t write_example(unsigned char count) {
    Table t = example_table();
    return pelk_write(t.records, count);
}

int32_t write_command(int32_t item, uint64_t num) {
    nv_item_value value;
    value.num = num;
    return pelk_cmd(NV_CMD_WRITE, item, &value, 0);
}

ItemTableGuard::ItemTableGuard() {
    memcpy(saved_, nvItems, sizeof(nvItems));
}

ItemTableGuard::~ItemTableGuard() {
    memcpy(nvItems, saved_, sizeof(nvItems));
}
