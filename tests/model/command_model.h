// A reference model of the store file and of the item command: what a call returns, what it
// leaves in the caller's value buffer and what the store file holds afterwards. The model-based
// test and the fuzzer both check the real library against it. Its command follows
// src/items/item_command.cpp branch for branch (and decode() follows src/store/read_table.cpp),
// so it is a second spelling of the lock rule, not an independent one: a change to the item
// command or the reader must be made here too, or both tests fail. What it adds is the whole
// file and value buffer checked after every call, over inputs no hand-written case reaches. It
// assumes a healthy platform: the faults have tests of their own.
#ifndef PELK_TESTS_MODEL_COMMAND_MODEL_H
#define PELK_TESTS_MODEL_COMMAND_MODEL_H

#include <cstdint>
#include <vector>

#include "pelk.h"

namespace model {

using Bytes = std::vector<uint8_t>;

// One record as a zero-filled table holds it after a read: value stays all zero unless the file
// held the whole value, in which case its first length bytes are the file's.
struct Record {
    uint8_t item_id = 0;
    uint8_t locked = 0;
    uint8_t length = 0;
    uint8_t value[NV_VALUE_MAX] = {};
    bool value_read = false;
};

// The store file: absent, or present with these bytes.
struct Store {
    bool exists = false;
    Bytes bytes;
};

// The records a read takes from the file: headers one after another, ending at the first header
// that isn't whole, at three zero bytes behind a record, before a fifth record, or after 13
// headers; a record whose length is above the value room or whose item id is 0 is skipped and
// counts as one of the 13. left_behind, when given, is set to whether a whole header was left
// unread past a fifth record or the bound.
std::vector<Record> decode(const Bytes& file, bool* left_behind = nullptr);

// The file a write of these records makes.
Bytes encode(const std::vector<Record>& records);

// pelk_cmd(op, item, value, is_random) against the store, with items as the item table. Updates
// the store and the value buffer as the library must, and returns the result code.
int32_t command(Store& store, const nv_item_def (&items)[NV_MAX_STORED], int32_t op, int32_t item,
                nv_item_value& value, int32_t is_random);

// pelk_is_random_addr() against the store.
int32_t is_random_addr(const Store& store);

}  // namespace model

#endif  // PELK_TESTS_MODEL_COMMAND_MODEL_H
