#include "command_model.h"

#include <algorithm>
#include <cstring>

#include "store_format.h"

namespace model {
namespace {

using pelk::kHeaderSize;
using pelk::kMaxHeaders;

constexpr size_t kAddrSize = 6;

bool valid_item(int32_t item) {
    return item >= 1 && item <= NV_MAX_STORED;
}

int find(const std::vector<Record>& table, int32_t item) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].item_id == item) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// pelk_write of the whole table: a record longer than its value room fails the write after the
// file has been opened (so created, empty, if it was absent); anything else replaces the file.
int32_t write_back(Store& store, const std::vector<Record>& table, int32_t success) {
    for (const Record& record : table) {
        if (record.length > NV_VALUE_MAX) {
            store.exists = true;
            return NV_FAIL;
        }
    }
    store.exists = true;
    store.bytes = encode(table);
    return success;
}

int32_t write(Store& store, std::vector<Record>& table, const nv_item_def& row, int32_t item,
              const nv_item_value& value, int32_t is_random) {
    int found = find(table, item);
    if (found >= 0 && table[found].locked != 0) {
        return table.size() > NV_MAX_STORED ? NV_FAIL : write_back(store, table, NV_LOCKED);
    }
    if (found < 0) {
        found = static_cast<int>(table.size());
        table.emplace_back();
    }
    if (table.size() > NV_MAX_STORED) {
        return NV_FAIL;
    }
    // A lock whose low 8 bits are 0 would read back as none: the write refuses the record after
    // the file has been opened.
    uint32_t locked =
        item == NV_ITEM_BD_ADDR && is_random != 0 ? 0 : static_cast<uint32_t>(row.locked);
    if (locked != 0 && (locked & 0xFFu) == 0) {
        store.exists = true;
        return NV_FAIL;
    }
    Record& record = table[found];
    record.item_id = static_cast<uint8_t>(item);
    // The file keeps only the low 8 bits of the row's lock and length.
    record.locked = static_cast<uint8_t>(row.locked);
    record.length = static_cast<uint8_t>(row.length);
    if (item == NV_ITEM_BD_ADDR) {
        if (is_random != 0) {
            record.locked = 0;
        }
        memcpy(record.value, value.bd_addr, kAddrSize);
    } else {
        record.value[0] = static_cast<uint8_t>(value.num);
    }
    return write_back(store, table, NV_OK);
}

}  // namespace

std::vector<Record> decode(const Bytes& file, bool* left_behind) {
    std::vector<Record> table;
    size_t pos = 0;
    bool stopped = false;
    // At most as many headers as the longest table holds, skipped ones included.
    for (int headers = 0; file.size() - pos >= kHeaderSize; ++headers) {
        bool zeros = file[pos] == 0 && file[pos + 1] == 0 && file[pos + 2] == 0;
        if (!table.empty() && zeros) {
            break;  // three zero bytes behind a record end the data, before any bound
        }
        if (headers == kMaxHeaders || table.size() == NV_TABLE_CAPACITY) {
            stopped = true;
            break;
        }
        uint8_t length = file[pos + 2];
        size_t present = std::min<size_t>(length, file.size() - pos - kHeaderSize);
        if (length > NV_VALUE_MAX) {
            pos += kHeaderSize + present;  // no room for the value: the record is skipped
            continue;
        }
        if (file[pos] == 0) {
            pos += kHeaderSize + present;  // no item 0
            continue;
        }
        Record record;
        record.item_id = file[pos];
        record.locked = file[pos + 1];
        record.length = length;
        pos += kHeaderSize;
        if (record.length != 0 && present == record.length) {
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(pos), present, record.value);
            record.value_read = true;
        }
        pos += present;
        table.push_back(record);
    }
    if (left_behind != nullptr) {
        *left_behind = stopped;
    }
    return table;
}

Bytes encode(const std::vector<Record>& records) {
    Bytes file;
    for (const Record& record : records) {
        file.insert(file.end(), {record.item_id, record.locked, record.length});
        file.insert(file.end(), record.value, record.value + record.length);
    }
    return file;
}

int32_t command(Store& store, const nv_item_def (&items)[NV_MAX_STORED], int32_t op, int32_t item,
                nv_item_value& value, int32_t is_random) {
    if (!store.exists && op == NV_CMD_READ) {
        return NV_FAIL;
    }
    if (!valid_item(item)) {
        return NV_FAIL;
    }
    bool left_behind = false;
    std::vector<Record> table =
        store.exists ? decode(store.bytes, &left_behind) : std::vector<Record>();
    if (op == NV_CMD_WRITE) {
        // A table that is not all the file holds is never written back.
        return left_behind ? NV_FAIL : write(store, table, items[item - 1], item, value, is_random);
    }
    if (op != NV_CMD_READ) {
        return NV_UNSUPPORTED;
    }
    int found = find(table, item);
    if (found < 0) {
        return NV_FAIL;
    }
    if (item == NV_ITEM_BD_ADDR) {
        memcpy(value.bd_addr, table[found].value, kAddrSize);
    } else {
        value.num = table[found].value[0];
    }
    return NV_OK;
}

int32_t is_random_addr(const Store& store) {
    if (!store.exists) {
        return 0;
    }
    std::vector<Record> table = decode(store.bytes);
    int found = find(table, NV_ITEM_BD_ADDR);
    return found >= 0 && table[found].locked == 0 ? 1 : 0;
}

}  // namespace model
