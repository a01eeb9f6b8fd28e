/* A C11 client of the public header: writes and reads each item and asks the address kind. */
#include <stdio.h>
#include <string.h>

#include "pelk.h"

static int fail(const char* what) {
    fprintf(stderr, "c_client: %s\n", what);
    return 1;
}

int main(void) {
    static const uint8_t addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    nv_item_value value;

    /* The store must start with no locked address record, or this first write returns NV_LOCKED
       instead of NV_OK. */
    memcpy(value.bd_addr, addr, sizeof(addr));
    if (pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 1) != NV_OK) {
        return fail("write of a random address");
    }
    if (pelk_is_random_addr() != 1) {
        return fail("random address not reported as random");
    }
    value.num = 7;
    if (pelk_cmd(NV_CMD_WRITE, 3, &value, 0) != NV_OK) {
        return fail("write of item 3");
    }

    /* Overwrites the bytes left from the writes, so the comparison can pass only if the read
       really filled in all six address bytes. */
    memset(&value, 0xEE, sizeof(value));
    if (pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) != NV_OK ||
        memcmp(value.bd_addr, addr, sizeof(addr)) != 0) {
        return fail("read of item 1");
    }
    if (pelk_cmd(NV_CMD_READ, 3, &value, 0) != NV_OK || value.num != 7) {
        return fail("read of item 3");
    }
    /* The store exists by now and holds items 1 and 3, so this failure comes from the missing
       record, not from a missing file. */
    if (pelk_cmd(NV_CMD_READ, 2, &value, 0) != NV_FAIL) {
        return fail("read of item 2, never written");
    }
    /* The row's lock is still 1 although the address was stored as random: that write leaves the
       shared table alone. */
    if (sizeof(nvItems) != 36 || nvItems[0].length != 6 || nvItems[0].locked != 1) {
        return fail("nvItems");
    }
    printf("c_client: ok\n");
    return 0;
}
