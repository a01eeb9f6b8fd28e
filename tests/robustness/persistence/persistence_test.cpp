// The write path against a model of storage rather than one file system. A child makes a seeded
// sequence of calls (the item command, with item lengths changed through nvItems so that records
// move, and pelk_write of one to four records, the address behind a record that changes), each
// operation of which on the store file and its directory is recorded (recording.h). After every
// operation the states a crash may leave are enumerated (crash_model.h): under the weakest model
// a POSIX file system keeping fsync's promise allows, and under an ordered one like ext4's. Each
// distinct state is put at the store path (its bytes, its owner, or no file) and judged through
// the library (tests/support/old_or_new.h): pelk_read must give the table of the last write
// acknowledged or of one made after it (zeros the reader skips are allowed, since the tables are
// compared), the file of an acknowledged write must keep its owner, the address must read back
// as that table holds it (an acknowledged fixed address fixed), and the store must take a write
// of item 2 through pelk_cmd from root and from "bluetooth" wherever that table took one. The
// sequences start from no file, an empty one, a file owned by root, files ending in a header cut
// short, and files longer than the longest table. A recording whose operations, all applied,
// don't make the file each call left fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crash_model.h"
#include "file_helpers.h"
#include "old_or_new.h"
#include "pelk.h"
#include "recording.h"
#include "sandbox.h"
#include "store_format.h"

namespace {

using model::FileState;
using model::Op;
using persistence::bluetooth_file;
using persistence::Call;
using persistence::describe;
using persistence::owned;
using persistence::put_state;
using persistence::Recording;
using persistence::Report;
using persistence::succeeded;

nv_persist_params record(uint32_t item, uint32_t locked, uint8_t length, std::mt19937* rng) {
    nv_persist_params r = {};
    r.item_id = item;
    r.locked = locked;
    r.length = length;
    for (uint8_t i = 0; i < length && i < NV_VALUE_MAX; ++i) {
        r.value[i] = static_cast<uint8_t>((*rng)());
    }
    return r;
}

// Addresses fixed and random, items 2 and 3 at lengths 1 and 7, refusals (an item the table
// doesn't define; a record longer than its room), and whole tables in any order, so that a record
// that changes length moves the ones behind it.
std::vector<Call> make_calls(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<Call> calls;
    for (int n = 0; n < count; ++n) {
        Call call = {};
        unsigned kind = rng() % 8;
        call.command = kind < 5;
        if (kind < 2) {
            call.item = NV_ITEM_BD_ADDR;
            call.is_random = kind == 1;
            for (uint8_t& byte : call.value.bd_addr) {
                byte = static_cast<uint8_t>(rng());
            }
        } else if (kind < 4) {
            call.item = static_cast<int32_t>(kind);
            // Every byte random: a moved record's old bytes must not read as zeros, which the
            // reader skips.
            call.value.num = (uint64_t{rng()} << 32) | rng();
            call.length = rng() % 2 == 0 ? 1 : 7;
        } else if (kind == 4) {
            call.item = 4;  // not defined: NV_UNSUPPORTED, nothing written
            call.value.num = 1;
        } else if (kind == 5) {
            call.count = 2;  // a value past its room: refused before any byte
            call.records[0] = record(2, 0, 1, &rng);
            call.records[1] = record(3, 0, NV_VALUE_MAX + 1, &rng);
        } else {
            call.count = static_cast<unsigned char>(1 + rng() % NV_TABLE_CAPACITY);
            for (unsigned i = 0; i < call.count; ++i) {
                unsigned item = 1 + rng() % 3;
                call.records[i] = item == NV_ITEM_BD_ADDR
                                      ? record(1, rng() % 2, 6, &rng)
                                      : record(item, 0, rng() % 2 == 0 ? 1 : 7, &rng);
            }
        }
        calls.push_back(call);
    }
    return calls;
}

struct Start {
    const char* name;
    FileState state;
};

const Bytes kAddress = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kItem2 = {0x02, 0x00, 0x01, 0x05};

// Item 2, then a record the reader skips (a value longer than its room) that reaches past the
// longest table, to `size` bytes; its value holds item 3 = 7 where the longest table ends, and
// 01 bytes elsewhere, which read as records wherever a write leaves any of them in front of its
// zeros' end.
Bytes long_file(size_t size) {
    Bytes bytes = concat({kItem2, {0x03, 0x00, static_cast<uint8_t>(size - 7)}});
    bytes.resize(size, 0x01);
    const Bytes item3 = {0x03, 0x00, 0x01, 0x07};
    std::copy(item3.begin(), item3.end(), bytes.begin() + pelk::kLongestTable);
    return bytes;
}

const Start kStarts[] = {
    {"NoFile", FileState()},
    {"Empty", bluetooth_file({})},
    {"RootOwned", owned(0, 0, kExample)},
    // Item 2 and a header cut short after two bytes (item 1, locked) or after one (item 1).
    {"CutHeaderTwoBytes", bluetooth_file(concat({kItem2, {0x01, 0x01}}))},
    {"CutHeaderOneByte", bluetooth_file(concat({kItem2, {0x01}}))},
    // A fixed address and item 2, and a newline a text editor left behind.
    {"TrailingNewline", bluetooth_file(concat({address_record(1, kAddress), kItem2, {0x0A}}))},
    {"Longer46", bluetooth_file(long_file(46))},
    {"Longer262", bluetooth_file(long_file(262))},
};

struct Case {
    model::Model model;
    const Start* start;
    unsigned seed;
};

std::string name_of(const Case& c) {
    return std::string(c.model == model::Model::kWeak ? "Weak_" : "Ordered_") + c.start->name +
           "_seed" + std::to_string(c.seed);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << name_of(c);
}

constexpr int kCalls = 8;
constexpr unsigned kSeeds = 6;

class PersistenceTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        sandbox::reset();
    }
    void TearDown() override {
        sandbox::reset();
    }
};

TEST_P(PersistenceTest, EveryCrashStateKeepsWhatWasAcknowledged) {
    const Case c = GetParam();
    const std::vector<Call> calls = make_calls(c.seed, kCalls);
    put_state(c.start->state);
    Recording recording;
    std::string error;
    ASSERT_TRUE(persistence::record(calls, persistence::Fault(), &recording, nullptr, &error))
        << error;

    persistence::Readings readings;
    // The file before each call and after it: views[j] after call j, views[0] before any.
    std::vector<FileState> views = {c.start->state};
    for (const Report& report : recording.reports) {
        views.push_back(report.view);
    }
    const std::vector<Op>& ops = recording.ops;
    // The recording is whole: its operations, all applied, give the file each call left.
    for (size_t j = 0; j < calls.size(); ++j) {
        ASSERT_EQ(model::applied(c.start->state, ops, recording.reports[j].ops).key(),
                  views[j + 1].key())
            << "the operations recorded up to call " << j + 1 << " (" << describe(calls[j])
            << ") don't make the file it left";
    }
    int failures = 0;
    size_t judged = 0;
    for (size_t done = 0; done <= ops.size(); ++done) {
        // Acknowledged: the calls that reported before the next operation.
        size_t acknowledged = 0;
        while (acknowledged < calls.size() &&
               (done == ops.size() || recording.reports[acknowledged].ops <= done)) {
            ++acknowledged;
        }
        size_t last_ok = 0;
        for (size_t j = 1; j <= acknowledged; ++j) {
            if (succeeded(calls[j - 1], recording.reports[j - 1].result)) {
                last_ok = j;
            }
        }
        const size_t newest = std::min(acknowledged + 1, calls.size());
        std::vector<old_or_new::Reading> may_hold;
        for (size_t j = last_ok; j <= newest; ++j) {
            may_hold.push_back(readings.of(views[j]));
        }
        std::vector<old_or_new::Named> earlier;
        for (size_t j = 0; j < last_ok; ++j) {
            earlier.push_back({"after call " + std::to_string(j), readings.of(views[j])});
        }
        for (const FileState& state :
             model::crash_states(c.model, c.start->state, ops, done, c.seed)) {
            ++judged;
            const std::string fault =
                old_or_new::judge(readings.of(state), may_hold, last_ok > 0, earlier);
            if (!fault.empty() && ++failures <= 6) {
                ADD_FAILURE() << "calls 1 to " << acknowledged << " acknowledged, call " << newest
                              << " (" << describe(calls[newest - 1])
                              << ") perhaps under way; crash "
                              << (done == 0 ? std::string("before any operation")
                                            : "after " + model::describe(ops[done - 1]) +
                                                  " (operation " + std::to_string(done) + ")")
                              << ": " << fault << "; the state holds " << state.key();
            }
        }
    }
    EXPECT_EQ(failures, 0) << "crash states that fail, of " << judged;
    printf("%zu operations, %zu crash states judged, %d failing\n", ops.size(), judged, failures);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (model::Model m : {model::Model::kWeak, model::Model::kOrdered}) {
        for (const Start& start : kStarts) {
            for (unsigned seed = 1; seed <= kSeeds; ++seed) {
                cases.push_back({m, &start, seed});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sequences, PersistenceTest, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return name_of(info.param);
                         });

}  // namespace
