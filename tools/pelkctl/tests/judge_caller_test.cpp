// The caller's checks, one case a branch: its access to the directory and the mode, ACL or
// policy that refuses it, giving the file to bluetooth, its descriptors and limits, and the
// report judged for another account (--as) or, under root, for bluetooth beside it.
#include "judge_fixture.h"

namespace judge_test {
namespace {

// As user and as group this matches neither 1002 nor 1003, so the directory's mode gives it the
// bits for others, and in 0770 those are 0.
constexpr uid_t kNobody = 65534;

// No store yet, so that a write must search and write the directory, refused by the kernel.
void refused(Facts* f) {
    // The store of sound_facts has to go: with it there, a caller needs to search the directory
    // but not to write it, as SearchOnlyWhereTheStoreIs shows.
    no_store(f);
    // Holds the errno of the refusal. Owner, mode and label stay sound, so each row adds its own
    // reason (ids, ACL, policy, owner), and with none added the finding is refused-beyond-mode.
    f->dir.access = EACCES;
}

// Ids and refusal are set together because the facts are taken as gathered: a caller changed to
// 65534 alone would still carry the access of bluetooth.
void nobody_refused(Facts* f) {
    call_as(f, kNobody, kNobody);
    refused(f);
}

// Changes the owner alone and leaves dir.access as it was. A row whose caller the kernel would
// refuse must call refused as well; under root the access rightly stays 0.
void dir_of_root(Facts* f) {
    f->dir.st.st_uid = 0;
    f->dir.st.st_gid = 0;
}

// Sets the soft limit, the one the kernel enforces, and leaves the hard one unlimited. With kFixed
// the file has 9 bytes and an added item of 4 makes 13: a limit of 12 fails, 14 passes, and 9 is
// enough when item 1 alone is asked about.
void with_limit(Facts* f, const Bytes& store, rlim_t limit) {
    put_store(f, store);
    f->caller.file_size.rlim_cur = limit;
}

// The last string of a row is the first failure of the whole report, which may be another line
// than the one looked at: a note on caller.access can stand beside a verdict of directory.owner. A
// " / " inside an expected text marks where the finding's text ends and its advice begins.
const JudgeCase kCallerCases[] = {
    {"Bluetooth", nullptr, "caller.ids", Result::kNote, nullptr,
     "user 1002 (bluetooth), group 1003, groups none", nullptr},
    // The directory as pelk.rc makes it refuses another account by its mode: the account is
    // the cause, and running as bluetooth the mend.
    {"OtherAccountRefusedByTheMode", nobody_refused, "caller.access", Result::kFail,
     "not-bluetooth",
     "its mode 0770 lets in bluetooth:bluetooth alone, and the caller is user 65534 of group "
     "65534 / run the caller as bluetooth, in group bluetooth",
     "caller.access"},
    {"DacOverridePermittedNotEffective",
     [](Facts* f) {
         nobody_refused(f);
         // The effective capability stays false from call_as, which doesn't touch the permitted
         // ones. The finding is the same as in the row before; only the added words in the text
         // differ.
         f->caller.permitted_dac_override = true;
     },
     "caller.access", Result::kFail, "not-bluetooth",
     "(CAP_DAC_OVERRIDE is permitted to it, not effective)", "caller.access"},
    {"AclRefuses",
     [](Facts* f) {
         refused(f);
         // The caller is still bluetooth, which mode 0770 lets in, so the ACL is what remains to
         // explain the refusal.
         f->dir.has_acl = true;
     },
     "caller.access", Result::kFail, "acl-refuses", "'getfacl /mnt/vendor/persist/bluetooth'",
     "caller.access"},
    {"PolicyRefusesWhereEnforcing",
     [](Facts* f) {
         refused(f);
         // Enforcing also makes a wrong label a failure of its own, so this row relies on the
         // policy's label that sound_facts gives the directory.
         f->partition.enforcing = true;
     },
     "caller.access", Result::kFail, "policy-refuses", "the SELinux policy refuses it",
     "caller.access"},
    {"RefusedBeyondTheModeWhereNotEnforcing", refused, "caller.access", Result::kFail,
     "refused-beyond-mode", "it has no ACL and SELinux is not enforced", "caller.access"},
    {"RefusalExplainedByTheOwner",
     [](Facts* f) {
         refused(f);
         // With owner 0:0 the mode leaves bluetooth the bits for others, which are 0. The blame
         // moves to the directory, and caller.access becomes a note so that one cause isn't
         // reported as two failures.
         dir_of_root(f);
     },
     "caller.access", Result::kNote, nullptr, "not checked: directory.owner fails first",
     "directory.owner"},
    {"SearchOnlyWhereTheStoreIs", nullptr, "caller.access", Result::kOk, nullptr,
     "may search the directory (the store file is there", nullptr},
    {"BluetoothsGroupOnlyAmongSupplementaryGroups",
     [](Facts* f) {
         call_as(f, kBluetoothUid, 2000);
         // Must follow call_as, which sets both counts to 0. The primary group is 2000, so group
         // 1003 comes from this list alone; the next row leaves it out and fails as not-in-group.
         f->caller.group_count = 1;
         f->caller.member_count = 1;
         f->caller.member_of[0] = kBluetoothGid;
     },
     "caller.chown", Result::kOk, nullptr, "runs as bluetooth", nullptr},
    {"BluetoothOutsideItsGroup", [](Facts* f) { call_as(f, kBluetoothUid, 2000); }, "caller.chown",
     Result::kFail, "not-in-group", "add group bluetooth to the caller's groups", "caller.chown"},
    {"InTheGroupButAnotherUser", [](Facts* f) { call_as(f, 1012, kBluetoothGid); }, "caller.chown",
     Result::kFail, "not-bluetooth", "run the caller as user bluetooth", "caller.chown"},
    {"RootWithChown", call_as_root, "caller.chown", Result::kOk, nullptr, "holds CAP_CHOWN",
     nullptr},
    {"ChownPermittedNotEffective",
     [](Facts* f) {
         // Not call_as_root: user id 0 without capabilities may not give a file away, and the
         // check goes by the capability.
         call_as(f, 0, 0);
         // Keeps the facts consistent: without this override user 0 would be held to mode 0770
         // like anyone else, while dir.access still says 0.
         f->caller.cap_dac_override = true;
         f->caller.permitted_chown = true;
     },
     "caller.chown", Result::kFail, "not-bluetooth",
     "CAP_CHOWN is in its permitted set but not its effective one", "caller.chown"},
    {"CapabilitiesUnreadable",
     [](Facts* f) {
         call_as(f, 0, 0);
         // The capabilities left false by call_as are now unknown rather than absent, so the line
         // is a note and the report has no failure.
         f->caller.caps_error = EPERM;
     },
     "caller.chown", Result::kNote, nullptr, "not checked: its capabilities can't be read",
     nullptr},
    // Root passes where the HAL is refused: its report says so, and a write by root succeeds.
    {"RootOverADirectoryOfRoot",
     [](Facts* f) {
         // Access stays 0, as root passes the mode, so nothing fails for the caller itself. What
         // bluetooth would meet is a warn and leaves the verdict alone.
         call_as_root(f);
         dir_of_root(f);
     },
     "caller.bluetooth", Result::kWarn, "bluetooth-refused",
     "as bluetooth, the HAL's account, a write would fail: directory.owner: owned by 0:0, not "
     "bluetooth:bluetooth (1002:1003) as pelk.rc makes it: the caller may not search it / "
     "'pelkctl doctor --as bluetooth' for its report: 'chown bluetooth:bluetooth",
     nullptr},
    {"RootOverASoundDirectory", call_as_root, "caller.bluetooth", Result::kOk, nullptr,
     "as bluetooth, the HAL's account, a write would succeed too", nullptr},
    {"BluetoothIsNotAskedAboutItself",
     nullptr,
     "caller.bluetooth",
     Result::kOk,
     nullptr,
     "",
     nullptr,
     {},
     0,
     true},
    {"AsBluetoothOverADirectoryOfRoot",
     [](Facts* f) {
         // The facts of RootOverADirectoryOfRoot, judged for bluetooth: the same owner is now a
         // failure and the verdict. It has to come from owner and mode, since dir.access was
         // gathered for root and is 0.
         call_as_root(f);
         dir_of_root(f);
     },
     "directory.owner",
     Result::kFail,
     "owner-refuses",
     "the caller may not search it",
     "directory.owner",
     {AsKind::kBluetooth, 0}},
    {"AsAnotherUserId",
     call_as_root,
     "caller.access",
     Result::kFail,
     "not-bluetooth",
     "the caller is user 1000 of group 1000",
     "caller.access",
     {AsKind::kUid, 1000}},
    {"AsBluetoothSaysWhom",
     call_as_root,
     "caller.ids",
     Result::kNote,
     nullptr,
     "judged for user 1002 (bluetooth), group 1003, no other groups",
     nullptr,
     {AsKind::kBluetooth, 0}},
    {"AsBluetoothLeavesTheCallersLimits",
     call_as_root,
     "caller.file-size-limit",
     Result::kNote,
     nullptr,
     "not checked: the file-size limit is the caller's own",
     nullptr,
     {AsKind::kBluetooth, 0}},
    // Root's lookups pass every mode; the account's own search is judged by them.
    {"AsBluetoothUnderAPersistRefusingTheSearch",
     [](Facts* f) {
         call_as_root(f);
         // Entry 2 is /mnt/vendor/persist, owned by 1000:1000. Going from 0771 to 0770 takes away
         // the search bit for others, the one bluetooth depends on.
         f->dir.ancestors[2].st.st_mode = S_IFDIR | 0770;
     },
     "directory.present",
     Result::kFail,
     "ancestor-mode",
     "/mnt/vendor/persist (mode 0770, owned by 1000:1000) refuses the caller its search",
     "directory.present",
     {AsKind::kBluetooth, 0}},
    {"AsBluetoothLeavesTheCallersDescriptors",
     call_as_root,
     "caller.descriptors",
     Result::kNote,
     nullptr,
     "not checked: the descriptor limit is the caller's own",
     nullptr,
     {AsKind::kBluetooth, 0}},
    {"AsBluetoothWithoutItsAccount",
     [](Facts* f) {
         call_as_root(f);
         // Only the kind changes, and the id 1002 still stands in the struct, so the judging must
         // go by the kind before it uses the id. The ids line stays a note; the failure belongs to
         // accounts.user.
         f->accounts.user.kind = pelkctl::AccountKind::kMissing;
     },
     "caller.ids",
     Result::kNote,
     nullptr,
     "judged for bluetooth, whose ids can't be looked up",
     "accounts.user",
     {AsKind::kBluetooth, 0}},
    {"OneDescriptorFree", [](Facts* f) { f->caller.free_descriptors = 1; }, "caller.descriptors",
     Result::kFail, "too-few-descriptors",
     "1 descriptor free below its limit: a write needs 2 at once", "caller.descriptors"},
    {"DescriptorsUncounted", [](Facts* f) { f->caller.descriptors_error = EPERM; },
     "caller.descriptors", Result::kNote, nullptr, "not checked: its free descriptors", nullptr},
    {"WithoutProc", [](Facts* f) { f->caller.proc_error = ENOENT; }, "caller.context",
     Result::kNote, nullptr, "not checked: /proc is not mounted", nullptr},
    {"ContextWhereNotEnforced", [](Facts* f) { strcpy(f->caller.context, "u:r:hal_bt:s0"); },
     "caller.context", Result::kNote, nullptr, "SELinux context u:r:hal_bt:s0 (not enforced here)",
     nullptr},
    // A 9-byte store: a write of item 2 or 3 makes 13 bytes, and nothing it does reaches 17.
    {"FileSizeLimitOfTheNextWrite", [](Facts* f) { with_limit(f, kFixed, 14); },
     "caller.file-size-limit", Result::kOk, nullptr, "file-size limit of 14 bytes", nullptr},
    {"FileSizeLimitBelowTheNextWrite", [](Facts* f) { with_limit(f, kFixed, 12); },
     "caller.file-size-limit", Result::kFail, "too-low",
     "below the 13 bytes a write of item 2 reaches", "caller.file-size-limit"},
    {"FileSizeLimitForItem1Alone",
     [](Facts* f) { with_limit(f, kFixed, 9); },
     "caller.file-size-limit",
     Result::kOk,
     nullptr,
     "file-size limit of 9 bytes",
     nullptr,
     {},
     1},
    {"FileSizeLimitUnreadable", [](Facts* f) { f->caller.limit_error = EPERM; },
     "caller.file-size-limit", Result::kNote, nullptr, "not checked: its file-size limit", nullptr},
};

// The prefix must differ from those of the other tables, since they all instantiate the same
// JudgeTest.
INSTANTIATE_TEST_SUITE_P(Caller, JudgeTest, testing::ValuesIn(kCallerCases), CaseName());

}  // namespace
}  // namespace judge_test
