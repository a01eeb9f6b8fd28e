#include "store_records.h"

#include "pelk.h"

namespace pelkctl {
namespace {

constexpr size_t kHeaderSize = 3;

}  // namespace

void walk_records(const uint8_t* bytes, size_t size, size_t file_size, StoreRecords* records) {
    *records = StoreRecords();
    size_t at = 0;
    for (int headers = 0;; ++headers) {
        if (size - at < kHeaderSize) {
            records->tail = size - at;
            break;
        }
        // A whole header past the bound or past the fourth record: the reader stops there, and
        // leaves the rest behind.
        if (headers == kReaderHeaders || records->kept == NV_TABLE_CAPACITY) {
            records->stopped_at_bound = headers == kReaderHeaders;
            records->stopped_at_fifth = !records->stopped_at_bound;
            records->unread = file_size - at;
            break;
        }
        const uint8_t* header = bytes + at;
        size_t length = header[2];
        at += kHeaderSize;
        bool cut = size - at < length;
        at = cut ? size : at + length;
        if (length > NV_VALUE_MAX) {
            ++records->overlong;
            continue;
        }
        if (header[0] == 0) {
            ++records->item_zero;
            continue;
        }
        records->value_cut = cut;
        if (header[0] <= NV_MAX_STORED && !records->has_item[header[0]]) {
            records->has_item[header[0]] = true;
            if (header[0] == NV_ITEM_BD_ADDR) {
                records->address_locked = header[1] != 0;
            }
        }
        records->kept_bytes += kHeaderSize + length;
        ++records->kept;
    }
}

bool item_command_rewrites(const StoreRecords& records, int item) {
    // A table that is not all the file holds is never written back.
    if (records.stopped_at_bound || records.stopped_at_fifth) {
        return false;
    }
    int count = records.kept;
    if (item >= 1 && item <= NV_MAX_STORED && !records.has_item[item]) {
        ++count;
    }
    return count <= NV_MAX_STORED;
}

}  // namespace pelkctl
