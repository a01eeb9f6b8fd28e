// The one judge of what a write that did not finish may leave, for the tests that each reach such
// states their own way (a call failed or killed under strace, a crash model over a traced write,
// power cuts replayed on ext4): the state must read, through the library, as one of the tables it
// may hold (the last one acknowledged, or one written after it), with the address as that table
// holds it (an acknowledged fixed address fixed), the file of an acknowledged write still
// bluetooth's, and the store must take a write wherever that table took one.
#ifndef PELK_TESTS_SUPPORT_OLD_OR_NEW_H
#define PELK_TESTS_SUPPORT_OLD_OR_NEW_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "pelk.h"

namespace old_or_new {

// What the library makes of one state of the store file.
struct Reading {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int32_t count = 0;  // pelk_read's, 0 where it gives -1
    nv_persist_params records[NV_TABLE_CAPACITY] = {};
    bool fixed = false;  // a fixed address read back, this one
    uint8_t address[6] = {};
    bool root_writes = false;       // pelk_cmd's write of item 2 taken, from root
    bool bluetooth_writes = false;  // and from "bluetooth"

    bool same_table(const Reading& other) const;
    bool same_address(const Reading& other) const;
};

// Which writes a reading tries: each changes the file, so the state is put back before each.
enum class Writes { kNone, kRoot, kRootAndBluetooth };

// The reading of the state that put lays at the store path.
Reading take_reading(const std::function<void()>& put, Writes writes);

// What is wrong with a state's reading, or "" when nothing is. may_hold are the readings of the
// tables the state may hold, the last acknowledged one's first when a write was acknowledged;
// earlier are those of the tables before it, each by its name, to tell a lost write from a torn
// one. A file not bluetooth's is excused bluetooth's write: that is a kill between the open that
// created it and the change of owner, which only another design could close, and root's next
// write gives it to bluetooth.
struct Named {
    std::string name;
    Reading reading;
};
std::string judge(const Reading& got, const std::vector<Reading>& may_hold, bool acknowledged,
                  const std::vector<Named>& earlier = {});

}  // namespace old_or_new

#endif  // PELK_TESTS_SUPPORT_OLD_OR_NEW_H
