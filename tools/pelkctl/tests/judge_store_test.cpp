// The store file's checks, one case a branch: what is at its path, its owner, mode, flags, label
// and access, its read, its records as the reader takes them, and the address they hold.
#include "judge_fixture.h"

#include "store_format.h"

namespace judge_test {
namespace {

// Given to the store while its directory keeps the policy's label, so that the two differ.
constexpr char kOtherLabel[] = "u:object_r:mnt_vendor_file:s0";

// The mode carries the file type, which picks the finding. Fresh facts drop the walk, label and
// owner of the sound store, none of which apply to a link, FIFO or device.
void at_path(Facts* f, mode_t mode) {
    f->store = pelkctl::StoreFacts();
    f->store.st.st_mode = mode;
    // One name, so that no second-name finding competes with the one for the file type.
    f->store.st.st_nlink = 1;
}

// As with the directory, the access is given by hand and must fit the owner and mode: 0:1003 with
// 0660 opens for bluetooth through its group, 0:0 with 0600 doesn't.
void store_owned(Facts* f, uid_t uid, gid_t gid, mode_t mode, int access) {
    f->store.st.st_uid = uid;
    f->store.st.st_gid = gid;
    f->store.st.st_mode = S_IFREG | mode;
    f->store.access = access;
    if (access != 0) {
        // A file that can't be opened can't be read either. An access of 0 leaves the read error
        // alone, so that a case may set one itself.
        f->store.read_error = access;
    }
}

// Kind 0 is a random address and kind 1 a fixed one. Both records are put behind kRandom, so a
// row's result turns on the kind of the second record.
const Bytes kRandomOther = address_record(0, {0xC6, 0x66, 0x77, 0x88, 0x99, 0xAA});
const Bytes kFixedOther = address_record(1, {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB});

// The cause may be an earlier line than the one that fails.
// AccessRefusedByTheModeForAnotherAccount fails at store.access, but its verdict is caller.chown,
// because user 1000 isn't bluetooth and has no CAP_CHOWN. Likewise DataPastTheBound warns on its
// own line while store.rewrite is the failure.
const JudgeCase kStoreCases[] = {
    {"NoneYet", no_store, "store.file", Result::kOk, nullptr,
     "none yet: the first write creates it", nullptr},
    {"SoundStore", nullptr, "store.file", Result::kOk, nullptr,
     "a regular file with one name, 17 bytes", nullptr},
    {"LookupRefusedAfterTheDirectorysOwner",
     [](Facts* f) {
         f->dir.st.st_uid = 0;
         f->dir.st.st_gid = 0;
         // The refusal stands on the directory and on the store's lookup below, as one kernel
         // refusal shows up in both. The wrong owner explains it, so store.file is a note that
         // points there.
         f->dir.access = EACCES;
         f->store = pelkctl::StoreFacts();
         f->store.error = EACCES;
     },
     "store.file", Result::kNote, nullptr, "directory.owner fails first", "directory.owner"},
    {"LookupRefusedAfterTheCallersAccess",
     [](Facts* f) {
         // The directory is sound here and the caller is the stranger, so the same EACCES on the
         // store is put down to caller.access instead of the directory's owner.
         call_as(f, 65534, 65534);
         f->dir.access = EACCES;
         f->store = pelkctl::StoreFacts();
         f->store.error = EACCES;
     },
     "store.file", Result::kNote, nullptr, "caller.access fails first", "caller.access"},
    {"LookupRefusedUnexplained",
     [](Facts* f) {
         f->store = pelkctl::StoreFacts();
         // dir.access stays 0 and the caller is bluetooth, so no earlier line accounts for the
         // refusal and store.file must fail itself rather than defer.
         f->store.error = EACCES;
     },
     "store.file", Result::kFail, "unreachable", "can't be looked up: Permission denied",
     "store.file"},
    // One finding an action: a script removes a FIFO or a link, never the store's second name.
    {"SymlinkAtThePath", [](Facts* f) { at_path(f, S_IFLNK | 0777); }, "store.file", Result::kFail,
     "symlink", "a symbolic link is at the path", "store.file"},
    {"FifoAtThePath", [](Facts* f) { at_path(f, S_IFIFO | 0600); }, "store.file", Result::kFail,
     "fifo", "a FIFO is at the path", "store.file"},
    {"DirectoryAtThePath", [](Facts* f) { at_path(f, S_IFDIR | 0700); }, "store.file",
     Result::kFail, "directory", "a directory is at the path", "store.file"},
    {"DeviceAtThePath", [](Facts* f) { at_path(f, S_IFCHR | 0600); }, "store.file", Result::kFail,
     "special-file", "a character device is at the path", "store.file"},
    {"SecondName", [](Facts* f) { f->store.st.st_nlink = 2; }, "store.file", Result::kFail,
     "second-name", "remove the other one (removing this one discards what it holds)",
     "store.file"},
    // Root's file in bluetooth's group opens, but no write can give it to bluetooth.
    {"RootsFileInBluetoothsGroup", [](Facts* f) { store_owned(f, 0, kBluetoothGid, 0660, 0); },
     "store.owner", Result::kFail, "owner-not-given",
     "owned by 0:1003, not bluetooth:bluetooth (1002:1003): only its owner or a holder of "
     "CAP_CHOWN may give it to bluetooth, and the caller is neither / 'chown bluetooth:bluetooth",
     "store.owner"},
    {"RootsFileInBluetoothsGroupForRoot",
     [](Facts* f) {
         // Root holds CAP_CHOWN, so the write can give the file to bluetooth. The file that fails
         // in the row before is only a warn here.
         call_as_root(f);
         store_owned(f, 0, kBluetoothGid, 0660, 0);
     },
     "store.owner", Result::kWarn, "owner-differs", "the next write gives it to bluetooth again",
     nullptr},
    {"BluetoothsFileInRootsGroup", [](Facts* f) { store_owned(f, kBluetoothUid, 0, 0600, 0); },
     "store.owner", Result::kWarn, "owner-differs",
     "owned by 1002:0, not bluetooth:bluetooth (1002:1003): the next write gives it to bluetooth "
     "again",
     nullptr},
    {"RootsFileBluetoothCantOpen", [](Facts* f) { store_owned(f, 0, 0, 0600, EACCES); },
     "store.owner", Result::kFail, "owner-refuses", "don't remove it: it may hold a fixed address",
     "store.owner"},
    {"OwnerNotGivenAfterTheCallersChown",
     [](Facts* f) {
         // User 1012 opens the file through group 1003 but can't give it away, lacking CAP_CHOWN.
         // caller.chown already fails for that, and store.owner defers to it instead of reporting
         // the cause twice.
         call_as(f, 1012, kBluetoothGid);
         store_owned(f, 0, kBluetoothGid, 0660, 0);
     },
     "store.owner", Result::kNote, nullptr, "caller.chown fails first", "caller.chown"},
    {"NoAccountsToCompareWith",
     [](Facts* f) { f->accounts.group.kind = pelkctl::AccountKind::kMissing; }, "store.owner",
     Result::kNote, nullptr, "owned by 1002:1003; no bluetooth user or group to compare with",
     "accounts.group"},
    {"Owned", nullptr, "store.owner", Result::kOk, nullptr, "owned by bluetooth:bluetooth",
     nullptr},
    {"ModeRefuses", [](Facts* f) { store_owned(f, kBluetoothUid, kBluetoothGid, 0400, EACCES); },
     "store.mode", Result::kFail, "mode-refuses", "mode 0400: the caller may not read and write it",
     "store.mode"},
    {"ModeDiffersHarmlessly",
     [](Facts* f) { store_owned(f, kBluetoothUid, kBluetoothGid, 0640, 0); }, "store.mode",
     Result::kNote, nullptr, "mode 0640: the library creates it 0600", nullptr},
    {"AppendOnly", [](Facts* f) { f->store.flags = pelkctl::kAppendOnlyFlag; }, "store.attributes",
     Result::kFail, "append-only", "append-only: no write may change it in place",
     "store.attributes"},
    {"Immutable", [](Facts* f) { f->store.flags = pelkctl::kImmutableFlag; }, "store.attributes",
     Result::kFail, "immutable", "'chattr -i -a", "store.attributes"},
    {"FileSystemWithoutInodeFlags",
     [](Facts* f) { f->store.flags_error = ENOTSUP; },
     "store.attributes",
     Result::kOk,
     nullptr,
     "",
     nullptr,
     {},
     0,
     true},
    {"InodeFlagsUnreadable", [](Facts* f) { f->store.flags_error = EIO; }, "store.attributes",
     Result::kNote, nullptr, "not checked", nullptr},
    {"LabelDiffersFromTheDirectorysWhereEnforcing",
     [](Facts* f) {
         strcpy(f->store.label.text, kOtherLabel);
         // Enforcing makes the difference a failure. The directory's own label is sound, so
         // directory.label passes and the verdict falls on store.label.
         f->partition.enforcing = true;
     },
     "store.label", Result::kFail, "label-differs", "labelled u:object_r:mnt_vendor_file:s0",
     "store.label"},
    {"AccessRefusedByAnAcl",
     [](Facts* f) {
         // Mode 0600 grants its owner, the caller, both reading and writing. The refusal must come
         // from elsewhere, and has_acl names the place.
         f->store.access = EACCES;
         f->store.has_acl = true;
     },
     "store.access", Result::kFail, "acl-refuses", "its ACL refuses what its mode grants",
     "store.access"},
    // The directory lets others search it: the store file's own mode refuses the account.
    {"AccessRefusedByTheModeForAnotherAccount",
     [](Facts* f) { f->dir.st.st_mode = S_IFDIR | 0771; },
     "store.access",
     Result::kFail,
     "mode-refuses",
     "its mode 0600 and owner 1002:1003 refuse it",
     "caller.chown",
     {pelkctl::AsKind::kUid, 1000}},
    {"ReadFailsWithAnIoError", [](Facts* f) { f->store.read_error = EIO; }, "store.read",
     Result::kFail, "io-error", "it can't be read: Input/output error / the storage fails the read",
     "store.read"},
    {"ReadFailsElsehow", [](Facts* f) { f->store.read_error = EPERM; }, "store.read", Result::kFail,
     "unreadable", "it can't be read: Operation not permitted", "store.read"},
    {"ReadFailedForTheCallerJudgedForAnother",
     [](Facts* f) { f->store.read_error = EIO; },
     "store.read",
     Result::kNote,
     nullptr,
     "not checked: the caller can't read it (Input/output "
     "error)",
     nullptr,
     {pelkctl::AsKind::kBluetooth, 0}},
    {"ReadOutOfDescriptors",
     [](Facts* f) {
         f->store.read_error = EMFILE;
         // EMFILE means the caller ran out of descriptors and says nothing about the file. The
         // count must drop with it: with the 3 of sound_facts, caller.descriptors would pass and
         // leave store.read no earlier failure to point to.
         f->caller.free_descriptors = 0;
     },
     "store.read", Result::kNote, nullptr, "not checked: caller.descriptors fails first",
     "caller.descriptors"},
    {"ReadRefusedAfterTheOwner", [](Facts* f) { store_owned(f, 0, 0, 0600, EACCES); }, "store.read",
     Result::kNote, nullptr, "not checked: store.owner fails first", "store.owner"},
    {"Records", nullptr, "store.records", Result::kOk, nullptr,
     "3 records the reader returns; stored: items 1, 2, 3", nullptr},
    {"TwoRandomAddressRecords",
     [](Facts* f) {
         // The reader takes the first record of item 1. The one hidden behind it is random and
         // replaceable, so this is worth a note and no more.
         put_store(f, concat({kRandom, kRandomOther}));
     },
     "store.second-address", Result::kNote, nullptr,
     "2 records of item 1: the library reads and writes the first", nullptr},
    {"FixedBehindRandom",
     [](Facts* f) {
         // The same layout with a fixed address in second place. It is the kind meant to stay for
         // good, yet the reader returns the random one before it, hence the warn.
         put_store(f, concat({kRandom, kFixedOther}));
     },
     "store.second-address", Result::kWarn, "fixed-behind-random",
     "a fixed address stands behind the random one", nullptr},
    {"OverlongRecord",
     [](Facts* f) {
         // The header gives item 2 a length of 8, and all 8 bytes follow. The record is whole but
         // too long for its item, so it is skipped as damaged and not reported as cut short.
         put_store(f, concat({kFixed, {0x02, 0x00, 0x08}, Bytes(8, 0x33)}));
     },
     "store.damaged", Result::kWarn, "overlong-record", "1 damaged record skipped", nullptr},
    {"ZerosFirst",
     [](Facts* f) {
         // Three zero bytes read as one header, item 0 with length 0, and the next header starts
         // right after them. The address record behind is still reached.
         put_store(f, concat({Bytes(3, 0), kFixed}));
     },
     "store.item-zero", Result::kNote, nullptr, "1 record of item 0 skipped", nullptr},
    // Past the walk's 4 KiB: the reader never reaches there, and the end of the data is counted
    // to the file's end.
    {"StoreOver4KiB",
     [](Facts* f) {
         // The file has 17 + 5000 = 5017 bytes, and put_store hands the walk the first 4096. The
         // tail is counted against the file size, 5017 - 17 = 5000; counting only what was walked
         // would give 4079.
         put_store(f, concat({kFull, Bytes(5000, 0)}));
     },
     "store.end-of-data", Result::kNote, nullptr, "5000 bytes from three zero bytes", nullptr},
    {"ValueCutShort",
     [](Facts* f) {
         // A whole header that promises 1 byte, at which the file ends. The record before it is
         // still good, so the report warns and a write would succeed.
         put_store(f, concat({kFixed, {0x02, 0x00, 0x01}}));
     },
     "store.value-cut", Result::kWarn, "value-cut", "the last record's value is cut short",
     nullptr},
    {"StaleTail",
     [](Facts* f) {
         // Two bytes are less than the three of a header, so they form no record at all and count
         // as a leftover tail, unlike the cut value above.
         put_store(f, concat({kFixed, {0x02, 0x00}}));
     },
     "store.stale-tail", Result::kNote, nullptr, "a stale tail of 2 bytes", nullptr},
    {"DataPastTheBound",
     [](Facts* f) {
         // The zero headers use up as many headers as the reader will take, so the 9 bytes of
         // kFixed behind them are never reached. The walk sees them, which is how the report can
         // count them.
         put_store(f, concat({zero_headers(pelk::kMaxHeaders), kFixed}));
     },
     "store.past-bound", Result::kWarn, "past-header-bound",
     "9 bytes past the reader's bound, never read: it stops after its headers", "store.rewrite"},
    {"FifthRecord",
     [](Facts* f) {
         // kFull has 3 records and these two make 5. Repeated items count as records of their own,
         // which is why a store of only three different items can reach this bound.
         put_store(f, concat({kFull, {0x02, 0x00, 0x01, 0x09}, {0x03, 0x00, 0x01, 0x0A}}));
     },
     "store.rewrite", Result::kFail, "fifth-record", "the reader stops at a fifth record",
     "store.rewrite"},
    {"FourRecords",
     [](Facts* f) {
         // One record fewer than the row above: the reader still gets through all 4, but a rewrite
         // writes at most 3, so the finding is another one.
         put_store(f, concat({kFull, {0x02, 0x00, 0x01, 0x09}}));
     },
     "store.rewrite", Result::kFail, "too-many-records", "it holds 4 records and writes at most 3",
     "store.rewrite"},
    {"BoundReachedForOneItemOnly",
     [](Facts* f) {
         // Three records, two of them item 2, and the row asks about item 2 alone. That item has a
         // record to rewrite, so the count stays at 3; item 3 isn't stored and would be a fourth.
         put_store(f, concat({kFixed, kItem2, {0x02, 0x00, 0x01, 0x09}}));
     },
     "store.rewrite",
     Result::kOk,
     nullptr,
     "the item command can rewrite it",
     nullptr,
     {},
     2},
    {"AddressFixed", nullptr, "address.kind", Result::kNote, nullptr, "fixed: locked for good",
     nullptr},
    {"AddressRandom", [](Facts* f) { put_store(f, kRandom); }, "address.kind", Result::kNote,
     nullptr, "random: replaceable", nullptr},
    {"AddressNone", [](Facts* f) { put_store(f, kItem2); }, "address.kind", Result::kNote, nullptr,
     "none stored", nullptr},
    {"AddressUnknown", [](Facts* f) { f->store.read_error = EIO; }, "address.kind", Result::kNote,
     nullptr, "not checked: the store file can't be read", "store.read"},
};

// Each row is a test of its own, so one wrong expectation doesn't stop the rows after it.
INSTANTIATE_TEST_SUITE_P(Store, JudgeTest, testing::ValuesIn(kStoreCases), CaseName());

}  // namespace
}  // namespace judge_test
