// pelk_read: loads the store file into a caller's record table.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "pelk.h"
#include "store_file.h"

namespace {

constexpr size_t kHeaderSize = 3;

}  // namespace

int32_t pelk_read(nv_persist_params* table) {
    if (table == nullptr) {
        return -1;
    }
    pelk::UniqueFd fd = pelk::open_store(pelk::StoreAccess::kRead);
    if (!fd.ok()) {
        return -1;
    }

    uint8_t header[kHeaderSize];
    uint8_t value[NV_RECORD_MAX];
    int32_t count = 0;
    // Each header and each value is one read call; a short read is never retried, and a header
    // that can't be read whole marks the end of the data.
    while (read(fd.get(), header, sizeof(header)) == static_cast<ssize_t>(sizeof(header))) {
        // The table has no room past its fourth record. Only a damaged or foreign file holds
        // more, and reading stops there.
        if (count == NV_TABLE_CAPACITY) {
            break;
        }
        uint8_t length = header[2];
        // Fortified, a read is checked against its buffer (__read_chk) unless the compiler proves
        // it fits. gcc on glibc proves it from the length byte (at most 255, the buffer holds 260)
        // and calls the plain read; clang on bionic doesn't, and calls __read_chk. The header's
        // read, of the buffer's own size, is the plain read under both.
        ssize_t got = read(fd.get(), value, length);
        // Nor has a record room for a value above 7 bytes. Such a record is skipped whole, its
        // value read past, rather than ending the data: a fixed address stored behind it must
        // still be seen, or the next write through the item command would replace it.
        if (length > NV_VALUE_MAX) {
            continue;
        }

        nv_persist_params* record = &table[count];
        record->item_id = header[0];
        record->locked = header[1];
        record->length = length;
        // A value cut short by the end of the file leaves the record's value as it was; the
        // record still counts, and the next header read finds the end.
        if (length != 0 && got == static_cast<ssize_t>(length)) {
            memcpy(record->value, value, length);
        }
        ++count;
    }
    return count;
}
