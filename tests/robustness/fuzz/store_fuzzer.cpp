// libFuzzer target over the store file. Each input is the raw bytes of a store file: it is put
// at the store path, read with pelk_read, the address query and item reads, then one write chosen
// by the input goes through pelk_cmd. Besides what the sanitizers catch, every result is checked
// against the reference model, and the properties a host relies on are checked on their own:
// never more than 4 records, a locked address survives any write, and what the library writes
// back reads back whole.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "command_model.h"
#include "pelk.h"
#include "sandbox.h"

namespace {

// Values a call must leave alone where the file supplies nothing.
constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kAddrSize = 6;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "store_fuzzer: %s\n", what);
    abort();
}

void require(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The sandbox's mount namespace is taken by the calling thread only, so no other thread may
// exist yet; libFuzzer starts its own only after initialisation.
int thread_count() {
    FILE* status = fopen("/proc/self/status", "re");
    require(status != nullptr, "can't read /proc/self/status");
    char line[256];
    int threads = -1;
    while (fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "Threads: %d", &threads) == 1) {
            break;
        }
    }
    fclose(status);
    return threads;
}

void put_store(const model::Bytes& file) {
    require(sandbox::write_store(file, 0600), "can't write the store file");
}

model::Bytes store_bytes() {
    model::Bytes bytes;
    require(sandbox::read_store(&bytes), "the store file is gone");
    return bytes;
}

// A table of exactly NV_TABLE_CAPACITY records on the heap, so AddressSanitizer's redzone sits
// right behind its last record.
struct HeapTable {
    HeapTable() : records(static_cast<nv_persist_params*>(malloc(kSize))) {
        require(records != nullptr, "out of memory");
        memset(records, kUntouched, kSize);
    }
    ~HeapTable() {
        free(records);
    }
    HeapTable(const HeapTable&) = delete;
    HeapTable& operator=(const HeapTable&) = delete;

    static constexpr size_t kSize = sizeof(nv_persist_params) * NV_TABLE_CAPACITY;
    nv_persist_params* records;
};

// pelk_read's table must hold what the model decodes, and nothing where the file held nothing.
void check_read(const std::vector<model::Record>& want) {
    HeapTable table;
    int32_t count = pelk_read(table.records);
    require(count >= 0 && count <= NV_TABLE_CAPACITY, "pelk_read counted past the table");
    require(static_cast<size_t>(count) == want.size(), "pelk_read count differs from the model");
    for (size_t i = 0; i < want.size(); ++i) {
        const nv_persist_params& got = table.records[i];
        require(got.item_id == want[i].item_id && got.locked == want[i].locked &&
                    got.length == want[i].length,
                "pelk_read header differs from the file");
        for (size_t b = 0; b < NV_VALUE_MAX; ++b) {
            bool from_file = want[i].value_read && b < want[i].length;
            require(got.value[b] == (from_file ? want[i].value[b] : kUntouched),
                    "pelk_read value byte did not come from the file");
        }
    }
}

void check_item_reads(model::Store& store, const nv_item_def (&items)[NV_MAX_STORED]) {
    for (int32_t item = 1; item <= NV_MAX_STORED; ++item) {
        nv_item_value got;
        memset(&got, kUntouched, sizeof(got));
        nv_item_value want = got;
        int32_t result = pelk_cmd(NV_CMD_READ, item, &got, 0);
        require(result == model::command(store, items, NV_CMD_READ, item, want, 0),
                "read result differs from the model");
        require(memcmp(&got, &want, sizeof(got)) == 0, "read value differs from the model");
    }
}

uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 0xCBF29CE484222325u;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 0x100000001B3u;
    }
    return h;
}

struct Write {
    int32_t item;
    int32_t is_random;
    nv_item_value value;
};

// Chosen from a hash of the input, so that the input stays exactly a store file.
Write choose_write(const uint8_t* data, size_t size) {
    static const int32_t kItems[] = {1, 2, 3, 1, 2, 3, 0, 4, -1};
    uint64_t h = fnv1a(data, size);
    Write w;
    w.item = kItems[h % (sizeof(kItems) / sizeof(kItems[0]))];
    w.is_random = static_cast<int32_t>((h >> 8) & 1);
    uint64_t bits = h * 0x9E3779B97F4A7C15u;
    memcpy(&w.value, &bits, sizeof(w.value));
    return w;
}

// The address of the first item-1 record, as a read gives it, when that record is locked.
bool locked_address(const model::Store& store, uint8_t (&addr)[kAddrSize]) {
    for (const model::Record& record : model::decode(store.bytes)) {
        if (record.item_id == NV_ITEM_BD_ADDR) {
            memcpy(addr, record.value, kAddrSize);
            return record.locked != 0;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(thread_count() == 1, "a thread runs before the sandbox is entered");
    sandbox::enter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nv_item_def(&items)[NV_MAX_STORED] = nvItems;
    model::Store store;
    store.exists = true;
    store.bytes.assign(data, data + size);
    put_store(store.bytes);

    check_read(model::decode(store.bytes));
    require(pelk_is_random_addr() == model::is_random_addr(store), "address kind differs");
    check_item_reads(store, items);

    uint8_t addr_before[kAddrSize];
    bool was_locked = locked_address(store, addr_before);
    Write w = choose_write(data, size);
    nv_item_value want_value = w.value;
    int32_t result = pelk_cmd(NV_CMD_WRITE, w.item, &w.value, w.is_random);
    require(result == model::command(store, items, NV_CMD_WRITE, w.item, want_value, w.is_random),
            "write result differs from the model");
    model::Bytes after = store_bytes();
    require(after == store.bytes, "file after the write differs from the model");

    if (was_locked) {
        nv_item_value read_back;
        require(pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &read_back, 0) == NV_OK &&
                    memcmp(read_back.bd_addr, addr_before, kAddrSize) == 0,
                "a locked address changed");
        require(pelk_is_random_addr() == 0, "a locked address became random");
    }
    if (result == NV_OK || result == NV_LOCKED) {
        // Whole: every value read back, and the file ends where the last record does.
        std::vector<model::Record> written = model::decode(after);
        require(model::encode(written) == after, "the file written holds a partial record");
        for (const model::Record& record : written) {
            require(record.length == 0 || record.value_read, "a written value reads back short");
        }
        check_read(written);
    }
    return 0;
}
