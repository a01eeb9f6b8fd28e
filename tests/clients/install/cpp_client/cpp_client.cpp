// A C++ client of the installed library: the table writer and reader under their decorated
// names, then the item command and the address query on what they stored.
#include <pelk.h>

#include <cstdio>
#include <cstring>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "cpp_client: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    if (pelk_init() != 0) {
        return fail("pelk_init");
    }
    nv_persist_params table[NV_TABLE_CAPACITY] = {};
    table[0] = {NV_ITEM_BD_ADDR, 0, 6, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}};
    table[1] = {2, 0, 1, {0x05}};
    // The last record is 3 header bytes and 1 value byte.
    if (pelk_write(table, 2) != 4) {
        return fail("pelk_write of two records");
    }

    nv_persist_params back[NV_TABLE_CAPACITY] = {};
    if (pelk_read(back) != 2 || std::memcmp(back, table, 2 * sizeof(table[0])) != 0) {
        return fail("pelk_read of what pelk_write stored");
    }
    if (pelk_is_random_addr() != 1) {
        return fail("an unlocked address not reported as random");
    }

    nv_item_value value = {};
    if (pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) != NV_OK ||
        std::memcmp(value.bd_addr, table[0].value, 6) != 0) {
        return fail("pelk_cmd read of item 1");
    }
    // Written as fixed, the address is locked for good.
    if (pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 0) != NV_OK || pelk_is_random_addr() != 0 ||
        pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 1) != NV_LOCKED) {
        return fail("pelk_cmd write of a fixed address");
    }
    if (pelk_read(back) != 2 || back[0].locked != 1) {
        return fail("pelk_read of the fixed address");
    }
    if (pelk_deinit() != 0) {
        return fail("pelk_deinit");
    }
    std::printf("cpp_client: ok\n");
    return 0;
}
