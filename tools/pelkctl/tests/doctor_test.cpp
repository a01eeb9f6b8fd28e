// Each cause of a failed first write that doctor's table of checks (the tool's README) names, put
// in place in the sandbox: a write through pelkctl fails with its usual status and says why, and
// doctor names the cause, in text and in JSON, and exits 1. Then what doctor finds where a write
// still succeeds, and the JSON report itself, whatever bytes the system hands it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "json_syntax.h"
#include "platform_faults.h"
#include "run_tool.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"

namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Text = testing::Matcher<const std::string&>;

// The start of what a failed write prints. The tests join the reason, the advice and what the
// store holds to it and compare the whole, so a change to any word of the tool's message shows up
// here.
constexpr char kWriteFailed[] =
    "pelkctl: writing item 2 to /mnt/vendor/persist/bluetooth/.pelk.bin failed: ";
// Matched with EndsWith, newline included, so the verdict must be the report's last line.
constexpr char kWouldSucceed[] =
    "verdict: a write would succeed, as far as can be told without writing\n";
// What the policy's file_contexts gives the directory, and what it has when made before it.
constexpr char kOtherLabel[] = "u:object_r:mnt_vendor_file:s0";
// On the persist partition itself, because rename can't move a directory to another file system.
constexpr char kElsewhereDir[] = "/mnt/vendor/persist/elsewhere-dir";

const ToolUser kBluetooth = {sandbox::kBluetoothUid, sandbox::kBluetoothGid};
// An account of no part in the store, as a misconfigured HAL runs.
const ToolUser kNobody = {65534, 65534};
// A HAL that runs as a user of its own, in the group bluetooth.
const ToolUser kOtherUserInGroup = {sandbox::kBluetoothUid + 10, sandbox::kBluetoothGid};
// The user bluetooth outside its group.
const ToolUser kBluetoothOtherGroup = {sandbox::kBluetoothUid, sandbox::kBluetoothGid + 1};
// The user bluetooth whose group bluetooth comes after 40 others.
const ToolUser kBluetoothManyGroups = {sandbox::kBluetoothUid, 2000, [] {
                                           // Puts bluetooth 41st in the list, so that membership
                                           // which looked at the first few groups alone would be
                                           // missed.
                                           std::vector<gid_t> groups;
                                           for (gid_t g = 2001; g <= 2040; ++g) {
                                               groups.push_back(g);
                                           }
                                           groups.push_back(sandbox::kBluetoothGid);
                                           return groups;
                                       }()};

// 9 bytes: a header of 3 (item, lock byte, length) and the 6 of the address. The lock byte of 1
// makes it fixed; kRandom differs from it in that byte alone.
const Bytes kFixed = address_record(1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
const Bytes kRandom = address_record(0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
// Item 2, not locked, length 1, value 5. The tests write 5 too, so a store that still has this
// record reads the same before and after a failed write.
const Bytes kItem2 = {0x02, 0x00, 0x01, 0x05};
const Bytes kItem3 = {0x03, 0x00, 0x01, 0x07};
// One record of each item: 9 + 4 + 4 = 17 bytes, the size the file-size-limit cases count with.
const Bytes kFull = concat({kFixed, kItem2, kItem3});
// Item 2 with a value of 7 bytes, as another hand's nvItems may make it.
const Bytes kItem2Long = {0x02, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7};
// A fixed address behind a header more than the reader takes, of item 0 and length 0.
const Bytes kAddressPastTheBound = concat({zero_headers(pelk::kMaxHeaders), kFixed});
// Four records: more than the item command ever writes back; five: more than the reader takes.
const Bytes kFourRecords = concat({kFull, {0x02, 0x00, 0x01, 0x09}});
// 9 + 4 + 4 + 4 = 21 bytes make up the first four records, so the reader stops with the 4 bytes of
// the fifth left behind, the number the row for this store expects.
const Bytes kFiveRecords = concat({kFourRecords, {0x03, 0x00, 0x01, 0x0A}});

// A failed ASSERT returns from this helper alone, not from the test that led here. Tests that put
// a platform in place must therefore ask HasFatalFailure before they go on. Callers pass the
// result straight in, so that errno is still that of the failed call.
void check_ok(bool ok, const char* what) {
    ASSERT_TRUE(ok) << what << ": " << strerror(errno);
}

// Sets owner, group and mode together, so that a case which breaks one of them states the other
// two as well and doctor has one cause to name.
void set_dir(uid_t uid, gid_t gid, mode_t mode) {
    check_ok(chown(sandbox::kStoreDir, uid, gid) == 0 && chmod(sandbox::kStoreDir, mode) == 0,
             sandbox::kStoreDir);
}

// With mode 0770 and owner 0:0, bluetooth has no right at all, not even to search. It can't tell
// whether a store file exists, so its row expects the contents to be unknown.
void dir_owned_by_root() {
    set_dir(0, 0, 0770);
}

// Here bluetooth may search through its group but not write. The lookup of the store file works
// and finds none, so the row expects that nothing is held, unlike the case above.
void dir_root_group_bluetooth_0750() {
    set_dir(0, sandbox::kBluetoothGid, 0750);
}

// Owner and group are right and the write bit is gone, so the mode is what doctor has to name.
void dir_not_writable() {
    set_dir(sandbox::kBluetoothUid, sandbox::kBluetoothGid, 0550);
}

// A wrong group that does no harm: the user still has all rights as owner, so this one is a
// warning and the write succeeds.
void dir_owned_by_bluetooth_and_root() {
    set_dir(sandbox::kBluetoothUid, 0, 0770);
}

// FS_IOC_SETFLAGS replaces the whole set of flags, which is why 0 takes the immutable flag off
// again. Opening for reading is enough for it, works on a directory too, and is still allowed once
// the flag is set, so the same helper can undo its own work.
void set_flags(const char* path, int flags) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    check_ok(ok, path);
}

void dir_immutable() {
    set_flags(sandbox::kStoreDir, FS_IMMUTABLE_FL);
}

// The undo of dir_immutable: while the flag is on, not even root can make or remove a name in the
// directory.
void dir_mutable() {
    set_flags(sandbox::kStoreDir, 0);
}

void store_immutable() {
    set_flags(sandbox::kStorePath, FS_IMMUTABLE_FL);
}

void store_mutable() {
    set_flags(sandbox::kStorePath, 0);
}

// The directory has to go first, since its name can't hold both. The file is empty: what matters
// is its type.
void file_where_the_directory_is() {
    sandbox::remove_dir();
    put_root_file(sandbox::kStoreDir, {}, 0600);
}

// The rename must come before the symlink, which fails with EEXIST while the name is still taken.
// The directory keeps its owner and mode, so the link is the one thing changed.
void dir_behind_a_link() {
    check_ok(rename(sandbox::kStoreDir, kElsewhereDir) == 0 &&
                 symlink(kElsewhereDir, sandbox::kStoreDir) == 0,
             kElsewhereDir);
}

// setxattr follows a symbolic link, so a label set through the store's path lands on the directory
// behind it. The size is passed along, so the text may hold zero bytes.
bool label(const char* path, const std::string& text) {
    return setxattr(path, "security.selinux", text.data(), text.size(), 0) == 0;
}

// As the kernel keeps it where no policy is loaded; a kernel that refuses the attribute, or a
// policy that doesn't know the label, skips the case.
void dir_labelled_otherwise() {
    // The terminator is added by hand and counted in the size, as SELinux labels are stored with
    // it. GTEST_SKIP returns from this function only, and the test has to ask IsSkipped.
    if (!label(sandbox::kStoreDir, std::string(kOtherLabel) + '\0')) {
        GTEST_SKIP() << "the security.selinux attribute can't be set here: " << strerror(errno);
    }
}

// The link comes first, so that the label goes through it to the directory it leads to.
void dir_behind_a_link_labelled_otherwise() {
    dir_behind_a_link();
    dir_labelled_otherwise();
}

// The empty file a write by a caller outside bluetooth's user leaves: made, then not given away.
void leftover_empty_file() {
    put_store({});
    // The group is right, but the file's mode of 0600 gives the group nothing, so bluetooth can
    // neither read nor write it.
    check_ok(chown(sandbox::kStorePath, 1000, sandbox::kBluetoothGid) == 0, sandbox::kStorePath);
}

void store_owned_by_root() {
    check_ok(chown(sandbox::kStorePath, 0, 0) == 0, sandbox::kStorePath);
}

// The owner still has access, so a write works; just the group differs from what the library sets.
void store_owned_by_bluetooth_and_root() {
    check_ok(chown(sandbox::kStorePath, sandbox::kBluetoothUid, 0) == 0, sandbox::kStorePath);
}

// Item 2's record alone takes 4 bytes, so a limit of 3 stops even the first write to an empty
// store.
void file_size_limit() {
    sandbox::limit_file_size(3);
}

// A 6 KB line of an unrelated group ahead of bluetooth's: glibc's lookup fails on it.
void long_group_line_ahead() {
    std::vector<uint8_t> group;
    check_ok(sandbox::read_file("/etc/group", &group), "/etc/group");
    std::string text(group.begin(), group.end());
    std::string line = "crowd:x:4000:";
    // Grows the line one member at a time until it passes 6000 characters, well beyond the 4096
    // bytes the library gives its lookup.
    for (int i = 0; line.size() < 6000; ++i) {
        line += (i == 0 ? "" : ",") + std::string("member-") + std::to_string(i);
    }
    size_t at = text.find("bluetooth:");
    // Must hold before the insert, which would throw for a position of npos.
    ASSERT_NE(at, std::string::npos);
    // Ahead of bluetooth's entry, because the lookup reads the lines in order and has to meet the
    // long one first. Bluetooth's own line stays short, which is what sets this case apart from an
    // entry too large.
    text.insert(at, line + "\n");
    int fd = open("/etc/group", O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    check_ok(ok, "/etc/group");
}

// On a real ext4 image: every inode taken, and every block this caller could get.
void take_every_inode() {
    std::string dir = std::string(sandbox::kPersistDir) + "/inodes";
    check_ok(mkdir(dir.c_str(), 0700) == 0, dir.c_str());
    // No count is set in advance: files are made until one fails. ENOSPC alone is the wanted end;
    // any other error fails the check instead of passing for a full inode table. The files stay
    // empty, so that it is inodes that run out rather than data blocks.
    for (int i = 0;; ++i) {
        int fd =
            open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            check_ok(errno == ENOSPC, "taking inodes");
            return;
        }
        close(fd);
    }
}

// In the tool's child, before it starts: CAP_CHOWN out of the bounding set, so that root's exec
// doesn't get it.
bool drop_chown_from_the_bounding_set() {
    return prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0) == 0;
}

// False also where the file can't be read, as on a kernel without SELinux: nothing is enforced
// there either.
bool selinux_enforcing() {
    std::vector<uint8_t> enforce;
    return sandbox::read_file("/sys/fs/selinux/enforce", &enforce) && !enforce.empty() &&
           enforce[0] == '1';
}

// The caller out of descriptors but for one, which the loader needs to start it at all: the limit
// just above the lowest number free once the tool starts (the child's own descriptors close at
// its exec; what the test's runner left open stays).
bool one_descriptor_free() {
    int lowest = 0;
    for (int flags = fcntl(lowest, F_GETFD); flags >= 0 && (flags & FD_CLOEXEC) == 0;
         flags = fcntl(lowest, F_GETFD)) {
        ++lowest;
    }
    struct rlimit limit = {static_cast<rlim_t>(lowest) + 1, static_cast<rlim_t>(lowest) + 1};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The directory read-only through a bind mount of its own, the partition read-write below it.
bool dir_bound_read_only() {
    return private_mounts() &&
           mount(sandbox::kStoreDir, sandbox::kStoreDir, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, sandbox::kStoreDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
}

void set_mode(const char* path, mode_t mode) {
    check_ok(chmod(path, mode) == 0, path);
}

// The persist partition's root and /mnt/vendor as the sandbox makes them, and each refusing
// others its search.
void persist_not_searchable() {
    set_mode(sandbox::kPersistDir, 0770);
}

void persist_searchable() {
    set_mode(sandbox::kPersistDir, 0771);
}

void vendor_not_searchable() {
    set_mode("/mnt/vendor", 0750);
}

void vendor_searchable() {
    set_mode("/mnt/vendor", 0755);
}

// Root's file in bluetooth's group, which bluetooth opens but may not take.
void store_root_in_group_bluetooth() {
    check_ok(chown(sandbox::kStorePath, 0, sandbox::kBluetoothGid) == 0 &&
                 chmod(sandbox::kStorePath, 0660) == 0,
             sandbox::kStorePath);
}

// How a row's platform is set up around the tool.
struct Platform {
    const Bytes* before = nullptr;     // the store file put in place first, if any
    void (*put_in_place)() = nullptr;  // then this
    void (*undo)() = nullptr;          // what the sandbox's reset can't take away by itself
    const ToolUser* user = nullptr;    // who runs the tool; root when null
    ToolSetup in_child = nullptr;      // a change the tool's child makes to itself
    bool ext4 = false;                 // on a real ext4 image rather than the tmpfs
};

// Built with AddressSanitizer, the tool's leak check at exit needs /proc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A row whose tool can't run under another one (valgrind needs /proc, and files of its own), nor
// without /proc when sanitized or emulated.
bool runs_plain_only(const Platform& p) {
    bool few_descriptors = p.in_child == one_descriptor_free;
    return (p.in_child == without_proc && (kSanitized || tool_is_emulated())) ||
           (few_descriptors && (kSanitized || tool_is_emulated() || tool_runs_under_another())) ||
           (tool_runs_under_another() &&
            (p.in_child == without_proc || p.put_in_place == file_size_limit));
}

// Puts a row's platform in place for as long as it lives.
class PlatformInPlace {
  public:
    // The order matters: the ext4 image is mounted first so that what follows lands on it, then
    // the store file is written, and last comes the change, which for rows such as
    // StoreOwnedByRoot needs the file to be there.
    explicit PlatformInPlace(const Platform& p) : p_(p) {
        if (p.ext4) {
            std::string error;
            bool mounted = ext4_.mount(&error);
            EXPECT_TRUE(mounted) << error;
            if (!mounted) {
                return;
            }
        }
        if (p.before != nullptr) {
            put_store(*p.before);
        }
        if (p.put_in_place != nullptr) {
            p.put_in_place();
        }
    }
    // A copy would run undo a second time.
    PlatformInPlace(const PlatformInPlace&) = delete;
    PlatformInPlace& operator=(const PlatformInPlace&) = delete;
    // The body runs before the members are destroyed, so undo still finds the ext4 partition
    // object alive. It also runs when the test returns early.
    ~PlatformInPlace() {
        if (p_.undo != nullptr) {
            p_.undo();
        }
    }

    // Starts the tool anew each time, with in_child applied again in each child, while what the
    // constructor put in place stays for all the runs of a test.
    ToolRun run(const std::vector<std::string>& args) const {
        return run_tool(args, ToolOutput::kCaptured, p_.user, p_.in_child);
    }

  private:
    // A reference, so the row must outlive this object; the test's parameter does.
    const Platform& p_;
    sandbox::Ext4Partition ext4_;
};

// The JSON string of text as doctor writes it (for the ASCII texts of these tables).
std::string json_string(const std::string& text) {
    // Nothing is escaped, so a row's advice must hold no double quote, backslash or control
    // character. Apostrophes are fine.
    return "\"" + text + "\"";
}

struct Cause {
    const char* name;
    Platform platform;
    const char* check;    // the check that fails first: doctor's verdict and the JSON's cause
    const char* finding;  // what it found, as a script reads it
    std::string reason;   // what follows "failed: "
    std::string advice;   // the second line, after "pelkctl: "
    std::string held;     // the third, what the store holds after the failed write
    Text doctor;          // more the report says
    bool only_where_enforced = false;  // denied only where SELinux enforces the policy
};

// Gives the matcher the field's type, so that it can stand in a row by itself or inside AllOf.
Text names(const std::string& line) {
    return HasSubstr(line);
}

// The four endings differ in what the tool could find out after the failure: no file at the path,
// a file it can't read, a file read without an item 2, and a file with item 2 still in it. Which
// one a row expects follows from how far the write got and what the caller may read.
constexpr char kNothingHeld[] = "the store holds nothing now: there is no store file";
constexpr char kUnknownHeld[] = "the store file can't be read back: what it holds is unknown";
constexpr char kNoItem2Held[] = "the store holds no item 2 now";
constexpr char kItem2Held[] = "item 2 is 5 (0x05) in the store, as it was before this write";

const std::string kChownDir =
    "'chown bluetooth:bluetooth /mnt/vendor/persist/bluetooth', or reboot: init's mkdir sets the "
    "owner again";
const std::string kFileSizeLimitAdvice =
    "the caller's file-size limit is too low: raise it (RLIMIT_FSIZE, 'ulimit -f')";
// For both stores whose reader stops early: the one of five records, and the one with an address
// behind 13 empty headers.
const std::string kForeignFileAdvice =
    "the file was damaged or written by another hand: copy it aside and read what lies past the "
    "bound from its bytes (a fixed address among them) before removing it";

const Cause kCauses[] = {
    {"DirectoryMissing",
     {nullptr, faults::kNoDirectory.put_in_place},
     "directory.present",
     "missing",
     "No such file or directory",
     "the directory is missing: it is made at boot by pelk.rc (installed with libpelk), once "
     "persist is mounted",
     kNothingHeld,
     names("FAIL  directory.present          /mnt/vendor/persist/bluetooth is missing\n")},
    {"RegularFileWhereTheDirectoryIs",
     {nullptr, file_where_the_directory_is},
     "directory.present",
     "not-a-directory",
     "Not a directory",
     "remove what is there; pelk.rc makes the directory at boot",
     kNothingHeld,
     names("FAIL  directory.present          /mnt/vendor/persist/bluetooth is not a directory\n")},
    // The caller is bluetooth: the owner or the mode is the broken link, never the caller.
    {"DirectoryOwnedByRoot",
     {nullptr, dir_owned_by_root, nullptr, &kBluetooth},
     "directory.owner",
     "owner-refuses",
     "Permission denied",
     kChownDir,
     kUnknownHeld,
     AllOf(names("FAIL  directory.owner            owned by 0:0, not bluetooth:bluetooth "
                 "(1002:1003) as pelk.rc makes it: the caller may not search and write it\n"),
           names("note  caller.access              not checked: directory.owner fails first\n"),
           Not(HasSubstr("run the caller as")))},
    {"DirectoryOfRootInGroupBluetooth",
     {nullptr, dir_root_group_bluetooth_0750, nullptr, &kBluetooth},
     "directory.owner",
     "owner-refuses",
     "Permission denied",
     kChownDir,
     kNothingHeld,
     AllOf(names("FAIL  directory.owner            owned by 0:1003, not bluetooth:bluetooth"),
           names("warn  directory.mode             mode 0750, not 0770 as pelk.rc makes it\n"),
           Not(HasSubstr("run the caller as")))},
    {"DirectoryModeWrong",
     {nullptr, dir_not_writable, nullptr, &kBluetooth},
     "directory.mode",
     "mode-refuses",
     "Permission denied",
     "'chmod 0770 /mnt/vendor/persist/bluetooth', or reboot: init's mkdir sets the mode again",
     kNothingHeld,
     AllOf(names("FAIL  directory.mode             mode 0550, not 0770 as pelk.rc makes it: the "
                 "caller may not search and write it\n"),
           names("note  caller.access              not checked: directory.mode fails first\n"))},
    {"ImmutableDirectory",
     {nullptr, dir_immutable, dir_mutable},
     "directory.attributes",
     "immutable",
     "Operation not permitted",
     "'chattr -i /mnt/vendor/persist/bluetooth' as root",
     kNothingHeld,
     names("FAIL  directory.attributes       immutable: no file can be made in it\n")},
    {"CallerNotBluetooth",
     {nullptr, nullptr, nullptr, &kOtherUserInGroup},
     "caller.chown",
     "not-bluetooth",
     "Operation not permitted",
     "run the caller as user bluetooth (a HAL's rc file: user), or with CAP_CHOWN",
     kNoItem2Held,
     names("FAIL  caller.chown               not bluetooth (though in its group), and without "
           "CAP_CHOWN")},
    {"BluetoothOutsideItsGroup",
     {nullptr, nullptr, nullptr, &kBluetoothOtherGroup},
     "caller.chown",
     "not-in-group",
     "Operation not permitted",
     "add group bluetooth to the caller's groups (a HAL's rc file: group)",
     kNoItem2Held,
     names(
         "FAIL  caller.chown               runs as bluetooth, but not in group bluetooth (1003)")},
    {"RootWithoutChownInItsBoundingSet",
     {nullptr, nullptr, nullptr, nullptr, drop_chown_from_the_bounding_set},
     "caller.chown",
     "not-bluetooth",
     "Operation not permitted",
     "run the caller as bluetooth, in group bluetooth (a HAL's rc file: user and group), or as "
     "root with CAP_CHOWN in its capabilities and bounding set",
     kNoItem2Held,
     names(
         "FAIL  caller.chown               not bluetooth nor in its group, and without CAP_CHOWN")},
    // The directory as pelk.rc makes it refuses any other account by its mode: the account is
    // the broken link, and the store file behind it is not checked.
    {"CallerOfAnotherAccount",
     {nullptr, nullptr, nullptr, &kNobody},
     "caller.access",
     "not-bluetooth",
     "Permission denied",
     "run the caller as bluetooth, in group bluetooth (a HAL's rc file: user and group)",
     kUnknownHeld,
     AllOf(names("FAIL  caller.access              may not search and write the directory: its "
                 "mode 0770 lets in bluetooth:bluetooth alone, and the caller is user 65534 of "
                 "group 65534\n"),
           names("note  store.file                 not checked: "), Not(HasSubstr("ACL")))},
    // A write needs two descriptors at once, and the first lookup that finds none fails.
    {"OneDescriptorFree",
     {nullptr, nullptr, nullptr, nullptr, one_descriptor_free},
     "caller.descriptors",
     "too-few-descriptors",
     "Too many open files",
     "the caller is out of descriptors: raise its limit (RLIMIT_NOFILE, 'ulimit -n') or close "
     "the descriptors it keeps open",
     kNoItem2Held,
     AllOf(names("FAIL  caller.descriptors         1 descriptor free below its limit: a write "
                 "needs 2 at once"),
           names("ok    accounts.user "))},
    {"NoUser",
     {nullptr, faults::kNoUser.put_in_place},
     "accounts.user",
     "missing",
     "no user bluetooth in the account database",
     "add the user bluetooth (on Android it is built in; elsewhere the system lacks it)",
     kNoItem2Held,
     names("FAIL  accounts.user ")},
    {"NoGroup",
     {nullptr, faults::kNoGroup.put_in_place},
     "accounts.group",
     "missing",
     "no group bluetooth in the account database",
     "add the group bluetooth (on Android it is built in; elsewhere the system lacks it)",
     kNoItem2Held,
     names("FAIL  accounts.group ")},
    {"GroupEntryLargerThanTheLookupBuffer",
     {nullptr, faults::kGroupEntryLargerThanTheBuffer.put_in_place},
     "accounts.group",
     "entry-too-large",
     "the group bluetooth (1003) has an entry larger than the library's 4096-byte lookup buffer",
     "shorten its entry (a group of many members): the library's lookup never takes more",
     kNoItem2Held,
     names("FAIL  accounts.group ")},
    {"LongGroupLineAheadOfBluetooth",
     {nullptr, long_group_line_ahead},
     "accounts.group",
     "line-ahead-too-long",
     "a line of the group database ahead of the group bluetooth (1003, whose entry fits) is "
     "longer than the library's 4096-byte lookup buffer, and the lookup fails on it",
     "shorten that line, or move bluetooth's entry ahead of it: the library's lookup never takes "
     "more",
     kNoItem2Held,
     Not(HasSubstr("has an entry larger"))},
    // Read-only through a bind mount of the directory alone: remounting the partition would
    // change nothing.
    {"ReadOnlyBindMountOnTheDirectory",
     {nullptr, nullptr, nullptr, nullptr, dir_bound_read_only},
     "partition.read-write",
     "directory-mount-read-only",
     "Read-only file system",
     "the directory's own mount is read-only: remove it ('umount /mnt/vendor/persist/bluetooth'), "
     "or remount it read-write ('mount -o remount,bind,rw /mnt/vendor/persist/bluetooth'), and "
     "find what mounts it at boot",
     kNothingHeld,
     names("FAIL  partition.read-write       /mnt/vendor/persist/bluetooth is a read-only mount of "
           "its own (a bind mount) over the partition\n")},
    // A mode above the directory refuses the search: named, not blamed on a policy SELinux
    // doesn't enforce here.
    {"PersistNotSearchable",
     {nullptr, persist_not_searchable, persist_searchable, &kBluetooth},
     "directory.present",
     "ancestor-mode",
     "Permission denied",
     "the mode of /mnt/vendor/persist refuses the search: give it back as the device's init "
     "makes it (search for others: 'chmod o+x /mnt/vendor/persist')",
     kUnknownHeld,
     AllOf(names("FAIL  directory.present          /mnt/vendor/persist (mode 0770, owned by 0:0) "
                 "refuses the caller its search"),
           Not(HasSubstr("policy")))},
    {"VendorNotSearchable",
     {nullptr, vendor_not_searchable, vendor_searchable, &kBluetooth},
     "directory.present",
     "ancestor-mode",
     "Permission denied",
     "the mode of /mnt/vendor refuses the search: give it back as the device's init makes it "
     "(search for others: 'chmod o+x /mnt/vendor')",
     kUnknownHeld,
     names("FAIL  directory.present          /mnt/vendor (mode 0750, owned by 0:0) refuses the "
           "caller its search")},
    {"ReadOnlyPartition",
     {nullptr, faults::kReadOnlyPartition.put_in_place, nullptr, &kBluetooth},
     "partition.read-write",
     "read-only",
     "Read-only file system",
     "the partition is read-only: remount it read-write, and check its fstab options and the "
     "boot log (a failed fsck leaves it read-only)",
     kNothingHeld,
     AllOf(names("FAIL  partition.read-write       mounted read-only\n"),
           names("note  caller.access              not checked: partition.read-write fails "
                 "first\n"))},
    {"PartitionFull",
     {nullptr, faults::kPartitionFull.put_in_place},
     "partition.free-space",
     "full",
     "No space left on device",
     "the partition is full: free space on it ('df /mnt/vendor/persist')",
     kNoItem2Held,
     names("FAIL  partition.free-space       full: no block free\n")},
    // ext4 keeps blocks from all but root, and a reserve of its own from root too: the space the
    // write meets, not statvfs's free count.
    {"Ext4FullToItsLastBlock",
     {nullptr, sandbox::fill_partition, nullptr, nullptr, nullptr, true},
     "partition.free-space",
     "full",
     "No space left on device",
     "the partition is full: free space on it ('df /mnt/vendor/persist')",
     kNoItem2Held,
     names("FAIL  partition.free-space       full: no block free to this caller (")},
    {"Ext4FullForBluetooth",
     {nullptr, sandbox::fill_partition, nullptr, &kBluetooth, nullptr, true},
     "partition.free-space",
     "full",
     "No space left on device",
     "the partition is full: free space on it ('df /mnt/vendor/persist')",
     kNoItem2Held,
     names("are kept for root)\n")},
    {"Ext4WithoutAFreeInode",
     {nullptr, take_every_inode, nullptr, nullptr, nullptr, true},
     "partition.inodes",
     "no-inode",
     "No space left on device",
     "the partition has no free inode: remove files from it ('df -i /mnt/vendor/persist')",
     kNothingHeld,
     names("FAIL  partition.inodes           no free inode: the store file can't be created\n")},
    {"SymlinkAtThePath",
     {nullptr, faults::kSymlinkToAStoreFile.put_in_place},
     "store.file",
     "symlink",
     "Too many levels of symbolic links",
     "a symbolic link is at the store's path: remove it; the next write creates the file",
     kUnknownHeld,
     names("FAIL  store.file                 a symbolic link is at the path, not a regular "
           "file: the library refuses it\n")},
    {"SecondNameAtThePath",
     {nullptr, faults::kHardLinkToAnotherFile.put_in_place},
     "store.file",
     "second-name",
     "a regular file with 2 names: the library refuses a second name",
     "the store file has a second name: find it ('find /mnt/vendor/persist -samefile "
     "/mnt/vendor/persist/bluetooth/.pelk.bin') and remove the other one (removing this one "
     "discards what it holds)",
     kUnknownHeld,
     names("FAIL  store.file ")},
    {"FifoAtThePath",
     {nullptr, faults::kFifo.put_in_place},
     "store.file",
     "fifo",
     "a FIFO is at the path, not a regular file: the library refuses it",
     "a FIFO is at the store's path: remove it; the next write creates the file",
     kUnknownHeld,
     names("FAIL  store.file ")},
    {"DirectoryAtThePath",
     {nullptr, faults::kDirectory.put_in_place},
     "store.file",
     "directory",
     "Is a directory",
     "a directory is at the store's path: remove it; the next write creates the file",
     kUnknownHeld,
     names("FAIL  store.file ")},
    // A file the caller can't open: the owner, the mode or a flag is the broken link.
    {"LeftoverEmptyFileOfAnotherUser",
     {nullptr, leftover_empty_file, nullptr, &kBluetooth},
     "store.owner",
     "owner-refuses",
     "Permission denied",
     "remove it: it holds nothing, and a write makes it again",
     kUnknownHeld,
     AllOf(names("FAIL  store.owner                owned by 1000:1003, not bluetooth:bluetooth "
                 "(1002:1003), mode 0600, empty: the caller may not read and write it\n"),
           names("note  store.access               not checked: store.owner fails first\n"),
           names("note  store.read                 not checked: store.owner fails first\n"),
           Not(HasSubstr("run the caller as")))},
    {"StoreOwnedByRoot",
     {&kFull, store_owned_by_root, nullptr, &kBluetooth},
     "store.owner",
     "owner-refuses",
     "Permission denied",
     "'chown bluetooth:bluetooth /mnt/vendor/persist/bluetooth/.pelk.bin' as root; don't remove "
     "it: it may hold a fixed address",
     kUnknownHeld,
     AllOf(names("FAIL  store.owner                owned by 0:0, not bluetooth:bluetooth "
                 "(1002:1003), mode 0600: the caller may not read and write it\n"),
           Not(HasSubstr("]: remove")))},
    // Bluetooth opens root's file in its group, but every write first gives the file to
    // bluetooth, which only its owner or CAP_CHOWN may.
    {"StoreOfRootInGroupBluetooth",
     {&kFull, store_root_in_group_bluetooth, nullptr, &kBluetooth},
     "store.owner",
     "owner-not-given",
     "Operation not permitted",
     "'chown bluetooth:bluetooth /mnt/vendor/persist/bluetooth/.pelk.bin' as root; don't remove "
     "it: it may hold a fixed address",
     kItem2Held,
     names("FAIL  store.owner                owned by 0:1003, not bluetooth:bluetooth (1002:1003): "
           "only its owner or a holder of CAP_CHOWN may give it to bluetooth")},
    {"StoreReadOnlyForBluetooth",
     {nullptr, [] { put_store(kFull, 0400); }, nullptr, &kBluetooth},
     "store.mode",
     "mode-refuses",
     "Permission denied",
     "'chmod 0600 /mnt/vendor/persist/bluetooth/.pelk.bin': the library keeps an existing "
     "file's mode",
     kItem2Held,
     names("FAIL  store.mode                 mode 0400: the caller may not read and write it\n")},
    {"StoreWriteOnlyForBluetooth",
     {nullptr, [] { put_store(kFull, 0200); }, nullptr, &kBluetooth},
     "store.mode",
     "mode-refuses",
     "Permission denied",
     "'chmod 0600 /mnt/vendor/persist/bluetooth/.pelk.bin': the library keeps an existing "
     "file's mode",
     kUnknownHeld,
     names("FAIL  store.mode                 mode 0200: the caller may not read and write it\n")},
    {"ImmutableStore",
     {&kFull, store_immutable, store_mutable},
     "store.attributes",
     "immutable",
     "Operation not permitted",
     "'chattr -i -a /mnt/vendor/persist/bluetooth/.pelk.bin' as root",
     kItem2Held,
     names("FAIL  store.attributes           immutable: no write may change it in place\n")},
    {"FileOfMoreRecordsThanTheCommandWrites",
     {&kFourRecords},
     "store.rewrite",
     "too-many-records",
     "the item command can't rewrite it for item 2: it holds 4 records and writes at most 3",
     "the file holds records the library never writes: keep what 'pelkctl show' lists, remove "
     "the file and write the items again",
     kItem2Held,
     AllOf(names("ok    store.records              4 records the reader returns; stored: items "
                 "1, 2, 3\n"),
           names("FAIL  store.rewrite              the item command can't rewrite it for item "
                 "1, 2, 3"))},
    {"FileOfFiveRecords",
     {&kFiveRecords},
     "store.rewrite",
     "fifth-record",
     "the item command can't rewrite it: the reader stops at a fifth record with 4 bytes left "
     "behind, which a write would drop",
     kForeignFileAdvice,
     kItem2Held,
     names("warn  store.past-bound           4 bytes past the reader's bound, never read: it "
           "stops at a fifth record\n")},
    {"FileWithDataPastTheReadersBound",
     {&kAddressPastTheBound},
     "store.rewrite",
     "data-past-bound",
     "the item command can't rewrite it: the reader stops at its bound of 13 headers with 9 bytes "
     "left behind, which a write would drop",
     kForeignFileAdvice,
     kNoItem2Held,
     AllOf(names("ok    store.records              0 records the reader returns; stored: none "
                 "of items 1 to 3\n"),
           names("note  store.item-zero            13 records of item 0 skipped"),
           names("warn  store.past-bound           9 bytes past the reader's bound, never "
                 "read: it stops after its headers\n"))},
    {"FileSizeLimit",
     {nullptr, file_size_limit},
     "caller.file-size-limit",
     "too-low",
     "File too large",
     kFileSizeLimitAdvice,
     kNoItem2Held,
     names("FAIL  caller.file-size-limit     file-size limit of 3 bytes, below the 9 bytes a "
           "write of item 1 reaches\n")},
    // Elsewhere doctor says so and passes.
    {"DirectoryLabelledOtherwise",
     {nullptr, dir_labelled_otherwise},
     "directory.label",
     "label-differs",
     "Permission denied",
     "relabel it: 'restorecon -R /mnt/vendor/persist/bluetooth', or restorecon_recursive below "
     "pelk.rc's mkdir",
     kUnknownHeld,
     names("directory.label            labelled u:object_r:mnt_vendor_file:s0, not "
           "u:object_r:vendor_pelk_file:s0 as the policy's file_contexts says"),
     true},
    {"DirectoryALinkToOneLabelledOtherwise",
     {nullptr, dir_behind_a_link_labelled_otherwise},
     "directory.label",
     "label-differs",
     "Permission denied",
     "relabel it: 'restorecon -R /mnt/vendor/persist/bluetooth', or restorecon_recursive below "
     "pelk.rc's mkdir",
     kUnknownHeld,
     AllOf(names("warn  directory.present          /mnt/vendor/persist/bluetooth is a symbolic "
                 "link, not a directory: the store is kept wherever it points\n"),
           names("directory.label            labelled u:object_r:mnt_vendor_file:s0")),
     true},
};

PELK_PRINT_CASE_NAME(Cause)

class BringUpCauseTest : public SandboxTest, public testing::WithParamInterface<Cause> {};

TEST_P(BringUpCauseTest, WriteSaysWhyAndDoctorNamesIt) {
    const Cause& c = GetParam();
    if (runs_plain_only(c.platform)) {
        GTEST_SKIP() << "the tool can't run so under valgrind or a sanitizer";
    }
    PlatformInPlace platform(c.platform);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    bool fails = !c.only_where_enforced || selinux_enforcing();

    ToolRun write = platform.run({"set", "2", "5"});
    ToolRun doctor = platform.run({"doctor"});
    ToolRun json = platform.run({"doctor", "--json"});

    EXPECT_TRUE(is_json(json.out)) << json.out;
    if (!fails) {
        EXPECT_EQ(write.status, 0) << write.err;
        EXPECT_EQ(doctor.status, 0) << doctor.out;
        EXPECT_THAT(doctor.out,
                    AllOf(HasSubstr("warn  "), c.doctor, HasSubstr("SELinux is not enforced here"),
                          EndsWith(kWouldSucceed)));
        EXPECT_THAT(json.out, HasSubstr("\"verdict\":\"ok\",\"cause\":null,"));
        return;
    }
    EXPECT_EQ(write.status, 1);
    EXPECT_THAT(write.out, IsEmpty());
    EXPECT_EQ(write.err,
              kWriteFailed + c.reason + "\npelkctl: " + c.advice + "\npelkctl: " + c.held + "\n");
    EXPECT_EQ(doctor.status, 1);
    EXPECT_THAT(doctor.out,
                AllOf(c.doctor, HasSubstr(" what to do [" + std::string(c.finding) + "]: "),
                      HasSubstr(std::string("\nverdict: a write would fail: ") + c.check + ": ")));
    EXPECT_THAT(doctor.err, IsEmpty());
    EXPECT_EQ(json.status, 1);
    EXPECT_THAT(
        json.out,
        AllOf(HasSubstr("{\"check\":\"" + std::string(c.check) +
                        "\",\"result\":\"fail\",\"finding\":\"" + c.finding + "\","),
              HasSubstr(",\"advice\":" + json_string(c.advice) + ","),
              HasSubstr("\"verdict\":\"fail\",\"cause\":\"" + std::string(c.check) + "\",")));
}

INSTANTIATE_TEST_SUITE_P(Causes, BringUpCauseTest, testing::ValuesIn(kCauses), CaseName());

// What doctor finds where a write of item 2 still succeeds: the store's bytes and the set-up,
// the lines doctor must print, and its status. Doctor fails only where a write of some item
// would.
struct Finding {
    const char* name;
    Platform platform;
    Text doctor;
    int status;  // doctor's
};

// 9 + 11 + 4 bytes. The middle record claims 8 bytes of value, one more than there is room for;
// the reader steps over its 11 bytes whole and still finds item 3 behind it.
const Bytes kOverlong = concat({kFixed, {0x02, 0x00, 0x08}, Bytes(8, 0x33), kItem3});
// 9 + 3 + 4 = 16 bytes. The zeros and the item 2 behind them are the 7 bytes the row expects
// doctor to report.
const Bytes kThreeZeros = concat({kFixed, Bytes(3, 0x00), kItem2});
// The same three zeros with no record ahead of them: they pass for a header of item 0 and length
// 0, and the address behind is still read.
const Bytes kZerosFirst = concat({Bytes(3, 0x00), kFixed});
// The last header promises one byte of value and the file ends right there. The record is kept all
// the same, and marked as cut.
const Bytes kValueCut = concat({kFixed, {0x02, 0x00, 0x01}});
// 11 bytes: the 2 left after the address are too few for a header of 3, so they are a tail and not
// a record.
const Bytes kTwoByteTail = concat({kFixed, {0x02, 0x00}});
// One byte more than the tail above makes the header whole. A length of 0 promises nothing, so no
// value is cut and the record counts: 2 records, items 1 and 2.
const Bytes kLengthZero = concat({kFixed, {0x02, 0x00, 0x00}});
const Bytes kAddressAndLongItem2 = concat({kFixed, kItem2Long});
// Two records of item 1. The first decides the kind of address, so the store reads as random
// although a fixed address stands behind it.
const Bytes kRandomThenFixed =
    concat({kRandom, address_record(1, {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB})});

const Finding kFindings[] = {
    {"OverlongRecord",
     {&kOverlong},
     names("warn  store.damaged              1 damaged record skipped: a length above the 7 "
           "bytes of value room\n"),
     0},
    // Behind a record, three zero bytes end the data: the item 2 past them is never read.
    {"ThreeZeroBytes",
     {&kThreeZeros},
     names("note  store.end-of-data          7 bytes from three zero bytes behind the last record "
           "on, which end the data"),
     0},
    {"ThreeZeroBytesFirst",
     {&kZerosFirst},
     names("note  store.item-zero            1 record of item 0 skipped"),
     0},
    {"ValueCutShort",
     {&kValueCut},
     names("warn  store.value-cut            the last record's value is cut short by the end of "
           "the file\n"),
     0},
    {"TwoByteTail",
     {&kTwoByteTail},
     names("note  store.stale-tail           a stale tail of 2 bytes after the last record"),
     0},
    {"LastRecordOfLengthZero",
     {&kLengthZero},
     names("ok    store.records              2 records the reader returns; stored: items 1, 2\n"),
     0},
    {"Item2OfLength7",
     {&kAddressAndLongItem2},
     AllOf(names("ok    store.records              2 records the reader returns; stored: items "
                 "1, 2\n"),
           names("ok    caller.file-size-limit     no file-size limit\n")),
     0},
    {"RandomAddressThenAFixedOne",
     {&kRandomThenFixed},
     AllOf(names("warn  store.second-address       a fixed address stands behind the random one "
                 "the library reads and replaces"),
           names("note  address.kind               random: replaceable\n")),
     0},
    {"FullStore",
     {&kFull},
     AllOf(names("ok    store.rewrite              the item command can rewrite it\n"),
           names("note  address.kind               fixed: locked for good\n"),
           EndsWith(kWouldSucceed)),
     0},
    {"StoreOwnedByBluetoothAndRoot",
     {&kFull, store_owned_by_bluetooth_and_root},
     names("warn  store.owner                owned by 1002:0, not bluetooth:bluetooth "
           "(1002:1003): the next write gives it to bluetooth again\n"),
     0},
    {"DirectoryOwnedByBluetoothAndRoot",
     {&kFull, dir_owned_by_bluetooth_and_root},
     names("warn  directory.owner            owned by 1002:0, not bluetooth:bluetooth "
           "(1002:1003) as pelk.rc makes it\n"),
     0},
    {"DirectoryALink",
     {&kFull, dir_behind_a_link},
     names("warn  directory.present          /mnt/vendor/persist/bluetooth is a symbolic link, "
           "not a directory: the store is kept wherever it points\n"),
     0},
    {"ImmutableDirectoryWithItsStore",
     {&kFull, dir_immutable, dir_mutable},
     names("warn  directory.attributes       immutable: the store file in it can be rewritten, "
           "but never made again once removed\n"),
     0},
    {"BluetoothInItsGroupAfterFortyOthers",
     {&kFull, nullptr, nullptr, &kBluetoothManyGroups},
     AllOf(names("ok    caller.chown               runs as bluetooth"), EndsWith(kWouldSucceed)),
     0},
    // What can't be read is not checked, and no failure.
    {"WithoutProc",
     {&kFull, nullptr, nullptr, nullptr, without_proc},
     AllOf(names("note  partition.mounted          not checked: /proc/self/mountinfo can't be "
                 "read: No such file or directory (/proc is not mounted)\n"),
           names("ok    caller.chown               not bluetooth, but holds CAP_CHOWN"),
           EndsWith(kWouldSucceed)),
     0},
};

PELK_PRINT_CASE_NAME(Finding)

class DoctorFindingTest : public SandboxTest, public testing::WithParamInterface<Finding> {};

// The counterpart of the test of causes: the write must succeed whatever doctor reports, so a
// finding that is merely odd can't be turned into a false verdict unnoticed.
TEST_P(DoctorFindingTest, SaysWhatItFindsAndTheWriteSucceeds) {
    const Finding& f = GetParam();
    if (runs_plain_only(f.platform)) {
        GTEST_SKIP() << "the tool can't run so under valgrind or a sanitizer";
    }
    PlatformInPlace platform(f.platform);
    // Asking for a skip isn't needed here: no row of this table sets a label, the one change that
    // may skip.
    if (HasFatalFailure()) {
        return;
    }
    ToolRun doctor = platform.run({"doctor"});
    ToolRun json = platform.run({"doctor", "--json"});
    // Last, unlike in the test of causes: this write succeeds and may rewrite the very bytes
    // doctor is to report.
    ToolRun write = platform.run({"set", "2", "5"});

    EXPECT_EQ(doctor.status, f.status) << doctor.out;
    EXPECT_THAT(doctor.out, f.doctor);
    EXPECT_TRUE(is_json(json.out)) << json.out;
    EXPECT_EQ(write.status, 0) << write.err;
}

INSTANTIATE_TEST_SUITE_P(Findings, DoctorFindingTest, testing::ValuesIn(kFindings), CaseName());

class DoctorTest : public SandboxTest {};

// The file-size limit against what each write would make: doctor fails where any write of an
// item would, and a write of item 2 fails exactly where it can't reach as far as it writes: its
// table, and over a longer file the three zero bytes behind it.
TEST_F(DoctorTest, FileSizeLimitAgainstTheTablesAWriteMakes) {
    const struct {
        Bytes store;
        size_t needed;       // the furthest a write of an item reaches
        const char* makes;   // which, as doctor says it
        size_t item2_reach;  // how far a write of item 2 reaches
    } kStores[] = {
        {kFull, 17, "a write of item 1 reaches", 17},
        // A write of item 2 or 3 reaches 13 bytes, and none reaches a full table's 17.
        {kFixed, 13, "a write of item 2 reaches", 13},
        {concat({kFixed, kItem2Long}), 23, "a write of item 3 reaches", 16},
        {concat({kFixed, kItem2Long, kItem3}), 23, "a write of item 1 reaches", 20},
    };
    for (const auto& s : kStores) {
        for (size_t limit : {12, 14, 15, 17, 18, 20}) {
            SCOPED_TRACE(std::to_string(s.store.size()) + "-byte store, limit " +
                         std::to_string(limit));
            sandbox::reset();
            put_store(s.store);
            sandbox::limit_file_size(static_cast<off_t>(limit));
            ToolRun doctor = run_tool({"doctor"});
            ToolRun write = run_tool({"set", "2", "5"});
            std::string line =
                "caller.file-size-limit     file-size limit of " + std::to_string(limit) + " bytes";
            if (limit < s.needed) {
                EXPECT_EQ(doctor.status, 1);
                EXPECT_THAT(doctor.out,
                            HasSubstr("FAIL  " + line + ", below the " + std::to_string(s.needed) +
                                      " bytes " + s.makes + "\n"));
            } else {
                EXPECT_EQ(doctor.status, 0) << doctor.out;
                EXPECT_THAT(doctor.out, HasSubstr("ok    " + line + "\n"));
            }
            EXPECT_EQ(write.status, limit < s.item2_reach ? 1 : 0) << write.err;
        }
    }
}

// Root passes where the HAL is refused: root's report says so and names the account's cause,
// --as judges for the account from the same facts, and the account's own write fails alike.
TEST_F(DoctorTest, SpeaksForTheHalsAccount) {
    dir_owned_by_root();
    ToolRun root = run_tool({"doctor"});
    ToolRun as_bluetooth = run_tool({"doctor", "--as", "bluetooth"});
    ToolRun as_uid = run_tool({"doctor", "--json", "--as", "1002"});
    ToolRun write = run_tool({"set", "2", "5"}, ToolOutput::kCaptured, &kBluetooth);

    EXPECT_EQ(root.status, 0) << root.out;
    EXPECT_THAT(root.out,
                AllOf(HasSubstr("warn  caller.bluetooth           as bluetooth, the HAL's account, "
                                "a write would fail: directory.owner: owned by 0:0"),
                      HasSubstr("what to do [bluetooth-refused]: 'pelkctl doctor --as bluetooth' "
                                "for its report: 'chown bluetooth:bluetooth"),
                      EndsWith(kWouldSucceed)));
    EXPECT_EQ(as_bluetooth.status, 1) << as_bluetooth.out;
    EXPECT_THAT(
        as_bluetooth.out,
        AllOf(HasSubstr("note  caller.ids                 judged for user 1002 (bluetooth), "
                        "group 1003, no other groups\n"),
              HasSubstr("\nverdict: a write would fail: directory.owner: "),
              Not(HasSubstr("caller.bluetooth"))));
    // A user id alone comes in the group of its own number.
    EXPECT_EQ(as_uid.status, 1);
    EXPECT_TRUE(is_json(as_uid.out)) << as_uid.out;
    EXPECT_THAT(as_uid.out, HasSubstr("\"verdict\":\"fail\",\"cause\":\"directory.owner\","));
    EXPECT_EQ(write.status, 1) << write.err;

    const struct {
        std::vector<std::string> args;
        std::string error;
    } kRefused[] = {
        {{"doctor", "--as", "nobody"}, "unknown account 'nobody': expected bluetooth or a user id"},
        {{"doctor", "--as", "007"}, "unknown account '007': expected bluetooth or a user id"},
        {{"doctor", "--as", "4294967295"},
         "unknown account '4294967295': expected bluetooth or a user id"},
        {{"doctor", "--as"}, "missing ACCOUNT after --as"},
        {{"show", "--as", "bluetooth"}, "unknown option '--as' for show"},
    };
    for (const auto& r : kRefused) {
        ToolRun run = run_tool(r.args);
        EXPECT_EQ(run.status, 2) << r.error;
        EXPECT_THAT(run.err, testing::StartsWith("pelkctl: " + r.error + "\n"));
        EXPECT_THAT(run.out, IsEmpty());
    }
}

// A store as a device has it after its first writes, and one before any: nothing fails, nothing
// is written.
TEST_F(DoctorTest, SoundStorePasses) {
    // 13 bytes with no item 3: a store need not be full to be sound.
    const Bytes kStored = concat({kFixed, kItem2});
    // The empty optional is a device before its first write. It differs from an empty file, which
    // put_store would have made.
    for (const std::optional<Bytes>& before : {std::optional<Bytes>(), std::optional(kStored)}) {
        SCOPED_TRACE(before ? "a store file" : "no store file");
        sandbox::reset();
        if (before) {
            put_store(*before);
        }
        // As bluetooth and not as root, so that the ordinary permission checks apply and the line
        // on access means something.
        ToolRun run = run_tool({"doctor"}, ToolOutput::kCaptured, &kBluetooth);
        EXPECT_EQ(run.status, 0) << run.out;
        // Warnings are ruled out as well as failures: on a sound device the report must give
        // nobody a reason to act.
        EXPECT_THAT(
            run.out,
            AllOf(Not(HasSubstr("FAIL")), Not(HasSubstr("warn")), HasSubstr("ok    caller.access "),
                  HasSubstr(before ? "note  address.kind               fixed: locked for good\n"
                                   : "note  address.kind               none stored\n"),
                  EndsWith(kWouldSucceed)));
        EXPECT_THAT(run.err, IsEmpty());
        if (before) {
            // doctor may only look: the bytes must be the same afterwards, and where there was no
            // file there must still be none.
            EXPECT_EQ(store_bytes(), *before);
        } else {
            EXPECT_FALSE(store_exists());
        }
    }
}

// A tmpfs over the persist partition whose source ends in a character the report cuts through,
// with the store's directory on it.
void persist_of_a_long_source() {
    // 62 letters and a character of 2 bytes make 64. The report's field for the source holds 63,
    // so the cut falls between the two bytes, and half a character would make the JSON invalid.
    std::string source = std::string(62, 's') + "\xC3\xA9";
    // The new mount covers the partition and is empty, so the store's directory has to be made on
    // it again, with the owner the checks expect.
    check_ok(mount(source.c_str(), sandbox::kPersistDir, "tmpfs", 0, "size=64k") == 0 &&
                 mkdir(sandbox::kStoreDir, 0770) == 0 &&
                 chown(sandbox::kStoreDir, sandbox::kBluetoothUid, sandbox::kBluetoothGid) == 0,
             "mount over the persist partition");
}

void persist_of_a_long_source_undone() {
    // Takes off the covering mount, so that the partition below is in view again for what follows.
    umount2(sandbox::kPersistDir, MNT_DETACH);
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

void label_dir(const std::string& text) {
    // The text goes in as it is, with no terminator added, so a case controls each byte of the
    // label.
    if (!label(sandbox::kStoreDir, text)) {
        GTEST_SKIP() << "the security.selinux attribute can't be set here: " << strerror(errno);
    }
}

// One JSON object on one line, as show and get print theirs, with the verdict, the cause and the
// address last; valid whatever bytes a label or a mount source holds.
TEST_F(DoctorTest, JsonIsOneValidObject) {
    const struct {
        const char* what;
        void (*put_in_place)();
        void (*undo)();
        int status;
        Text json;
    } kRuns[] = {
        {"a sound store", nullptr, nullptr, 0,
         EndsWith("],\"verdict\":\"ok\",\"cause\":null,\"address\":\"none\"}\n")},
        {"no directory", faults::kNoDirectory.put_in_place, nullptr, 1,
         AllOf(HasSubstr("{\"check\":\"directory.present\",\"result\":\"fail\",\"finding\":"
                         "\"missing\",\"text\":\"/mnt/"
                         "vendor/persist/bluetooth is missing\",\"advice\":\"the directory is "
                         "missing: it is made at boot by pelk.rc (installed with libpelk), once "
                         "persist is mounted\",\"error\":\"No such file or directory\","
                         "\"errno\":\"ENOENT\"}"),
               EndsWith("],\"verdict\":\"fail\",\"cause\":\"directory.present\",\"address\":"
                        "\"none\"}\n"))},
        {"a fixed address", [] { put_store(kFull); }, nullptr, 0,
         EndsWith(",\"address\":\"fixed\"}\n")},
        {"a label of 40 two-byte characters", [] { label_dir(repeat("\xC3\xA9", 40)); }, nullptr, 0,
         HasSubstr("labelled " + repeat("\xC3\xA9", 32) + ", not")},
        {"a label with a byte FF", [] { label_dir("u:object_r:\xFF:s0"); }, nullptr, 0,
         HasSubstr("labelled u:object_r:\\u00FF:s0, not")},
        {"a label with a quote and a tab", [] { label_dir("u:object_r:\"\t:s0"); }, nullptr, 0,
         HasSubstr("labelled u:object_r:\\\"\\u0009:s0, not")},
        {"a mount source cut in a character", persist_of_a_long_source,
         persist_of_a_long_source_undone, 0, HasSubstr("from " + std::string(62, 's') + ")")},
    };
    for (const auto& r : kRuns) {
        SCOPED_TRACE(r.what);
        sandbox::reset();
        if (r.put_in_place != nullptr) {
            r.put_in_place();
        }
        if (IsSkipped()) {
            return;
        }
        ToolRun run = run_tool({"doctor", "--json"});
        if (r.undo != nullptr) {
            r.undo();
        }
        SCOPED_TRACE(run.out);
        EXPECT_EQ(run.status, r.status);
        EXPECT_TRUE(is_json(run.out));
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
        EXPECT_THAT(run.out,
                    AllOf(testing::StartsWith("{\"checks\":[{\"check\":\"partition."), r.json));
    }
}

}  // namespace
