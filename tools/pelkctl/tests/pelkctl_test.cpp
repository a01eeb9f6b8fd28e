// pelkctl as a device runs it: each case puts a store file in place (or none), runs the built tool
// with its arguments, and checks the exit status, both outputs and the store file afterwards.
#include <gmock/gmock.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "run_tool.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"
#include "tool_under_test.h"

namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using Text = testing::Matcher<const std::string&>;

const Bytes kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kOther = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

Bytes fixed(const Bytes& addr) {
    return address_record(1, addr);
}

Bytes random_addr(const Bytes& addr) {
    return address_record(0, addr);
}

Bytes byte_item(uint8_t item, uint8_t value) {
    return {item, 0x00, 0x01, value};
}

const Bytes kFixed = fixed(kAddr);
const Bytes kRandom = random_addr(kAddr);
const Bytes kFull = concat({kFixed, byte_item(2, 5), byte_item(3, 7)});
const Bytes kRandomAndItem2 = concat({kRandom, byte_item(2, 200)});
const Bytes kItems3And2 = concat({byte_item(3, 7), byte_item(2, 0)});
const Bytes kTwoAddresses = concat({kRandom, fixed(kOther)});
const Bytes kLockedItem2 = {0x02, 0x01, 0x01, 0x05};
// More records than the library ever writes: read, never rewritten.
const Bytes kFourRecords = concat({kFull, byte_item(2, 9)});
const std::string kFourRecordsShown =
    "item 1   locked    length 6  00:11:22:33:44:55\n"
    "item 2   unlocked  length 1  5 (0x05)\n"
    "item 3   unlocked  length 1  7 (0x07)\n"
    "item 2   unlocked  length 1  9 (0x09)\n"
    "address: fixed\n";
const Bytes kFourRecordsRandom =
    concat({kRandom, byte_item(2, 5), byte_item(3, 7), byte_item(2, 9)});
// A second record with a length byte above the 7 bytes of value room a record has.
const Bytes kOverlongSecond = concat({kFixed, {0x02, 0x00, 0x08}, Bytes(8, 0x33), byte_item(3, 7)});
// Records the library never writes: an unknown item, a locked item 2 without a value, a short
// item 1.
const Bytes kForeign = {0x09, 0x00, 0x02, 0x0A, 0x0B, 0x02, 0x01,
                        0x00, 0x01, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
// A fixed address behind a header more than the reader takes, of item 0 and length 0.
const Bytes kAddressPastTheBound = concat({zero_headers(pelk::kMaxHeaders), kFixed});
const std::optional<Bytes> kNoFile;
const ToolUser kBluetooth = {sandbox::kBluetoothUid, sandbox::kBluetoothGid};

const std::string kNoStoreFile =
    "pelkctl: nothing stored: there is no store file /mnt/vendor/persist/bluetooth/.pelk.bin\n";

// A file at the path that the library refuses or can't read: something is there.
std::string refused_file(const std::string& what) {
    return "pelkctl: there is " + what +
           " at /mnt/vendor/persist/bluetooth/.pelk.bin that the library refuses or can't read: "
           "run 'pelkctl doctor'\n";
}
const std::string kToolUsage =
    "usage: pelkctl COMMAND [OPTION...] [ARG...]\nrun 'pelkctl --help' for the commands\n";
const std::string kShowUsage = "usage: pelkctl show [--json]\n";
const std::string kGetUsage = "usage: pelkctl get [--json] addr|2|3\n";
const std::string kSetAddrUsage =
    "usage: pelkctl set-addr [--random] [--force] XX:XX:XX:XX:XX:XX\n";
const std::string kSetUsage = "usage: pelkctl set 2|3 VALUE\n";

std::string error(const std::string& message, const std::string& usage = "") {
    return "pelkctl: " + message + "\n" + usage;
}

std::string not_an_address(const std::string& arg) {
    return error("'" + arg + "' is not an address: six hex pairs joined by ':', such as " +
                     "00:11:22:33:44:55",
                 kSetAddrUsage);
}

std::string not_a_number(const std::string& arg) {
    return error("value '" + arg + "' is not a number: decimal 0 to 255 without leading " +
                     "zeros, or 0x00 to 0xFF",
                 kSetUsage);
}

std::string out_of_range(const std::string& arg) {
    return error("value '" + arg + "' is out of range: 0 to 255, or 0x00 to 0xFF", kSetUsage);
}

std::string refused(const std::string& addr, const std::string& why) {
    return error("refusing to fix " + addr + ": an address of " + why +
                 " can't be a device's own, and a fixed address can never be changed " +
                 "(--random stores it as a random address, --force fixes it anyway)");
}

const std::string kAddressFixed =
    "pelkctl: the device address is fixed (00:11:22:33:44:55) and can never be changed\n";

// A failed write names its reason, the cause on a second line, and what the store holds now on
// a third.
std::string write_failed(const std::string& what, const std::string& reason,
                         const std::string& cause, const std::string& held) {
    return error("writing " + what + " to /mnt/vendor/persist/bluetooth/.pelk.bin failed" +
                 (reason.empty() ? "" : ": " + reason)) +
           error(cause) + error(held);
}

const std::string kNothingHeld = "the store holds nothing now: there is no store file";
const std::string kNoCauseFound = "no cause found: run 'pelkctl doctor'";

const std::string kNoDirectoryCause =
    "the directory is missing: it is made at boot by pelk.rc (installed with libpelk), once "
    "persist is mounted";

std::string four_records(const std::string& item) {
    return "the item command can't rewrite it for item " + item +
           ": it holds 4 records and writes at most 3";
}

const std::string kForeignRecordsCause =
    "the file holds records the library never writes: keep what 'pelkctl show' lists, remove the "
    "file and write the items again";

// In the tool's child: every fdatasync fails with EIO, as a device's flush can. Over a file that
// holds records, the library's write makes its fsync before its first byte and fdatasync after
// it, so the write fails after its bytes reached the page cache.
bool sync_fails() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The persist partition's mount point as the file system below has it, seen through a bind of its
// parent, which carries no mount of its own: a write onto the unmounted partition leaves its
// store file there, out of sight of the sandbox's checks.
void expect_nothing_below_persist() {
    constexpr char kBelow[] = "/mnt/.below";
    const std::string store = std::string(kBelow) + "/persist/bluetooth/.pelk.bin";
    ASSERT_TRUE((mkdir(kBelow, 0700) == 0 || errno == EEXIST) &&
                mount("/mnt/vendor", kBelow, nullptr, MS_BIND, nullptr) == 0)
        << kBelow << ": " << strerror(errno);
    struct stat st;
    EXPECT_NE(lstat(store.c_str(), &st), 0) << "a store file was written below the mount point";
    unlink(store.c_str());
    umount2(kBelow, MNT_DETACH);
}

const std::string kPersistUnmounted =
    " /mnt/vendor/persist is not mounted, so the store would be written on the file system "
    "below it and hidden when the partition mounts\n"
    "pelkctl: mount the persist partition first; 'pelkctl doctor' checks the rest\n";

struct ToolCase {
    const char* name;
    std::optional<Bytes> before;  // the store file put in place; none when empty
    std::vector<std::string> args;
    int status;
    Text out;
    Text err;
    std::optional<Bytes> after;    // the store file afterwards; none when there must be none
    void (*setup)() = nullptr;     // a change to the platform before the run
    ToolSetup in_child = nullptr;  // a change the tool's child makes to itself
    // What is at the path afterwards when it is no store file; after is then not looked at.
    void (*still_there)() = nullptr;
    const ToolUser* user = nullptr;  // who runs the tool; root when null
};

// Input refused before the library is called: status 2, and a store file the call could have
// changed is left as it was.
ToolCase refused_input(const char* name, std::vector<std::string> args, const std::string& err) {
    return {name, kFull, std::move(args), 2, IsEmpty(), err, kFull};
}

// Over a random address, which a write would replace: a refusal shows up as unchanged bytes.
ToolCase bad_address(const char* name, const std::string& arg) {
    return {name,   kRandom, {"set-addr", "--random", arg}, 2, IsEmpty(), not_an_address(arg),
            kRandom};
}

ToolCase help(const char* name, std::vector<std::string> args, Text out) {
    return {name, kNoFile, std::move(args), 0, std::move(out), IsEmpty(), kNoFile};
}

const ToolCase kCases[] = {
    // show
    {"ShowFixedAddressAndBothItems",
     kFull,
     {"show"},
     0,
     "item 1   locked    length 6  00:11:22:33:44:55\n"
     "item 2   unlocked  length 1  5 (0x05)\n"
     "item 3   unlocked  length 1  7 (0x07)\n"
     "address: fixed\n",
     IsEmpty(),
     kFull},
    {"ShowRandomAddress",
     kRandomAndItem2,
     {"show"},
     0,
     "item 1   unlocked  length 6  00:11:22:33:44:55\n"
     "item 2   unlocked  length 1  200 (0xC8)\n"
     "address: random\n",
     IsEmpty(),
     kRandomAndItem2},
    {"ShowFileOrderWithoutAddress",
     kItems3And2,
     {"show"},
     0,
     "item 3   unlocked  length 1  7 (0x07)\n"
     "item 2   unlocked  length 1  0 (0x00)\n"
     "address: none stored\n",
     IsEmpty(),
     kItems3And2},
    {"ShowEmptyFile", Bytes{}, {"show"}, 0, "address: none stored\n", IsEmpty(), Bytes{}},
    {"ShowNoStoreFile", kNoFile, {"show"}, 1, IsEmpty(), kNoStoreFile, kNoFile},
    {"ShowNoDirectory",
     kNoFile,
     {"show"},
     1,
     IsEmpty(),
     error("nothing stored: /mnt/vendor/persist/bluetooth is missing"),
     kNoFile,
     sandbox::remove_dir},
    // Something the library refuses at the path is no "nothing stored".
    {"ShowFifo",
     kNoFile,
     {"show"},
     1,
     IsEmpty(),
     refused_file("a FIFO"),
     kNoFile,
     sandbox::place_fifo,
     nullptr,
     expect_still_a<S_IFIFO>},
    {"GetJsonSymlink",
     kNoFile,
     {"get", "--json", "addr"},
     1,
     IsEmpty(),
     refused_file("a symbolic link"),
     kNoFile,
     [] { sandbox::place_symlink("/nowhere"); },
     nullptr,
     expect_still_a<S_IFLNK>},
    {"GetSecondName",
     kFull,
     {"get", "addr"},
     1,
     IsEmpty(),
     refused_file("a file with a second name"),
     kFull,
     [] { link(sandbox::kStorePath, "/mnt/vendor/persist/second-name"); }},
    {"ShowFourRecords", kFourRecords, {"show"}, 0, kFourRecordsShown, IsEmpty(), kFourRecords},
    // Three zero bytes behind a full table end the data: what follows is past the data's end, not
    // left behind by a stop.
    {"ShowFourRecordsThenTheMark",
     concat({kFourRecords, zero_headers(1), byte_item(3, 9)}),
     {"show"},
     0,
     kFourRecordsShown,
     HasSubstr("holds 7 bytes the reader skips"),
     concat({kFourRecords, zero_headers(1), byte_item(3, 9)})},
    // The library takes the first record of an item; so does the address kind.
    {"ShowDuplicateAddressFirstDecides",
     kTwoAddresses,
     {"show"},
     0,
     "item 1   unlocked  length 6  00:11:22:33:44:55\n"
     "item 1   locked    length 6  66:77:88:99:AA:BB\n"
     "address: random\n",
     IsEmpty(),
     kTwoAddresses},
    {"ShowForeignRecordsAsRawBytes",
     kForeign,
     {"show"},
     0,
     "item 9   unlocked  length 2  bytes 0A 0B\n"
     "item 2   locked    length 0  no value\n"
     "item 1   unlocked  length 3  bytes AA BB CC\n"
     "address: random\n",
     IsEmpty(),
     kForeign},
    // The reader skips a record whose length it has no room for: only what it returned is listed.
    {"ShowListsWhatTheReaderReturns",
     kOverlongSecond,
     {"show"},
     0,
     "item 1   locked    length 6  00:11:22:33:44:55\nitem 3   unlocked  length 1  7 (0x07)\n"
     "address: fixed\n",
     error("the store file holds 11 bytes the reader skips; the next write rewrites the file "
           "without them"),
     kOverlongSecond},
    // What lies past the reader's bound is never read, and the item command refuses the file.
    {"ShowDataPastTheBound",
     kAddressPastTheBound,
     {"show"},
     0,
     "address: none stored\n",
     error("the store file holds 9 bytes past where the reader stops, which it never reads, and "
           "no write through the library takes the file: run 'pelkctl doctor'"),
     kAddressPastTheBound},
    {"ShowJson",
     kFull,
     {"show", "--json"},
     0,
     "{\"records\":["
     "{\"item\":1,\"locked\":true,\"length\":6,\"bytes\":\"001122334455\","
     "\"value\":\"00:11:22:33:44:55\"},"
     "{\"item\":2,\"locked\":false,\"length\":1,\"bytes\":\"05\",\"value\":5},"
     "{\"item\":3,\"locked\":false,\"length\":1,\"bytes\":\"07\",\"value\":7}"
     "],\"address\":\"fixed\"}\n",
     IsEmpty(),
     kFull},
    {"ShowJsonForeignRecords",
     kForeign,
     {"show", "--json"},
     0,
     "{\"records\":["
     "{\"item\":9,\"locked\":false,\"length\":2,\"bytes\":\"0A0B\",\"value\":null},"
     "{\"item\":2,\"locked\":true,\"length\":0,\"bytes\":\"\",\"value\":null},"
     "{\"item\":1,\"locked\":false,\"length\":3,\"bytes\":\"AABBCC\",\"value\":null}"
     "],\"address\":\"random\"}\n",
     IsEmpty(),
     kForeign},
    {"ShowJsonEmptyFile",
     Bytes{},
     {"show", "--json"},
     0,
     "{\"records\":[],\"address\":\"none\"}\n",
     IsEmpty(),
     Bytes{}},
    {"ShowJsonNoStoreFile", kNoFile, {"show", "--json"}, 1, IsEmpty(), kNoStoreFile, kNoFile},
    refused_input("ShowExtraArgument", {"show", "all"},
                  error("unexpected argument 'all'", kShowUsage)),
    refused_input("ShowUnknownOption", {"show", "--random"},
                  error("unknown option '--random' for show", kShowUsage)),
    // Only the whole word is the option.
    refused_input("ShowOptionLongerThanJson", {"show", "--jsonx"},
                  error("unknown option '--jsonx' for show", kShowUsage)),
    refused_input("GetOptionShorterThanJson", {"get", "--js", "2"},
                  error("unknown option '--js' for get", kGetUsage)),
    refused_input("GetOptionJsonWithValue", {"get", "--json=1", "2"},
                  error("unknown option '--json=1' for get", kGetUsage)),

    // get
    {"GetAddr", kFull, {"get", "addr"}, 0, "00:11:22:33:44:55\n", IsEmpty(), kFull},
    {"GetItem2", kFull, {"get", "2"}, 0, "5\n", IsEmpty(), kFull},
    {"GetItem3", kFull, {"get", "3"}, 0, "7\n", IsEmpty(), kFull},
    {"GetFirstOfDuplicates", kFourRecords, {"get", "2"}, 0, "5\n", IsEmpty(), kFourRecords},
    {"GetJsonFixedAddr",
     kFull,
     {"get", "--json", "addr"},
     0,
     "{\"item\":1,\"value\":\"00:11:22:33:44:55\",\"address\":\"fixed\"}\n",
     IsEmpty(),
     kFull},
    {"GetJsonRandomAddr",
     kRandomAndItem2,
     {"get", "addr", "--json"},
     0,
     "{\"item\":1,\"value\":\"00:11:22:33:44:55\",\"address\":\"random\"}\n",
     IsEmpty(),
     kRandomAndItem2},
    {"GetJsonItem3",
     kFull,
     {"get", "3", "--json"},
     0,
     "{\"item\":3,\"value\":7}\n",
     IsEmpty(),
     kFull},
    {"GetItemNotStored", kFixed, {"get", "3"}, 1, IsEmpty(), error("item 3 is not stored"), kFixed},
    {"GetAddrNotStored",
     kItems3And2,
     {"get", "addr"},
     1,
     IsEmpty(),
     error("the device address is not stored"),
     kItems3And2},
    {"GetNoStoreFile", kNoFile, {"get", "addr"}, 1, IsEmpty(), kNoStoreFile, kNoFile},
    // Bytes the reader skips or never reaches are told on standard error, as show tells them.
    {"GetTellsSkippedBytes",
     kOverlongSecond,
     {"get", "3"},
     0,
     "7\n",
     error("the store file holds 11 bytes the reader skips; the next write rewrites the file "
           "without them"),
     kOverlongSecond},
    {"GetTellsOneSkippedByte",
     concat({kFixed, {0x02}}),
     {"get", "--json", "addr"},
     0,
     "{\"item\":1,\"value\":\"00:11:22:33:44:55\",\"address\":\"fixed\"}\n",
     error("the store file holds 1 byte the reader skips; the next write rewrites the file "
           "without it"),
     concat({kFixed, {0x02}})},
    {"GetTellsDataPastAFifthRecord",
     concat({kFourRecords, byte_item(3, 10)}),
     {"get", "2"},
     0,
     "5\n",
     error("the store file holds 4 bytes past where the reader stops, which it never reads, and "
           "no write through the library takes the file: run 'pelkctl doctor'"),
     concat({kFourRecords, byte_item(3, 10)})},
    // A path the caller can't look up is no "nothing stored": doctor tells why.
    {"ShowUnreachableDirectory",
     kFull,
     {"show"},
     1,
     IsEmpty(),
     error("/mnt/vendor/persist/bluetooth/.pelk.bin can't be looked up: Permission denied: run "
           "'pelkctl doctor'"),
     kFull,
     [] {
         chmod(sandbox::kStoreDir, 0700);
         chown(sandbox::kStoreDir, 0, 0);
     },
     nullptr,
     nullptr,
     &kBluetooth},
    {"GetItemOfAnEmptyFile",
     Bytes{},
     {"get", "2"},
     1,
     IsEmpty(),
     error("item 2 is not stored"),
     Bytes{}},
    {"GetJsonNoStoreFile", kNoFile, {"get", "--json", "2"}, 1, IsEmpty(), kNoStoreFile, kNoFile},
    refused_input("GetItemByNumber1", {"get", "1"},
                  error("unknown item '1': expected addr, 2 or 3", kGetUsage)),
    refused_input("GetUnknownItem", {"get", "4"},
                  error("unknown item '4': expected addr, 2 or 3", kGetUsage)),
    refused_input("GetMissingItem", {"get"}, error("missing ITEM", kGetUsage)),
    refused_input("GetExtraArgument", {"get", "2", "3"},
                  error("unexpected argument '3'", kGetUsage)),
    refused_input("GetUnknownOption", {"get", "2", "--force"},
                  error("unknown option '--force' for get", kGetUsage)),

    // set-addr: the lock rule
    {"SetRandomAddressCreatesStore",
     kNoFile,
     {"set-addr", "00:11:22:33:44:55", "--random"},
     0,
     "00:11:22:33:44:55 stored as a random address\n",
     IsEmpty(),
     kRandom},
    {"SetRandomAddressReplacesRandom",
     kRandomAndItem2,
     {"set-addr", "--random", "66:77:88:99:aa:bb"},
     0,
     "66:77:88:99:AA:BB stored as a random address\n",
     IsEmpty(),
     concat({random_addr(kOther), byte_item(2, 200)})},
    {"SetFixedAddressFixesRandom",
     kRandom,
     {"set-addr", "66:77:88:99:AA:BB"},
     0,
     "66:77:88:99:AA:BB stored as a fixed address, locked for good\n",
     IsEmpty(),
     fixed(kOther)},
    {"SetFixedAddressCreatesStore",
     kNoFile,
     {"set-addr", "00:11:22:33:44:55"},
     0,
     "00:11:22:33:44:55 stored as a fixed address, locked for good\n",
     IsEmpty(),
     kFixed},
    {"SetAddrRefusedWhenFixed",
     kFull,
     {"set-addr", "66:77:88:99:AA:BB"},
     3,
     IsEmpty(),
     kAddressFixed,
     kFull},
    {"SetRandomAddrRefusedWhenFixed",
     kFixed,
     {"set-addr", "--random", "66:77:88:99:AA:BB"},
     3,
     IsEmpty(),
     kAddressFixed,
     kFixed},
    {"SetSameFixedAddrStillLocked",
     kFixed,
     {"set-addr", "00:11:22:33:44:55"},
     3,
     IsEmpty(),
     kAddressFixed,
     kFixed},
    {"SetAddrOnFourRecordsFails",
     kFourRecordsRandom,
     {"set-addr", "--random", "66:77:88:99:AA:BB"},
     1,
     IsEmpty(),
     write_failed("the device address", four_records("1"), kForeignRecordsCause,
                  "the store holds 00:11:22:33:44:55 now, random"),
     kFourRecordsRandom},
    {"SetAddrWriteFails",
     kNoFile,
     {"set-addr", "00:11:22:33:44:55"},
     1,
     IsEmpty(),
     write_failed("the device address", "No such file or directory", kNoDirectoryCause,
                  kNothingHeld),
     kNoFile,
     sandbox::remove_dir},

    // A write onto the file system below an unmounted persist is refused: doctor fails it too.
    {"SetAddrOnUnmountedPersist",
     kNoFile,
     {"set-addr", "00:11:22:33:44:55"},
     1,
     IsEmpty(),
     "pelkctl: not writing the device address:" + kPersistUnmounted,
     kNoFile,
     nullptr,
     persist_not_mounted,
     expect_nothing_below_persist},
    {"SetOnUnmountedPersist",
     kNoFile,
     {"set", "2", "5"},
     1,
     IsEmpty(),
     "pelkctl: not writing item 2:" + kPersistUnmounted,
     kNoFile,
     nullptr,
     persist_not_mounted,
     expect_nothing_below_persist},
    {"DoctorOnUnmountedPersist",
     kNoFile,
     {"doctor"},
     1,
     AllOf(HasSubstr("FAIL  partition.mounted          /mnt/vendor/persist is not a mount point: "
                     "the persist partition is not mounted\n"),
           HasSubstr("\nverdict: a write would fail: partition.mounted: ")),
     IsEmpty(),
     kNoFile,
     nullptr,
     persist_not_mounted},

    // set-addr: addresses that can't be a device's own are not fixed by accident
    {"SetAllZeroAddrRefused",
     kNoFile,
     {"set-addr", "00:00:00:00:00:00"},
     2,
     IsEmpty(),
     refused("00:00:00:00:00:00", "all zeros"),
     kNoFile},
    {"SetAllFfAddrRefused",
     kRandom,
     {"set-addr", "ff:ff:FF:ff:ff:ff"},
     2,
     IsEmpty(),
     refused("FF:FF:FF:FF:FF:FF", "all FF"),
     kRandom},
    {"SetAllZeroAddrForced",
     kNoFile,
     {"set-addr", "--force", "00:00:00:00:00:00"},
     0,
     "00:00:00:00:00:00 stored as a fixed address, locked for good\n",
     IsEmpty(),
     fixed(Bytes(6, 0x00))},
    {"SetAllFfAddrRandom",
     kNoFile,
     {"set-addr", "FF:FF:FF:FF:FF:FF", "--random"},
     0,
     "FF:FF:FF:FF:FF:FF stored as a random address\n",
     IsEmpty(),
     random_addr(Bytes(6, 0xFF))},
    // --force changes nothing of --random: the address is stored random.
    {"SetAllZeroAddrRandomAndForced",
     kNoFile,
     {"set-addr", "--random", "--force", "00:00:00:00:00:00"},
     0,
     "00:00:00:00:00:00 stored as a random address\n",
     IsEmpty(),
     random_addr(Bytes(6, 0x00))},
    // A failed sync after the bytes reached the file: what was tried is in the store, and the
    // status says so, for a factory line must not give the address to another device.
    // Over a store that holds records: into no file, the name's sync comes first, fails, and
    // nothing is stored.
    {"SetAddrStoredThoughTheSyncFailed",
     kRandom,
     {"set-addr", "00:11:22:33:44:55"},
     5,
     IsEmpty(),
     write_failed("the device address", "", kNoCauseFound,
                  "00:11:22:33:44:55 is in the store now, fixed; it may or may not survive a "
                  "power cut: do not give it to another device"),
     kFixed,
     nullptr,
     sync_fails},
    {"SetItemStoredThoughTheSyncFailed",
     kFixed,
     {"set", "2", "5"},
     5,
     IsEmpty(),
     write_failed("item 2", "", kNoCauseFound,
                  "item 2 is 5 (0x05) in the store now; it may or may not survive a power cut"),
     concat({kFixed, byte_item(2, 5)}),
     nullptr,
     sync_fails},
    // The store held the value before: the failed write put nothing there, and the status is no 5.
    {"SetItemHeldBeforeTheSyncFailed",
     byte_item(2, 5),
     {"set", "2", "5"},
     1,
     IsEmpty(),
     write_failed("item 2", "", kNoCauseFound,
                  "item 2 is 5 (0x05) in the store, as it was before this write"),
     byte_item(2, 5),
     nullptr,
     sync_fails},
    {"SetRandomAddressHeldBeforeTheSyncFailed",
     kRandom,
     {"set-addr", "--random", "00:11:22:33:44:55"},
     1,
     IsEmpty(),
     write_failed("the device address", "", kNoCauseFound,
                  "00:11:22:33:44:55 is in the store, random, as it was before this write"),
     kRandom,
     nullptr,
     sync_fails},
    // Where the write first cuts off a header cut short at the file's end, its sync fails before
    // the table is written: the item is not stored, and the status says the write failed.
    {"SetItemNotStoredAsTheSyncFailed",
     concat({kFixed, {0x02}}),
     {"set", "2", "5"},
     1,
     IsEmpty(),
     write_failed("item 2", "", kNoCauseFound, "the store holds no item 2 now"),
     kFixed,
     nullptr,
     sync_fails},

    // set-addr: bad input writes nothing
    bad_address("AddrFivePairs", "00:11:22:33:44"),
    bad_address("AddrSevenPairs", "00:11:22:33:44:55:66"),
    bad_address("AddrTrailingColon", "00:11:22:33:44:55:"),
    bad_address("AddrNotHex", "00:11:22:33:44:GG"),
    bad_address("AddrNotHexFirst", "G0:11:22:33:44:55"),
    bad_address("AddrLowerCaseLetterPastF", "00:11:22:33:44:5g"),
    bad_address("AddrLetterFarPastF", "0z:11:22:33:44:55"),
    bad_address("AddrSingleDigitFirst", "0:11:22:33:44:55"),
    bad_address("AddrSingleDigitLast", "00:11:22:33:44:5"),
    bad_address("AddrThreeDigitGroup", "000:11:22:33:44:55"),
    bad_address("AddrDashes", "00-11-22-33-44-55"),
    bad_address("AddrMixedSeparators", "00:11:22.33:44:55"),
    bad_address("AddrNoSeparators", "001122334455"),
    bad_address("AddrSurroundingSpace", " 00:11:22:33:44:55"),
    bad_address("AddrEmpty", ""),
    refused_input("SetAddrMissing", {"set-addr", "--random"},
                  error("missing ADDRESS", kSetAddrUsage)),
    refused_input("SetAddrExtraArgument", {"set-addr", "00:11:22:33:44:55", "66:77:88:99:AA:BB"},
                  error("unexpected argument '66:77:88:99:AA:BB'", kSetAddrUsage)),
    refused_input("SetAddrUnknownOption", {"set-addr", "--json", "00:11:22:33:44:55"},
                  error("unknown option '--json' for set-addr", kSetAddrUsage)),
    refused_input("SetAddrShortOption", {"set-addr", "-r", "00:11:22:33:44:55"},
                  error("unknown option '-r' for set-addr", kSetAddrUsage)),

    // "--" ends the options: what follows is a value, even "--help" or one starting with '-'.
    {"EndOfOptionsBeforeTheValue",
     kFixed,
     {"set", "2", "--", "5"},
     0,
     "item 2 set to 5 (0x05)\n",
     IsEmpty(),
     concat({kFixed, byte_item(2, 5)})},
    {"EndOfOptionsAfterAnOption",
     kNoFile,
     {"set-addr", "--random", "--", "C6:11:22:33:44:55"},
     0,
     "C6:11:22:33:44:55 stored as a random address\n",
     IsEmpty(),
     random_addr({0xC6, 0x11, 0x22, 0x33, 0x44, 0x55})},
    refused_input("HelpAfterEndOfOptionsIsAValue", {"get", "--", "--help"},
                  error("unknown item '--help': expected addr, 2 or 3", kGetUsage)),
    refused_input("OptionAfterEndOfOptionsIsAValue", {"set", "2", "--", "--force"},
                  not_a_number("--force")),
    // Only the first "--" ends the options; a second is the value.
    refused_input("SecondEndOfOptionsIsAValue", {"set", "2", "--", "--"}, not_a_number("--")),

    // set
    {"SetItem2Appends",
     kFixed,
     {"set", "2", "5"},
     0,
     "item 2 set to 5 (0x05)\n",
     IsEmpty(),
     concat({kFixed, byte_item(2, 5)})},
    {"SetItem3HexReplaces",
     kFull,
     {"set", "3", "0xff"},
     0,
     "item 3 set to 255 (0xFF)\n",
     IsEmpty(),
     concat({kFixed, byte_item(2, 5), byte_item(3, 0xFF)})},
    {"SetItem2UpperHexPrefix",
     kFull,
     {"set", "2", "0X0a"},
     0,
     "item 2 set to 10 (0x0A)\n",
     IsEmpty(),
     concat({kFixed, byte_item(2, 10), byte_item(3, 7)})},
    {"SetItem2Zero",
     kFull,
     {"set", "2", "0"},
     0,
     "item 2 set to 0 (0x00)\n",
     IsEmpty(),
     concat({kFixed, byte_item(2, 0), byte_item(3, 7)})},
    {"SetItem2Max",
     kFull,
     {"set", "2", "255"},
     0,
     "item 2 set to 255 (0xFF)\n",
     IsEmpty(),
     concat({kFixed, byte_item(2, 255), byte_item(3, 7)})},
    {"SetItem3CreatesStore",
     kNoFile,
     {"set", "3", "7"},
     0,
     "item 3 set to 7 (0x07)\n",
     IsEmpty(),
     byte_item(3, 7)},
    {"SetLockedItem",
     kLockedItem2,
     {"set", "2", "6"},
     3,
     IsEmpty(),
     error("item 2 is locked and can't be changed"),
     kLockedItem2},
    {"SetOnFourRecordsFails",
     kFourRecords,
     {"set", "2", "1"},
     1,
     IsEmpty(),
     write_failed("item 2", four_records("2"), kForeignRecordsCause,
                  "item 2 is 5 (0x05) in the store now"),
     kFourRecords},
    {"SetWriteFails",
     kNoFile,
     {"set", "3", "7"},
     1,
     IsEmpty(),
     write_failed("item 3", "No such file or directory", kNoDirectoryCause, kNothingHeld),
     kNoFile,
     sandbox::remove_dir},

    // set: bad values write nothing
    refused_input("Value256", {"set", "2", "256"}, out_of_range("256")),
    refused_input("Value2550", {"set", "2", "2550"}, out_of_range("2550")),
    refused_input("ValueHex100", {"set", "2", "0x100"}, out_of_range("0x100")),
    refused_input("ValueHuge", {"set", "2", "99999999999999999999"},
                  out_of_range("99999999999999999999")),
    // 2^32 + 5 and 2^36 + 5: a parser that wraps at 32 bits would take them for 5.
    refused_input("ValueWrapsAt32Bits", {"set", "2", "4294967301"}, out_of_range("4294967301")),
    refused_input("ValueHexWrapsAt32Bits", {"set", "2", "0x1000000005"},
                  out_of_range("0x1000000005")),
    refused_input("ValueNegative", {"set", "2", "-1"}, not_a_number("-1")),
    refused_input("ValuePlus", {"set", "2", "+5"}, not_a_number("+5")),
    refused_input("ValueEmpty", {"set", "2", ""}, not_a_number("")),
    refused_input("ValueTrailingJunk", {"set", "2", "12abc"}, not_a_number("12abc")),
    refused_input("ValueTrailingSpace", {"set", "2", "5 "}, not_a_number("5 ")),
    refused_input("ValueLeadingSpace", {"set", "2", " 5"}, not_a_number(" 5")),
    refused_input("ValueLeadingZero", {"set", "2", "010"}, not_a_number("010")),
    refused_input("ValueExponent", {"set", "2", "1e2"}, not_a_number("1e2")),
    refused_input("ValueBareHexPrefix", {"set", "2", "0x"}, not_a_number("0x")),
    refused_input("ValueBadHexDigit", {"set", "2", "0x1G"}, not_a_number("0x1G")),
    refused_input("ValueHexWithoutPrefix", {"set", "2", "ff"}, not_a_number("ff")),
    refused_input("ValueOneHexDigitWithoutPrefix", {"set", "2", "a"}, not_a_number("a")),
    refused_input("SetItem1", {"set", "1", "5"},
                  error("item '1' is the device address: use set-addr", kSetUsage)),
    refused_input("SetItemAddr", {"set", "addr", "5"},
                  error("item 'addr' is the device address: use set-addr", kSetUsage)),
    refused_input("SetUnknownItem", {"set", "4", "5"},
                  error("unknown item '4': expected 2 or 3", kSetUsage)),
    refused_input("SetItemLeadingZero", {"set", "02", "5"},
                  error("unknown item '02': expected 2 or 3", kSetUsage)),
    refused_input("SetMissingItem", {"set"}, error("missing ITEM", kSetUsage)),
    refused_input("SetMissingValue", {"set", "2"}, error("missing VALUE", kSetUsage)),
    refused_input("SetExtraArgument", {"set", "2", "5", "6"},
                  error("unexpected argument '6'", kSetUsage)),
    refused_input("SetUnknownOption", {"set", "2", "5", "--json"},
                  error("unknown option '--json' for set", kSetUsage)),

    // the tool as a whole
    refused_input("NoArguments", {}, "pelkctl: missing command\n" + kToolUsage),
    refused_input("UnknownCommand", {"frob"}, "pelkctl: unknown command 'frob'\n" + kToolUsage),
    refused_input("OptionBeforeCommand", {"--json", "show"},
                  "pelkctl: unknown option '--json'\n" + kToolUsage),
    refused_input("VersionExtraArgument", {"--version", "show"},
                  "pelkctl: unexpected argument 'show'\n" + kToolUsage),
    help("Version", {"--version"}, "pelkctl " PELKCTL_VERSION "\n"),
    help("ToolHelp", {"--help"},
         AllOf(StartsWith("usage: pelkctl COMMAND [OPTION...] [ARG...]\n"),
               HasSubstr("\n  show [--json] "), HasSubstr("\n  get [--json] addr|2|3 "),
               HasSubstr("\n  set-addr [--random] [--force] XX:XX:XX:XX:XX:XX\n"),
               HasSubstr("\n  set 2|3 VALUE "), HasSubstr("\n  doctor [--json] "),
               HasSubstr("\nexit status: 0 success, 1 failure, 2 usage error or refused input, "
                         "3 item locked,\n4 written but its message could not be printed, 5 the "
                         "write failed but what it tried is\nin the store"))),
    help("ToolHelpShort", {"-h"}, StartsWith("usage: pelkctl COMMAND ")),
    help("ShowHelp", {"show", "--help"}, AllOf(StartsWith(kShowUsage + "\n"), HasSubstr("--json"))),
    help("GetHelp", {"get", "-h"}, AllOf(StartsWith(kGetUsage + "\n"), HasSubstr("--json"))),
    help("SetAddrHelp", {"set-addr", "--help"},
         AllOf(StartsWith(kSetAddrUsage + "\n"), HasSubstr("--random"), HasSubstr("--force"))),
    help("SetHelp", {"set", "--help"}, StartsWith(kSetUsage + "\n")),
    help("DoctorHelp", {"doctor", "--help"},
         AllOf(StartsWith("usage: pelkctl doctor [--json] [--as bluetooth|UID]\n\n"),
               HasSubstr("--json"))),
    refused_input("DoctorExtraArgument", {"doctor", "now"},
                  error("unexpected argument 'now'",
                        "usage: pelkctl doctor [--json] [--as bluetooth|UID]\n")),
    // Help wins over everything else on the line, and so nothing is written.
    help("HelpAmongArguments", {"set-addr", "00:11:22:33:44:55", "--help", "--bogus"},
         StartsWith(kSetAddrUsage)),
};

PELK_PRINT_CASE_NAME(ToolCase)

class PelkctlTest : public SandboxTest, public testing::WithParamInterface<ToolCase> {};

TEST_P(PelkctlTest, Runs) {
    const ToolCase& c = GetParam();
    if (c.before) {
        put_store(*c.before);
    }
    if (c.setup != nullptr) {
        c.setup();
    }

    if (c.in_child == sync_fails && tool_is_emulated()) {
        GTEST_SKIP() << "the system-call filter would see the emulator's calls";
    }
    ToolRun run = run_tool(c.args, ToolOutput::kCaptured, c.user, c.in_child);

    EXPECT_EQ(run.status, c.status) << "stderr: " << run.err;
    EXPECT_THAT(run.out, c.out);
    EXPECT_THAT(run.err, c.err);
    if (c.still_there != nullptr) {
        c.still_there();
    } else if (c.after) {
        EXPECT_EQ(store_bytes(), *c.after);
    } else {
        EXPECT_FALSE(store_exists());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PelkctlTest, testing::ValuesIn(kCases), CaseName());

// A file-size limit below every message the tool prints, and above the tables these tests
// write: the tool's own output crosses it, the library's writes don't.
bool output_file_size_limit() {
    struct rlimit limit = {16, RLIM_INFINITY};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Standard output that can't take the output, each way a script or a terminal can leave it.
struct LostOutput {
    const char* what;
    ToolOutput output;
    ToolSetup in_child = nullptr;
};

const LostOutput kLostOutputs[] = {
    {"a full device", ToolOutput::kFullDevice},
    {"a pipe whose reader has gone", ToolOutput::kClosedPipe},
    {"a terminal that hung up", ToolOutput::kHungUpTerminal},
    // Not ended by SIGXFSZ.
    {"a file past the file-size limit", ToolOutput::kFile, output_file_size_limit},
};

class PelkctlOutputTest : public SandboxTest {};

// Output that can't be delivered is a failure: a script must never take a lost value for one.
TEST_F(PelkctlOutputTest, UnwritableStandardOutputFails) {
    put_store(kFull);
    for (const LostOutput& lost : kLostOutputs) {
        for (const char* command : {"get", "show", "doctor"}) {
            SCOPED_TRACE(std::string(command) + " to " + lost.what);
            ToolRun run = run_tool({command, command == std::string("get") ? "addr" : "--json"},
                                   lost.output, nullptr, lost.in_child);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "pelkctl: can't write standard output\n");
            EXPECT_EQ(store_bytes(), kFull);
        }
    }
}

// A write that succeeded says so by its status even when its message is lost: the address is
// fixed now, and a provisioning script must not take that for a failure.
TEST_F(PelkctlOutputTest, WriteWithUnwritableStandardOutputHasItsOwnStatus) {
    const struct {
        std::vector<std::string> args;
        const char* what;
        Bytes after;
    } kWrites[] = {
        {{"set-addr", "00:11:22:33:44:55"}, "the device address", kFixed},
        {{"set", "3", "7"}, "item 3", concat({kFixed, byte_item(3, 7)})},
    };
    for (const LostOutput& lost : kLostOutputs) {
        sandbox::reset();
        for (const auto& w : kWrites) {
            SCOPED_TRACE(std::string(w.what) + " to " + lost.what);
            ToolRun run = run_tool(w.args, lost.output, nullptr, lost.in_child);
            EXPECT_EQ(run.status, 4);
            EXPECT_EQ(run.err, std::string("pelkctl: ") + w.what +
                                   " was written, but standard output can't be written\n");
            EXPECT_EQ(store_bytes(), w.after);
        }
    }
}

}  // namespace
