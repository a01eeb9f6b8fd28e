/*
 * Reads a store state through the library and judges it against the tables that state may hold.
 * take_reading puts the state in place, looks at the file before the library touches it, reads
 * table and address, and only then tries writes, since those change the file. judge compares
 * finished readings and touches no file.
 */
#include "old_or_new.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox.h"
#include "tracer.h"

namespace old_or_new {
namespace {

int32_t write_item_2() {
    nv_item_value value = {};
    value.num = 0x5A;
    return pelk_cmd(NV_CMD_WRITE, 2, &value, 0);
}

// Runs in a child, since giving up root can't be undone and this process still has states to put
// in place. A child that can't be started fails the test too, so it doesn't pass for a refused
// write.
bool writes_as_bluetooth() {
    tracer::Child child;
    std::string error;
    int status = 0;
    bool started = child.start(
        false,
        [] {
            gid_t group = sandbox::kBluetoothGid;
            // Groups change before the user: once the user ids are no longer root's, setgroups and
            // setresgid would be refused.
            if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
                setresuid(sandbox::kBluetoothUid, sandbox::kBluetoothUid, sandbox::kBluetoothUid) !=
                    0) {
                return 126;
            }
            return static_cast<int>(write_item_2());
        },
        &error);
    if (!started || !child.wait(&status, &error)) {
        ADD_FAILURE() << "the write as bluetooth could not be tried: " << error;
        return false;
    }
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 126) << "could not become bluetooth";
    return WIFEXITED(status) && WEXITSTATUS(status) == NV_OK;
}

}  // namespace

bool Reading::same_table(const Reading& other) const {
    return count == other.count && memcmp(records, other.records, sizeof(records)) == 0;
}

bool Reading::same_address(const Reading& other) const {
    // When neither address is fixed, the bytes don't count.
    return fixed == other.fixed && (!fixed || memcmp(address, other.address, 6) == 0);
}

Reading take_reading(const std::function<void()>& put, Writes writes) {
    Reading reading;
    put();
    struct stat st;
    reading.exists = lstat(sandbox::kStorePath, &st) == 0;
    reading.uid = reading.exists ? st.st_uid : 0;
    reading.gid = reading.exists ? st.st_gid : 0;
    reading.count = std::max(pelk_read(reading.records), 0);
    nv_item_value value = {};
    reading.fixed =
        pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) == NV_OK && pelk_is_random_addr() == 0;
    memcpy(reading.address, value.bd_addr, sizeof(reading.address));
    if (writes != Writes::kNone) {
        reading.root_writes = write_item_2() == NV_OK;
    }
    if (writes == Writes::kRootAndBluetooth) {
        // Root's write has changed the file, so bluetooth's write needs the state afresh.
        put();
        reading.bluetooth_writes = writes_as_bluetooth();
    }
    return reading;
}

std::string judge(const Reading& got, const std::vector<Reading>& may_hold, bool acknowledged,
                  const std::vector<Named>& earlier) {
    // How far the state holds up against the closest of the tables it may hold: the table
    // itself, the address read back as in it (a pelk_write may replace a fixed one, so it is
    // judged against that table), a write by root and one by bluetooth taken wherever that
    // table took them.
    const bool foreign = got.exists && got.uid != sandbox::kBluetoothUid;
    int best = 0;
    for (const Reading& may : may_hold) {
        int level = 0;
        if (got.same_table(may)) {
            level = 1;
            if (may.same_address(got)) {
                level = 2;
                // A write is asked for only where the candidate took one, so got needs the same
                // Writes as the candidates: taken with kNone, it stops at level 2 against a
                // candidate that root could write.
                if (got.root_writes || !may.root_writes) {
                    level = 3;
                    if (got.bluetooth_writes || !may.bluetooth_writes || foreign) {
                        level = 4;
                    }
                }
            }
        }
        best = std::max(best, level);
    }
    if (best == 0) {
        for (const Named& before : earlier) {
            if (got.same_table(before.reading)) {
                return "an acknowledged write is lost: the table " + before.name;
            }
        }
        return "the table is lost, torn or made up";
    }
    if (best == 1) {
        return "the address is not read back as the table holds it";
    }
    // Comes before levels 2 and 3, so that a wrong owner is named rather than a refused write it
    // may cause. It also catches an acknowledged file that foreign excused above.
    if (acknowledged &&
        (!got.exists || got.uid != sandbox::kBluetoothUid || got.gid != sandbox::kBluetoothGid)) {
        return "the file of the last acknowledged write is " +
               (got.exists ? "owned by " + std::to_string(got.uid) + ":" + std::to_string(got.gid)
                           : std::string("gone")) +
               ", not bluetooth's";
    }
    if (best == 2) {
        return "root can no longer write the store";
    }
    if (best == 3) {
        return "bluetooth can no longer write the store";
    }
    return "";
}

}  // namespace old_or_new
