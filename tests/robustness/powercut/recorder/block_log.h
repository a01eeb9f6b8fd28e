// The recorder's log: what a block device backed by the recorder's file was asked to do, in the
// order it was asked. Each entry is a header, and for a write the bytes written after it.
#ifndef PELK_TESTS_POWERCUT_BLOCK_LOG_H
#define PELK_TESTS_POWERCUT_BLOCK_LOG_H

#include <stdint.h>

namespace block_log {

enum Kind : uint32_t {
    kWrite = 1,  // length bytes at offset, which follow the header
    kFlush = 2,  // every write before it is on stable storage (an fsync of the file)
};

struct Entry {
    uint32_t kind;
    uint32_t length;
    uint64_t offset;
};

}  // namespace block_log

#endif  // PELK_TESTS_POWERCUT_BLOCK_LOG_H
