// nvItems: the item definitions, exported and writable so that a client may change them.
#include "pelk.h"

// Constant-initialised, so loading the library runs no code to set it up.
nv_item_def nvItems[NV_MAX_STORED] = {
    {NV_ITEM_BD_ADDR, 6, 1},  // device address: locked (fixed) unless written as random
    {2, 1, 0},
    {3, 1, 0},
};
