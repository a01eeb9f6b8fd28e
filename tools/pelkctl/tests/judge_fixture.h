// doctor's judging on facts written by hand: a device as pelk.rc and the policy make it, with the
// HAL's account calling, changed one fact or a few at a time by each case of an area's table.
// The judging is the tool's own (the objects pelkctl links); the facts are what gathering would
// hand it on a system the sandbox can't stage.
#ifndef PELKCTL_TESTS_JUDGE_FIXTURE_H
#define PELKCTL_TESTS_JUDGE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "doctor/facts.h"
#include "doctor/judge.h"
#include "store_fixtures.h"

namespace judge_test {

using pelkctl::As;
using pelkctl::AsKind;
using pelkctl::Facts;
using pelkctl::Result;

constexpr uid_t kBluetoothUid = 1002;
constexpr gid_t kBluetoothGid = 1003;
constexpr char kPolicyLabel[] = PELKCTL_DIR_LABEL;

inline const Bytes kFixed = address_record(1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
inline const Bytes kRandom = address_record(0, {0xC6, 0x11, 0x22, 0x33, 0x44, 0x55});
inline const Bytes kItem2 = {0x02, 0x00, 0x01, 0x05};
inline const Bytes kItem3 = {0x03, 0x00, 0x01, 0x07};
inline const Bytes kFull = concat({kFixed, kItem2, kItem3});

// The device as it should be: bluetooth calls, the directory and a full store as made.
Facts sound_facts();

// The store file holding bytes (of a file of file_size bytes, when larger), walked as gathering
// walks it.
void put_store(Facts* f, const Bytes& bytes, size_t file_size = 0);
// No store file yet.
void no_store(Facts* f);
// The caller: these ids, no other groups, no capabilities.
void call_as(Facts* f, uid_t uid, gid_t gid);
// Root as a shell has it: every capability.
void call_as_root(Facts* f);

// What a case expects of one line of the report, and of its verdict.
struct JudgeCase {
    const char* name;
    void (*change)(Facts* f);
    const char* check;    // the line looked at
    Result result;        // its result
    const char* finding;  // its finding; null for ok and note
    std::string text;     // part of what it found, or of its advice
    const char* cause;    // the first failure, or null when a write would succeed
    As as = {};
    int32_t item = 0;
    bool left_out = false;  // the check has nothing to say: no line
};

PELK_PRINT_CASE_NAME(JudgeCase)

class JudgeTest : public testing::TestWithParam<JudgeCase> {};

}  // namespace judge_test

#endif  // PELKCTL_TESTS_JUDGE_FIXTURE_H
