// The store directory's checks, one case a branch: reached through its ancestors, what is at its
// path, and its owner, mode, flags and label against what the device kit makes.
#include "judge_fixture.h"

namespace judge_test {
namespace {

// Used with enforcing on and off: the same wrong label is a failure in one row and a warn in the
// other.
constexpr char kOtherLabel[] = "u:object_r:mnt_vendor_file:s0";

// Nothing found at the directory's path, for this error; its ancestors as they were.
void dir_lookup_fails(Facts* f, int err) {
    // Starts from fresh facts, so that the owner, mode, label and access of the sound directory
    // don't outlive a lookup that found nothing.
    pelkctl::DirectoryFacts d;
    d.ancestor_count = f->dir.ancestor_count;
    // Copied before f->dir is overwritten below. The ancestors are what the judging examines to
    // explain a refused lookup.
    memcpy(d.ancestors, f->dir.ancestors, sizeof(d.ancestors));
    d.error = err;
    f->dir = d;
    // The store lies under the directory, so its lookup fails for the same reason and none of its
    // old facts may remain.
    f->store = pelkctl::StoreFacts();
    f->store.error = err;
}

// The kernel refused the lookup of the directory.
void lookup_refused(Facts* f) {
    // The ancestors' modes 0755, 0755 and 0771 all let others search, so no mode explains this
    // refusal: the finding is the policy where enforcing, otherwise unreachable.
    dir_lookup_fails(f, EACCES);
}

// The index counts from the top: 0 is /mnt, 1 is /mnt/vendor, 2 is /mnt/vendor/persist. Owners are
// kept, so 0770 on entry 2, owned by 1000:1000, leaves bluetooth without the search bit.
void ancestor_mode(Facts* f, int which, mode_t mode) {
    lookup_refused(f);
    f->dir.ancestors[which].st.st_mode = S_IFDIR | mode;
}

// The access is the kernel's answer and isn't worked out from the other arguments, so a row must
// give one that fits them. Bluetooth meets 0 for 1002:0 with 0770, being the owner, and EACCES for
// 0:0 with 0770. It also decides the result: a difference that refuses is a FAIL, a harmless one a
// warn.
void set_dir(Facts* f, uid_t uid, gid_t gid, mode_t mode, int access) {
    f->dir.st.st_uid = uid;
    f->dir.st.st_gid = gid;
    f->dir.st.st_mode = S_IFDIR | mode;
    f->dir.access = access;
}

// The text is copied without a length check, so a label must fit the field; one too long for it is
// staged through label_error with ERANGE.
void label_dir(Facts* f, const char* label, bool enforcing) {
    strcpy(f->dir.label.text, label);
    f->partition.enforcing = enforcing;
}

// The errors are those of reading an extended attribute: ENODATA for a file without a label,
// ENOTSUP for a file system without such attributes, ERANGE for a value larger than the buffer.
// Others, such as EIO, leave the label unknown and make a note.
void label_error(Facts* f, int err, bool enforcing) {
    f->dir.label.error = err;
    // sound_facts put the policy's label here, and a failed read would not have left one.
    f->dir.label.text[0] = '\0';
    f->partition.enforcing = enforcing;
}

// Each FAIL row expects its own check as the verdict, and each warn row expects none, since a
// write still succeeds there.
const JudgeCase kDirectoryCases[] = {
    {"SoundDirectory", nullptr, "directory.present", Result::kOk, nullptr,
     "/mnt/vendor/persist/bluetooth is a directory", nullptr},
    {"Missing", [](Facts* f) { dir_lookup_fails(f, ENOENT); }, "directory.present", Result::kFail,
     "missing", "/mnt/vendor/persist/bluetooth is missing", "directory.present"},
    // A mode above the directory that refuses the search is named, not blamed on a policy.
    {"PersistRefusesTheSearch", [](Facts* f) { ancestor_mode(f, 2, 0770); }, "directory.present",
     Result::kFail, "ancestor-mode",
     "/mnt/vendor/persist (mode 0770, owned by 1000:1000) refuses the caller its search",
     "directory.present"},
    {"VendorRefusesTheSearch", [](Facts* f) { ancestor_mode(f, 1, 0700); }, "directory.present",
     Result::kFail, "ancestor-mode", "'chmod o+x /mnt/vendor'", "directory.present"},
    {"LookupRefusedWhereEnforcing",
     [](Facts* f) {
         lookup_refused(f);
         // The ancestors' modes stay sound, so the refusal falls to the policy; with a mode that
         // refuses, the finding would be ancestor-mode instead.
         f->partition.enforcing = true;
     },
     "directory.present", Result::kFail, "ancestor-policy", "the SELinux policy refuses it",
     "directory.present"},
    {"LookupRefusedWhereNotEnforcing", lookup_refused, "directory.present", Result::kFail,
     "unreachable", "look for an ACL ('getfacl /mnt/vendor/persist')", "directory.present"},
    {"LinkToADirectory", [](Facts* f) { f->dir.is_link = true; }, "directory.present",
     Result::kWarn, "link", "is a symbolic link, not a directory: the store is kept wherever",
     nullptr},
    {"LinkToAFile",
     [](Facts* f) {
         f->dir.is_link = true;
         // What the link leads to can't serve as the directory. This turns the warn of
         // LinkToADirectory into a failure, and st describes the target, a regular file.
         f->dir.usable = false;
         f->dir.st.st_mode = S_IFREG | 0600;
         // No store can lie beneath a path that is no directory, so the one from sound_facts is
         // taken away.
         no_store(f);
     },
     "directory.present", Result::kFail, "link-to-no-directory", "and leads to no directory",
     "directory.present"},
    {"FileAtThePath",
     [](Facts* f) {
         // The same facts as the row before except for is_link, which alone changes the finding
         // from link-to-no-directory to not-a-directory.
         f->dir.usable = false;
         f->dir.st.st_mode = S_IFREG | 0600;
         no_store(f);
     },
     "directory.present", Result::kFail, "not-a-directory", "is not a directory",
     "directory.present"},
    {"OwnedByRoot", [](Facts* f) { set_dir(f, 0, 0, 0770, EACCES); }, "directory.owner",
     Result::kFail, "owner-refuses",
     "owned by 0:0, not bluetooth:bluetooth (1002:1003) as pelk.rc makes it: the caller may not "
     "search it",
     "directory.owner"},
    {"OwnedByRootAndModeWrong", [](Facts* f) { set_dir(f, 0, 0, 0070, EACCES); }, "directory.owner",
     Result::kFail, "owner-refuses", "and 'chmod 0770", "directory.owner"},
    {"OwnerDiffersHarmlessly", [](Facts* f) { set_dir(f, kBluetoothUid, 0, 0770, 0); },
     "directory.owner", Result::kWarn, "owner-differs", "owned by 1002:0, not bluetooth:bluetooth",
     nullptr},
    {"NoAccountsToCompareWith",
     [](Facts* f) { f->accounts.user.kind = pelkctl::AccountKind::kMissing; }, "directory.owner",
     Result::kNote, nullptr, "no bluetooth user or group to compare with", "accounts.user"},
    {"ModeRefuses",
     [](Facts* f) {
         // Mode 0550 leaves the owner reading and searching but not writing.
         set_dir(f, kBluetoothUid, kBluetoothGid, 0550, EACCES);
         // Needed for the failure to make sense: creating the store takes write permission on the
         // directory, while an existing one takes the search alone.
         no_store(f);
     },
     "directory.mode", Result::kFail, "mode-refuses",
     "mode 0550, not 0770 as pelk.rc makes it: the caller may not search and write it",
     "directory.mode"},
    {"ModeDiffersHarmlessly", [](Facts* f) { set_dir(f, kBluetoothUid, kBluetoothGid, 0775, 0); },
     "directory.mode", Result::kWarn, "mode-differs", "mode 0775, not 0770", nullptr},
    {"ImmutableWithoutAStore",
     [](Facts* f) {
         // An immutable directory accepts no new entry, which stops the first write. With the
         // store already there the next row expects only a warn.
         f->dir.flags = pelkctl::kImmutableFlag;
         no_store(f);
     },
     "directory.attributes", Result::kFail, "immutable", "no file can be made in it",
     "directory.attributes"},
    {"ImmutableOverTheStore", [](Facts* f) { f->dir.flags = pelkctl::kImmutableFlag; },
     "directory.attributes", Result::kWarn, "immutable-over-store", "never made again once removed",
     nullptr},
    {"FileSystemWithoutInodeFlags",
     [](Facts* f) { f->dir.flags_error = ENOTTY; },
     "directory.attributes",
     Result::kOk,
     nullptr,
     "",
     nullptr,
     {},
     0,
     true},
    {"InodeFlagsUnreadable", [](Facts* f) { f->dir.flags_error = EACCES; }, "directory.attributes",
     Result::kNote, nullptr, "not checked: its inode flags can't be read", nullptr},
    {"LabelDiffersWhereEnforcing", [](Facts* f) { label_dir(f, kOtherLabel, true); },
     "directory.label", Result::kFail, "label-differs",
     "labelled u:object_r:mnt_vendor_file:s0, not u:object_r:vendor_pelk_file:s0",
     "directory.label"},
    {"LabelDiffersWherePermissive", [](Facts* f) { label_dir(f, kOtherLabel, false); },
     "directory.label", Result::kWarn, "label-differs", "SELinux is not enforced here", nullptr},
    {"UnlabelledWhereEnforcing", [](Facts* f) { label_error(f, ENODATA, true); }, "directory.label",
     Result::kWarn, "unlabelled", "'restorecon -R", nullptr},
    {"FileSystemWithoutXattrs", [](Facts* f) { label_error(f, ENOTSUP, false); }, "directory.label",
     Result::kNote, nullptr, "no SELinux label", nullptr},
    {"LabelOver255Bytes",
     [](Facts* f) {
         label_error(f, ERANGE, true);
         // The text is empty after ERANGE, so the length is all the report can tell: 300, over the
         // 255 bytes a label may have here.
         f->dir.label.length = 300;
     },
     "directory.label", Result::kFail, "label-differs",
     "labelled with 300 bytes, longer than any label the policy gives", "directory.label"},
    {"LabelEndingInANewline",
     [](Facts* f) { label_dir(f, (std::string(kPolicyLabel) + "\n").c_str(), true); },
     "directory.label", Result::kFail, "label-differs",
     "labelled u:object_r:vendor_pelk_file:s0 and a newline, not", "directory.label"},
    {"LabelUnreadable", [](Facts* f) { label_error(f, EIO, true); }, "directory.label",
     Result::kNote, nullptr, "not checked: its label can't be read: Input/output error", nullptr},
};

// Every row runs the one test body in judge_fixture.cpp, so a new case needs a row here and no
// code of its own.
INSTANTIATE_TEST_SUITE_P(Directory, JudgeTest, testing::ValuesIn(kDirectoryCases), CaseName());

}  // namespace
}  // namespace judge_test
