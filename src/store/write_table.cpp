// pelk_write: writes a caller's record table to the store file.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelk.h"
#include "store_file.h"
#include "store_owner.h"

namespace {

constexpr size_t kHeaderSize = 3;

// Lays one record out as it stands in the file; returns its size.
size_t encode_record(const nv_persist_params& record, uint8_t (&buf)[NV_RECORD_MAX]) {
    buf[0] = static_cast<uint8_t>(record.item_id);
    buf[1] = static_cast<uint8_t>(record.locked);
    buf[2] = record.length;
    memcpy(buf + kHeaderSize, record.value, record.length);
    return kHeaderSize + record.length;
}

bool lengths_fit(const nv_persist_params* table, unsigned char count) {
    for (unsigned i = 0; i < count; ++i) {
        if (table[i].length > NV_VALUE_MAX) {
            return false;
        }
    }
    return true;
}

}  // namespace

int32_t pelk_write(nv_persist_params* table, unsigned char count) {
    // Process-wide and deliberately left in place: files the host creates afterwards get it too.
    umask(066);

    // No O_TRUNC: records are overwritten in place so that a reader running meanwhile sees old or
    // new records, never an empty file. The stale tail, if any, is cut once all are written.
    pelk::UniqueFd fd = pelk::open_store(pelk::StoreAccess::kWrite);
    if (!fd.ok()) {
        return -1;
    }
    if (!pelk::set_store_owner(fd.get())) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    if (table == nullptr || !lengths_fit(table, count)) {
        return -1;
    }

    uint8_t buf[NV_RECORD_MAX];
    off_t end = 0;
    ssize_t last = 0;
    for (unsigned i = 0; i < count; ++i) {
        size_t size = encode_record(table[i], buf);
        // A short write is a failure and is not retried: past a file-size limit the next write
        // would raise SIGXFSZ, which ends the host process. (Fortified, bionic checks a write
        // against its source buffer with __write_chk where the size isn't proven; glibc has no
        // such variant.)
        last = write(fd.get(), buf, size);
        if (last != static_cast<ssize_t>(size)) {
            return -1;
        }
        end += last;
    }

    // The value must survive a power cut before success is reported.
    if (ftruncate(fd.get(), end) != 0 || fsync(fd.get()) != 0) {
        return -1;
    }
    return static_cast<int32_t>(last);
}
