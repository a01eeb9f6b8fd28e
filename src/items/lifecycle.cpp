// pelk_init and pelk_deinit: entry points a client may call around its use of the library. The
// library keeps no state, so there is nothing to set up or tear down.
#include "pelk.h"

int32_t pelk_init() {
    return 0;
}

int32_t pelk_deinit() {
    return 0;
}
