/*
 * Builds the facts of a sound device, changes them by small helpers, and runs every row of the
 * judge tables through the tool's own judging. A case starts from a fresh sound_facts, its change
 * edits that one object, and judge turns it into a report. The test body then checks what holds
 * for each line, next the line the row names, and last the first failure. No state passes from
 * case to case, and where two helpers set the same fact the later one wins.
 */
#include "judge_fixture.h"

#include <gmock/gmock.h>
#include <string.h>

#include "store_format.h"
#include "store_walk.h"

namespace judge_test {
namespace {

using pelkctl::Check;
using pelkctl::Report;
using pelkctl::result_word;
using testing::HasSubstr;

struct stat stat_of(mode_t mode, uid_t uid, gid_t gid) {
    struct stat st = {};
    st.st_mode = mode;
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_nlink = S_ISDIR(mode) ? 2 : 1;
    return st;
}

// An ok or a note has a null finding, which can't be added to a string, so it prints as empty
// brackets.
std::string line_of(const Check& c) {
    return std::string(result_word(c.result)) + " " + c.name + " [" +
           (c.finding != nullptr ? c.finding : "") + "] " + c.text + " / " + c.advice;
}

}  // namespace

void put_store(Facts* f, const Bytes& bytes, size_t file_size) {
    size_t size = file_size > bytes.size() ? file_size : bytes.size();
    f->store.error = 0;
    f->store.st = stat_of(S_IFREG | 0600, kBluetoothUid, kBluetoothGid);
    f->store.st.st_size = static_cast<off_t>(size);
    // Counted in units of 512 bytes, so 8 is one block of 4096. An empty file has none, and a full
    // partition then fails its write instead of warning.
    f->store.st.st_blocks = size == 0 ? 0 : 8;
    f->store.read_error = 0;
    // As gathering reads it: at most the walk's bytes.
    size_t read = bytes.size() < pelkctl::kWalkBytes ? bytes.size() : pelkctl::kWalkBytes;
    // The walk is told the file's full size beside the bytes read: a store of 5017 bytes passes
    // 4096 of them and the size 5017.
    pelkctl::walk_store(bytes.data(), read, size, &f->store.walk);
}

void no_store(Facts* f) {
    f->store = pelkctl::StoreFacts();
    f->store.error = ENOENT;
}

// The permitted capabilities, limits and descriptors are left as they were. Counts and effective
// capabilities are cleared, so a case sets its own after this call.
void call_as(Facts* f, uid_t uid, gid_t gid) {
    f->caller.uid = uid;
    f->caller.gid = gid;
    f->caller.group_count = 0;
    f->caller.member_count = 0;
    f->caller.cap_chown = false;
    f->caller.cap_dac_override = false;
    f->caller.cap_sys_resource = false;
}

void call_as_root(Facts* f) {
    call_as(f, 0, 0);
    f->caller.cap_chown = true;
    f->caller.cap_dac_override = true;
    f->caller.cap_sys_resource = true;
    f->caller.permitted_chown = true;
    f->caller.permitted_dac_override = true;
}

Facts sound_facts() {
    Facts f;
    pelkctl::PartitionFacts& p = f.partition;
    strcpy(p.persist, "/mnt/vendor/persist");
    p.mounted = true;
    strcpy(p.fs_type, "ext4");
    strcpy(p.source, "/dev/block/by-name/persist");
    p.space.f_bsize = 4096;
    p.space.f_frsize = 4096;
    p.space.f_blocks = 1000;
    p.space.f_bfree = 500;
    p.space.f_bavail = 450;
    p.space.f_files = 100;
    p.space.f_ffree = 50;
    p.space.f_favail = 50;
    p.ext4 = true;
    // In blocks: 10 of 4096 bytes are the 40960 bytes a full partition reports as kept.
    p.ext4_reserved = 10;

    f.accounts.user = {pelkctl::AccountKind::kFound, kBluetoothUid, 40, 0};
    f.accounts.group = {pelkctl::AccountKind::kFound, kBluetoothGid, 30, 0};

    call_as(&f, kBluetoothUid, kBluetoothGid);
    strcpy(f.caller.groups, "");
    f.caller.file_size.rlim_cur = RLIM_INFINITY;
    f.caller.file_size.rlim_max = RLIM_INFINITY;
    // One more than the 2 a write needs at once.
    f.caller.free_descriptors = 3;

    pelkctl::DirectoryFacts& d = f.dir;
    const struct {
        const char* path;
        mode_t mode;
        uid_t uid;
    } kAncestors[] = {
        {"/mnt", 0755, 0}, {"/mnt/vendor", 0755, 0}, {"/mnt/vendor/persist", 0771, 1000}};
    // From the top down, as the cases index them. The user id serves as group id too, hence
    // persist's 1000:1000.
    for (const auto& a : kAncestors) {
        pelkctl::Ancestor& at = d.ancestors[d.ancestor_count++];
        strcpy(at.path, a.path);
        at.st = stat_of(S_IFDIR | a.mode, a.uid, a.uid);
    }
    d.st = stat_of(S_IFDIR | 0770, kBluetoothUid, kBluetoothGid);
    d.link = d.st;
    d.usable = true;
    strcpy(d.label.text, kPolicyLabel);

    put_store(&f, kFull);
    strcpy(f.store.label.text, kPolicyLabel);
    return f;
}

TEST_P(JudgeTest, JudgesTheLine) {
    const JudgeCase& c = GetParam();
    Facts f = sound_facts();
    if (c.change != nullptr) {
        c.change(&f);
    }
    Report report;
    pelkctl::judge(f, c.item, c.as, &report);
    std::string all;
    const Check* line = nullptr;
    for (int i = 0; i < report.count; ++i) {
        const Check& check = report.checks[i];
        all += line_of(check) + "\n";
        if (strcmp(check.name, c.check) == 0) {
            line = &check;
        }
        // What every line of every report keeps: a warn or a FAIL says what it found as a word
        // and what to do; an ok or a note has no finding.
        bool wrong = check.result == Result::kWarn || check.result == Result::kFail;
        EXPECT_EQ(check.finding != nullptr, wrong) << line_of(check);
        if (wrong) {
            EXPECT_NE(check.advice[0], '\0') << line_of(check);
        }
    }
    SCOPED_TRACE(all);
    // Such a row ends here, so its result, text and cause are not compared.
    if (c.left_out) {
        EXPECT_EQ(line, nullptr);
        return;
    }
    // Stops the case before the null line would be read below.
    ASSERT_NE(line, nullptr) << c.check;
    EXPECT_EQ(line->result, c.result);
    // Two null pointers count as equal here, which is how an ok or a note passes.
    EXPECT_STREQ(line->finding, c.finding);
    EXPECT_THAT(std::string(line->text) + " / " + line->advice, HasSubstr(c.text));
    const Check* failure = pelkctl::first_failure(report);
    EXPECT_STREQ(failure != nullptr ? failure->name : nullptr, c.cause);
}

}  // namespace judge_test
