// A write after one that was killed or had a call fail part-way: the second must keep every
// promise, although the first may have changed the file's size, owner or name in memory only.
// The first write of each scenario is made once whole, to learn its calls on the store file
// (recording.h), then once for each of them with a fault there: the child killed on entering it,
// or the call failing with each error the kernel can return at it. A second write then runs in a
// new child over the file as the first left it in memory: a retry of the same call, an append, a
// same-size rewrite, a shrink, a refused write of a locked address, or a first write where the
// first left no file or an empty one. Every crash state the weak and the ordered models allow
// (crash_model.h) after each operation of the second, the first's unsynced ones still undecided,
// is judged through the library (tests/support/old_or_new.h) against the tables the file may
// hold: the table before the first write, the first's, and the second's; once the second is
// acknowledged (NV_LOCKED too: recording.h), its table alone, its file bluetooth's and the store
// writable.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "crash_model.h"
#include "file_helpers.h"
#include "old_or_new.h"
#include "pelk.h"
#include "recording.h"
#include "sandbox.h"

namespace {

using model::FileState;
using persistence::bluetooth_file;
using persistence::Call;
using persistence::Fault;
using persistence::owned;
using persistence::Recording;
using persistence::Site;

Call address(const Bytes& addr, int32_t is_random) {
    Call call = {};
    call.command = true;
    call.item = NV_ITEM_BD_ADDR;
    call.is_random = is_random;
    memcpy(call.value.bd_addr, addr.data(), sizeof(call.value.bd_addr));
    return call;
}

Call item(int32_t item, uint64_t value, int32_t length) {
    Call call = {};
    call.command = true;
    call.item = item;
    call.value.num = value;
    call.length = length;
    return call;
}

Call table(std::initializer_list<nv_persist_params> records) {
    Call call = {};
    for (const nv_persist_params& record : records) {
        call.records[call.count++] = record;
    }
    return call;
}

const Bytes kAddressA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kAddressB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const Bytes kFixedA = address_record(1, kAddressA);
// Item 2 of length 1 and of length 7 in front of a fixed address: a change of its length moves
// the address, by a growth or a shrink.
const Bytes kShortItem2 = {0x02, 0x00, 0x01, 0x05};
const Bytes kLongItem2 = {0x02, 0x00, 0x07, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};

struct Scenario {
    const char* name;
    FileState start;
    Call first;
    Call second;
};

PELK_PRINT_CASE_NAME(Scenario)

const Scenario kScenarios[] = {
    // A first write's name, never synced if its directory's sync failed or never came.
    {"NewFixedAddressRetried", FileState(), address(kAddressA, 0), address(kAddressA, 0)},
    {"NewFixedAddressThenItem2", FileState(), address(kAddressA, 0), item(2, 5, 1)},
    {"IntoAnEmptyFileThenRewritten", bluetooth_file({}), item(2, 5, 1), item(2, 6, 1)},
    // A size set by a growth's or a shrink's ftruncate, perhaps in memory only.
    {"GrowthRetried", bluetooth_file(concat({kShortItem2, kFixedA})), item(2, 9, 7), item(2, 9, 7)},
    {"GrowthThenAppend", bluetooth_file(concat({kShortItem2, kFixedA})), item(2, 9, 7),
     item(3, 7, 1)},
    {"GrowthThenShrinkBack", bluetooth_file(concat({kShortItem2, kFixedA})), item(2, 9, 7),
     item(2, 9, 1)},
    {"ShrinkRetried", bluetooth_file(concat({kLongItem2, kFixedA})), item(2, 9, 1), item(2, 9, 1)},
    {"ShrinkThenLockedAddress", bluetooth_file(concat({kLongItem2, kFixedA})), item(2, 9, 1),
     address(kAddressB, 0)},
    {"TableShrinkRetried", bluetooth_file(kExample), table({make_record(1, 1, kAddressA)}),
     table({make_record(1, 1, kAddressA)})},
    // An owner set by the first, perhaps in memory only.
    {"RootFileRetried", owned(0, 0, kExample), item(2, 9, 1), item(2, 9, 1)},
    {"RootFileThenLockedAddress", owned(0, 0, kExample), item(2, 9, 1), address(kAddressB, 0)},
};

std::string describe(const Fault& fault, const Site& site) {
    if (fault.kind == Fault::Kind::kKill) {
        return "killed on entering " + persistence::describe(site);
    }
    return persistence::describe(site) + " failing with " + strerrorname_np(fault.error);
}

class TwoWriteTest : public testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        sandbox::reset();
    }
    void TearDown() override {
        sandbox::reset();
    }
    ItemTableGuard items_;
};

TEST_P(TwoWriteTest, SecondWriteKeepsEveryPromise) {
    const Scenario& c = GetParam();
    std::string error;
    persistence::put_state(c.start);
    Recording whole;
    std::vector<Site> sites;
    ASSERT_TRUE(persistence::record({c.first}, Fault(), &whole, &sites, &error)) << error;
    ASSERT_TRUE(persistence::succeeded(c.first, whole.reports[0].result));
    const FileState first_table = whole.reports[0].view;

    std::vector<Fault> faults;
    for (size_t at = 0; at < sites.size(); ++at) {
        faults.push_back({Fault::Kind::kKill, at, 0});
        for (int code : persistence::errors_at(sites[at])) {
            faults.push_back({Fault::Kind::kError, at, code});
        }
    }

    persistence::Readings readings;
    const std::vector<old_or_new::Named> earlier = {
        {"before the first write", readings.of(c.start)},
        {"of the first write", readings.of(first_table)}};
    size_t judged = 0;
    int failing_faults = 0;
    for (const Fault& fault : faults) {
        const std::string how = describe(fault, sites[fault.at]);
        persistence::put_state(c.start);
        Recording recording;
        ASSERT_TRUE(persistence::record({c.first}, fault, &recording, nullptr, &error))
            << how << ": " << error;
        const size_t first_ops = recording.ops.size();
        ASSERT_TRUE(persistence::record({c.second}, Fault(), &recording, nullptr, &error))
            << how << ", then the second write: " << error;
        const persistence::Report& second = recording.reports.back();
        ASSERT_EQ(model::applied(c.start, recording.ops, recording.ops.size()).key(),
                  second.view.key())
            << how << ": the operations recorded don't make the file the second write left";
        const bool promised = persistence::succeeded(c.second, second.result);

        std::vector<old_or_new::Reading> under_way = {
            readings.of(c.start), readings.of(first_table), readings.of(second.view)};
        std::vector<old_or_new::Reading> kept = {readings.of(second.view)};
        std::string first_fault;
        int failing = 0;
        for (model::Model m : {model::Model::kWeak, model::Model::kOrdered}) {
            for (size_t done = first_ops; done <= recording.ops.size(); ++done) {
                const bool returned = promised && done == recording.ops.size();
                for (const FileState& crashed :
                     model::crash_states(m, c.start, recording.ops, done, 1)) {
                    ++judged;
                    std::string fault_found = old_or_new::judge(
                        readings.of(crashed), returned ? kept : under_way, returned, earlier);
                    if (!fault_found.empty() && failing++ == 0) {
                        first_fault = std::string(m == model::Model::kWeak ? "weak" : "ordered") +
                                      " model, crash " +
                                      (done == first_ops
                                           ? std::string("before the second's first operation")
                                           : "after " + model::describe(recording.ops[done - 1])) +
                                      ": " + fault_found + "; the state holds " + crashed.key();
                    }
                }
            }
        }
        if (failing > 0) {
            ++failing_faults;
            ADD_FAILURE() << "first write " << how << ", then " << persistence::describe(c.second)
                          << " returned " << second.result << ": " << failing
                          << " crash states fail, the first: " << first_fault;
        }
    }
    printf("%zu faults of the first write, %zu crash states judged, %d faults failing\n",
           faults.size(), judged, failing_faults);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TwoWriteTest, testing::ValuesIn(kScenarios), CaseName());

}  // namespace
