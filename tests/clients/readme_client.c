#include <pelk.h>
#include <stdio.h>
#include <string.h>

/* 0 when the address is stored and locked for good now, 1 when a fixed one was stored earlier. */
static int provision(const uint8_t addr[6]) {
    nv_item_value value;
    memcpy(value.bd_addr, addr, 6);
    switch (pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 0 /* fixed */)) {
        case NV_OK:
            return 0;
        case NV_LOCKED:
            return 1;
        default:
            return -1;
    }
}

int main(void) {
    const uint8_t factory[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    nv_item_value value;
    if (provision(factory) < 0 || pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) != NV_OK) {
        fprintf(stderr, "no Bluetooth address\n");
        return 1;
    }
    const uint8_t* a = value.bd_addr;
    printf("%02x:%02x:%02x:%02x:%02x:%02x %s\n", a[0], a[1], a[2], a[3], a[4], a[5],
           pelk_is_random_addr() ? "random" : "fixed");
    return 0;
}
