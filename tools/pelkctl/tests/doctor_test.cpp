// Each cause of a failed first write that sepolicy/BRINGUP.md names, put in place in the sandbox:
// a write through pelkctl fails with its usual status and says why, and doctor names the cause
// and exits 1. On a sound store doctor says so and exits 0.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json_syntax.h"
#include "platform_faults.h"
#include "run_tool.h"
#include "sandbox.h"
#include "sandbox_fixture.h"

namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Text = testing::Matcher<const std::string&>;

constexpr char kWriteFailed[] =
    "pelkctl: writing item 2 to /mnt/vendor/persist/bluetooth/.pelk.bin failed: ";
constexpr char kRunDoctor[] = "pelkctl: access denied: run 'pelkctl doctor'\n";
constexpr char kWouldSucceed[] =
    "verdict: a write would succeed, as far as can be told without writing\n";
// What the policy's file_contexts gives the directory, and what it has when made before it.
constexpr char kOtherLabel[] = "u:object_r:mnt_vendor_file:s0";

const ToolUser kBluetooth = {sandbox::kBluetoothUid, sandbox::kBluetoothGid};
// A HAL that runs as a user of its own, in the group bluetooth.
const ToolUser kOtherUserInGroup = {sandbox::kBluetoothUid + 10, sandbox::kBluetoothGid};

const Bytes kFixed = address_record(1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
// A fixed address behind a header more than the reader takes: 13 of item 0 and length 0.
const Bytes kAddressPastTheBound = concat({Bytes(13 * 3, 0x00), kFixed});
// Four records: more than the item command ever writes back.
const Bytes kFourRecords =
    concat({kFixed, {0x02, 0x00, 0x01, 0x05}, {0x03, 0x00, 0x01, 0x07}, {0x02, 0x00, 0x01, 0x09}});

void dir_owned_by_root() {
    ASSERT_EQ(chown(sandbox::kStoreDir, 0, 0), 0) << strerror(errno);
}

void dir_not_writable() {
    ASSERT_EQ(chmod(sandbox::kStoreDir, 0550), 0) << strerror(errno);
}

void file_size_limit() {
    sandbox::limit_file_size(3);
}

// As the kernel keeps it where no policy is loaded; a kernel that refuses the attribute, or a
// policy that doesn't know the label, skips the case.
void dir_labelled_otherwise() {
    if (setxattr(sandbox::kStoreDir, "security.selinux", kOtherLabel, sizeof(kOtherLabel), 0) !=
        0) {
        GTEST_SKIP() << "the security.selinux attribute can't be set here: " << strerror(errno);
    }
}

bool selinux_enforcing() {
    std::vector<uint8_t> enforce;
    return sandbox::read_file("/sys/fs/selinux/enforce", &enforce) && !enforce.empty() &&
           enforce[0] == '1';
}

struct Cause {
    const char* name;
    std::optional<Bytes> before;  // the store file put in place first, if any
    void (*put_in_place)();
    const ToolUser* user;  // who runs the tool; root when null
    std::string reason;    // what follows "failed: "
    std::string cause;     // the second line, after "pelkctl: "
    Text doctor;           // the report names the cause
};

Text names(const std::string& line) {
    return HasSubstr(line);
}

const Cause kCauses[] = {
    {"DirectoryMissing", std::nullopt, faults::kNoDirectory.put_in_place, nullptr,
     "No such file or directory",
     "the directory is missing: it is made at boot by pelk.rc (installed with libpelk), once "
     "persist is mounted",
     names("FAIL  directory.present          /mnt/vendor/persist/bluetooth is missing\n")},
    {"DirectoryOwnerWrong", std::nullopt, dir_owned_by_root, &kBluetooth, "Permission denied", "",
     AllOf(
         names("warn  directory.owner            owned by 0:0, not bluetooth:bluetooth (1002:1003) "
               "as pelk.rc makes it\n"),
         names("FAIL  caller.access              may not search and write the directory: "
               "Permission denied\n"))},
    {"DirectoryModeWrong", std::nullopt, dir_not_writable, &kBluetooth, "Permission denied", "",
     AllOf(names("warn  directory.mode             mode 0550, not 0770 as pelk.rc makes it\n"),
           names("FAIL  caller.access "))},
    {"CallerNotBluetooth", std::nullopt, nullptr, &kOtherUserInGroup, "Operation not permitted",
     "run the caller as bluetooth, in group bluetooth (a HAL's rc file: user and group)",
     names("FAIL  caller.chown               not bluetooth (and in its group), and without "
           "CAP_CHOWN")},
    {"NoUser", std::nullopt, faults::kNoUser.put_in_place, nullptr,
     "no user bluetooth in the account database",
     "add the user bluetooth (on Android it is built in; elsewhere the system lacks it)",
     names("FAIL  accounts.user ")},
    {"NoGroup", std::nullopt, faults::kNoGroup.put_in_place, nullptr,
     "no group bluetooth in the account database",
     "add the group bluetooth (on Android it is built in; elsewhere the system lacks it)",
     names("FAIL  accounts.group ")},
    {"GroupEntryLargerThanTheLookupBuffer", std::nullopt,
     faults::kGroupEntryLargerThanTheBuffer.put_in_place, nullptr,
     "the group bluetooth (1003) has an entry larger than the library's 4096-byte lookup buffer",
     "shorten its entry (a group of many members): the library's lookup never takes more",
     names("FAIL  accounts.group ")},
    {"ReadOnlyPartition", std::nullopt, faults::kReadOnlyPartition.put_in_place, nullptr,
     "Read-only file system",
     "the partition is read-only: remount it read-write, and check its fstab options and the "
     "boot log (a failed fsck leaves it read-only)",
     names("FAIL  partition.read-write       mounted read-only\n")},
    {"PartitionFull", std::nullopt, faults::kPartitionFull.put_in_place, nullptr,
     "No space left on device",
     "the partition is full: free space on it ('df /mnt/vendor/persist')",
     names("FAIL  partition.free-space       full: no block free\n")},
    {"SymlinkAtThePath", std::nullopt, faults::kSymlinkToAStoreFile.put_in_place, nullptr,
     "Too many levels of symbolic links",
     "a symbolic link is at the store's path: remove it; the next write creates the file",
     names("FAIL  store.file                 a symbolic link is at the path, not a regular "
           "file: the library refuses it\n")},
    {"SecondNameAtThePath", std::nullopt, faults::kHardLinkToAnotherFile.put_in_place, nullptr,
     "a regular file with 2 names: the library refuses a second name",
     "the store file has a second name: remove the other one, or this one (the next write "
     "creates the file)",
     names("FAIL  store.file ")},
    {"FifoAtThePath", std::nullopt, faults::kFifo.put_in_place, nullptr,
     "a FIFO is at the path, not a regular file: the library refuses it",
     "a FIFO is at the store's path: remove it; the next write creates the file",
     names("FAIL  store.file ")},
    {"DirectoryAtThePath", std::nullopt, faults::kDirectory.put_in_place, nullptr, "Is a directory",
     "a directory is at the store's path: remove it; the next write creates the file",
     names("FAIL  store.file ")},
    {"FileOfMoreRecordsThanTheCommandWrites", kFourRecords, nullptr, nullptr,
     "the item command can't rewrite it for item 2: it holds 4 records and writes at most 3",
     "the file holds records the library never writes: keep what 'pelkctl show' lists, remove "
     "the file and write the items again",
     AllOf(names("ok    store.records              4 records the reader returns; stored: items "
                 "1, 2, 3\n"),
           names("FAIL  store.rewrite              the item command can't rewrite it for item "
                 "1, 2, 3"))},
    {"FileWithDataPastTheReadersBound", kAddressPastTheBound, nullptr, nullptr,
     "the item command can't rewrite it: the reader stops at its bound of 13 headers with 9 bytes "
     "left behind, which a write would drop",
     "the file was damaged or written by another hand: copy it aside and read what lies past "
     "the bound from its bytes (a fixed address among them) before removing it",
     AllOf(names("ok    store.records              0 records the reader returns; stored: none "
                 "of items 1 to 3\n"),
           names("note  store.item-zero            13 records of item 0 skipped"),
           names("warn  store.past-bound           9 bytes past the reader's bound, never "
                 "read: it stops after its headers\n"))},
    {"FileSizeLimit", std::nullopt, file_size_limit, nullptr, "File too large",
     "the caller's file-size limit is too low: raise it (RLIMIT_FSIZE, 'ulimit -f')",
     names("FAIL  caller.file-size-limit     file-size limit of 3 bytes, below the 17 bytes a "
           "full table takes\n")},
    // Denied only where SELinux enforces the policy; elsewhere doctor says so and passes.
    {"DirectoryLabelledOtherwise", std::nullopt, dir_labelled_otherwise, nullptr,
     "Permission denied", "",
     names("directory.label            labelled u:object_r:mnt_vendor_file:s0, not "
           "u:object_r:vendor_pelk_file:s0 as the policy's file_contexts says")},
};

void PrintTo(const Cause& c, std::ostream* os) {
    *os << c.name;
}

class BringUpCauseTest : public SandboxTest, public testing::WithParamInterface<Cause> {};

TEST_P(BringUpCauseTest, WriteSaysWhyAndDoctorNamesIt) {
    const Cause& c = GetParam();
    if (c.before) {
        put_store(*c.before);
    }
    if (c.put_in_place != nullptr) {
        c.put_in_place();
    }
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    bool label_case = c.put_in_place == dir_labelled_otherwise;
    bool fails = !label_case || selinux_enforcing();

    ToolRun write = run_tool({"set", "2", "5"}, ToolOutput::kCaptured, c.user);
    ToolRun doctor = run_tool({"doctor"}, ToolOutput::kCaptured, c.user);

    if (!fails) {
        EXPECT_EQ(write.status, 0) << write.err;
        EXPECT_EQ(doctor.status, 0) << doctor.out;
        EXPECT_THAT(doctor.out,
                    AllOf(HasSubstr("warn  "), c.doctor, HasSubstr("SELinux is not enforced here"),
                          EndsWith(kWouldSucceed)));
        return;
    }
    EXPECT_EQ(write.status, 1);
    EXPECT_THAT(write.out, IsEmpty());
    std::string second = c.cause.empty() ? kRunDoctor : "pelkctl: " + c.cause + "\n";
    EXPECT_EQ(write.err, kWriteFailed + c.reason + "\n" + second);
    EXPECT_EQ(doctor.status, 1);
    EXPECT_THAT(doctor.out, AllOf(c.doctor, HasSubstr("\nverdict: a write would fail: ")));
    EXPECT_THAT(doctor.err, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Causes, BringUpCauseTest, testing::ValuesIn(kCauses),
                         [](const testing::TestParamInfo<Cause>& info) {
                             return std::string(info.param.name);
                         });

class DoctorTest : public SandboxTest {};

// A store as a device has it after its first writes, and one before any: nothing fails, nothing
// is written.
TEST_F(DoctorTest, SoundStorePasses) {
    const Bytes kStored = concat({kFixed, {0x02, 0x00, 0x01, 0x05}});
    for (const std::optional<Bytes>& before : {std::optional<Bytes>(), std::optional(kStored)}) {
        SCOPED_TRACE(before ? "a store file" : "no store file");
        sandbox::reset();
        if (before) {
            put_store(*before);
        }
        ToolRun run = run_tool({"doctor"}, ToolOutput::kCaptured, &kBluetooth);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(
            run.out,
            AllOf(Not(HasSubstr("FAIL")), Not(HasSubstr("warn")), HasSubstr("ok    caller.access "),
                  HasSubstr(before ? "note  address.kind               fixed: locked for good\n"
                                   : "note  address.kind               none stored\n"),
                  EndsWith(kWouldSucceed)));
        EXPECT_THAT(run.err, IsEmpty());
        if (before) {
            EXPECT_EQ(store_bytes(), *before);
        } else {
            EXPECT_FALSE(store_exists());
        }
    }
}

// One JSON object on one line, as show and get print theirs, with the verdict last.
TEST_F(DoctorTest, JsonIsOneValidObject) {
    const struct {
        void (*put_in_place)();
        const char* verdict;
    } kRuns[] = {{nullptr, "ok"}, {faults::kNoDirectory.put_in_place, "fail"}};
    for (const auto& r : kRuns) {
        sandbox::reset();
        if (r.put_in_place != nullptr) {
            r.put_in_place();
        }
        ToolRun run = run_tool({"doctor", "--json"});
        SCOPED_TRACE(run.out);
        EXPECT_EQ(run.status, r.put_in_place == nullptr ? 0 : 1);
        EXPECT_TRUE(is_json(run.out));
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
        EXPECT_THAT(run.out,
                    AllOf(testing::StartsWith("{\"checks\":[{\"check\":\"partition."),
                          EndsWith(std::string("],\"verdict\":\"") + r.verdict + "\"}\n")));
    }
}

}  // namespace
