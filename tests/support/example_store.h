// The store file of a device that has written all three items: a fixed address A0:A1:A2:A3:A4:A5,
// item 2 = 5 and item 3 = 7, as records and as the 17 bytes pelk_write makes of them. Plain data
// on pelk.h alone, for the tests and for programs that are not tests (the system-call client,
// the benchmark).
#ifndef PELK_TESTS_SUPPORT_EXAMPLE_STORE_H
#define PELK_TESTS_SUPPORT_EXAMPLE_STORE_H

#include <stdint.h>

#include "pelk.h"

inline constexpr nv_persist_params kExampleRecords[NV_MAX_STORED] = {
    {1, 1, 6, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}},
    {2, 0, 1, {0x05}},
    {3, 0, 1, {0x07}},
};

inline constexpr uint8_t kExampleBytes[] = {0x01, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                            0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x07};

#endif  // PELK_TESTS_SUPPORT_EXAMPLE_STORE_H
