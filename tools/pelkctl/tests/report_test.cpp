// doctor's report as scripts and bring-up engineers read it, from the built tool: the checks in
// the order the tool's README lists them, the lines that name owners and ids when an account is
// missing or too large, and the JSON's fields and escaping.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "json_syntax.h"
#include "platform_faults.h"
#include "run_tool.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"
#include "tool_under_test.h"

namespace {

using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using Text = testing::Matcher<const std::string&>;

const ToolUser kBluetooth = {sandbox::kBluetoothUid, sandbox::kBluetoothGid};
const Bytes kFixed = address_record(1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
const Bytes kStored = concat({kFixed, {0x02, 0x00, 0x01, 0x05}});

void dir_of_root_only() {
    ASSERT_EQ(chown(sandbox::kStoreDir, 0, 0), 0) << strerror(errno);
    ASSERT_EQ(chmod(sandbox::kStoreDir, 0700), 0) << strerror(errno);
}

// The backquoted check names (AREA.NAME) in text, in order.
std::vector<std::string> quoted_names(const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
        size_t end = text.find('`', at + 1);
        if (end == std::string::npos) {
            break;
        }
        std::string word = text.substr(at + 1, end - at - 1);
        if (word.find('.') != std::string::npos) {
            names.push_back(word);
        }
        at = end;
    }
    return names;
}

// The check names of the README's table of doctor's checks, in its order.
std::vector<std::string> documented_order() {
    std::ifstream readme(PELKCTL_README);
    std::vector<std::string> names;
    bool in_doctor = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) {
            in_doctor = line == "## doctor";
        }
        if (in_doctor && line.rfind("| `", 0) == 0) {
            for (const std::string& name : quoted_names(line.substr(0, line.find('|', 1)))) {
                names.push_back(name);
            }
        }
    }
    return names;
}

// The names of the checks a report holds, in its order: of the text's lines or the JSON's
// objects.
std::vector<std::string> report_order(const std::string& report, bool json) {
    std::vector<std::string> names;
    if (json) {
        const std::string key = "{\"check\":\"";
        for (size_t at = report.find(key); at != std::string::npos; at = report.find(key, at)) {
            at += key.size();
            names.push_back(report.substr(at, report.find('"', at) - at));
        }
        return names;
    }
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string result;
        std::string name;
        if (words >> result >> name &&
            (result == "ok" || result == "note" || result == "warn" || result == "FAIL")) {
            names.push_back(name);
        }
    }
    return names;
}

class DoctorReportTest : public SandboxTest {};

// Whatever the report leaves out, what it holds comes in the documented order, the same in text
// and in JSON, and the verdict last.
TEST_F(DoctorReportTest, ChecksComeInTheDocumentedOrder) {
    const std::vector<std::string> documented = documented_order();
    ASSERT_GT(documented.size(), 20u) << "no table of checks in " << PELKCTL_README;
    const struct {
        const char* what;
        void (*put_in_place)();
    } kReports[] = {
        {"no store file", nullptr},
        {"a store file", [] { put_store(kStored); }},
        {"a store past the reader's bound",
         [] {
             put_store(concat({zero_headers(pelk::kMaxHeaders), kFixed}));
         }},
        {"no directory", sandbox::remove_dir},
        {"a FIFO at the path", sandbox::place_fifo},
    };
    for (const auto& r : kReports) {
        SCOPED_TRACE(r.what);
        sandbox::reset();
        if (r.put_in_place != nullptr) {
            r.put_in_place();
        }
        ToolRun text = run_tool({"doctor"});
        ToolRun json = run_tool({"doctor", "--json"});
        std::vector<std::string> names = report_order(text.out, false);
        EXPECT_EQ(report_order(json.out, true), names);
        size_t at = 0;
        for (const std::string& name : names) {
            size_t found =
                std::find(documented.begin() + static_cast<long>(at), documented.end(), name) -
                documented.begin();
            EXPECT_LT(found, documented.size()) << name << " out of the documented order";
            at = found < documented.size() ? found + 1 : at;
        }
        size_t last_line = text.out.rfind('\n', text.out.size() - 2) + 1;
        EXPECT_EQ(text.out.compare(last_line, 9, "verdict: "), 0) << text.out;
    }
}

// An account missing or too large for the library's lookup: what the lines that compare owners
// and give the file away say, for root and for bluetooth.
TEST_F(DoctorReportTest, OwnerIdAndChownLinesOfABrokenAccount) {
    const struct {
        const char* what;
        void (*put_in_place)();
        const ToolUser* user;
        Text lines;
    } kRuns[] = {
        {"no user, as root", faults::kNoUser.put_in_place, nullptr,
         AllOf(
             HasSubstr("note  directory.owner            owned by 1002:1003; no bluetooth user "
                       "or group to compare with\n"),
             HasSubstr("note  store.owner                owned by 1002:1003; no bluetooth user or "
                       "group to compare with\n"),
             HasSubstr("note  caller.ids                 user 0, group 0, groups "),
             Not(HasSubstr("caller.chown")))},
        {"no user, as bluetooth's ids", faults::kNoUser.put_in_place, &kBluetooth,
         AllOf(HasSubstr("note  caller.ids                 user 1002, group 1003, groups none\n"),
               Not(HasSubstr("caller.chown")))},
        {"a group too large, as root", faults::kGroupEntryLargerThanTheBuffer.put_in_place, nullptr,
         AllOf(HasSubstr("ok    directory.owner            owned by bluetooth:bluetooth\n"),
               HasSubstr("ok    store.owner                owned by bluetooth:bluetooth\n"),
               HasSubstr("ok    caller.chown               not bluetooth, but holds CAP_CHOWN to "
                         "give the file to bluetooth:bluetooth\n"))},
        {"a group too large, as bluetooth", faults::kGroupEntryLargerThanTheBuffer.put_in_place,
         &kBluetooth,
         AllOf(HasSubstr("note  caller.ids                 user 1002 (bluetooth), group 1003, "
                         "groups none\n"),
               HasSubstr("ok    caller.chown               runs as bluetooth, so giving the file "
                         "to bluetooth:bluetooth needs no CAP_CHOWN\n"))},
    };
    for (const auto& r : kRuns) {
        SCOPED_TRACE(r.what);
        sandbox::reset();
        put_store(kStored);
        r.put_in_place();
        ToolRun run = run_tool({"doctor"}, ToolOutput::kCaptured, r.user);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.out, r.lines);
    }
}

// The object of one check in a JSON report, or "" when there is none.
std::string check_object(const std::string& json, const std::string& check) {
    size_t at = json.find("{\"check\":\"" + check + "\"");
    return at == std::string::npos ? "" : json.substr(at, json.find('}', at) + 1 - at);
}

// The system error a write meets, by its symbolic name beside the text: a script acts on the
// name, which no C library words differently.
TEST_F(DoctorReportTest, JsonNamesTheErrorOfTheFailingCheck) {
    const struct {
        const char* check;
        void (*put_in_place)();
        const ToolUser* user;
        int err;
        const char* name;
    } kErrors[] = {
        {"partition.free-space", faults::kPartitionFull.put_in_place, nullptr, ENOSPC, "ENOSPC"},
        {"partition.read-write", faults::kReadOnlyPartition.put_in_place, nullptr, EROFS, "EROFS"},
        {"directory.owner", dir_of_root_only, &kBluetooth, EACCES, "EACCES"},
        {"caller.file-size-limit", [] { sandbox::limit_file_size(3); }, nullptr, EFBIG, "EFBIG"},
    };
    for (const auto& e : kErrors) {
        SCOPED_TRACE(e.name);
        sandbox::reset();
        e.put_in_place();
        ToolRun run = run_tool({"doctor", "--json"}, ToolOutput::kCaptured, e.user);
        sandbox::reset();
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(is_json(run.out)) << run.out;
        EXPECT_THAT(check_object(run.out, e.check),
                    AllOf(HasSubstr("\"result\":\"fail\","),
                          EndsWith(",\"error\":\"" + std::string(strerror(e.err)) +
                                   "\",\"errno\":\"" + e.name + "\"}")));
        EXPECT_THAT(run.out, HasSubstr("\"cause\":\"" + std::string(e.check) + "\""));
    }
}

// What is empty or unknown is null, never an empty string or a guess.
TEST_F(DoctorReportTest, JsonNullsWhereNothingIsKnown) {
    put_store(kStored);
    ToolRun sound = run_tool({"doctor", "--json"});
    EXPECT_THAT(check_object(sound.out, "partition.mounted"),
                EndsWith(",\"advice\":null,\"error\":null,\"errno\":null}"));
    EXPECT_THAT(sound.out, AllOf(Not(HasSubstr("\"\"")), EndsWith(",\"address\":\"fixed\"}\n")));

    // A store file that can't be read: its address is unknown, not "none".
    for (void (*unreadable)() : {+[] { sandbox::place_fifo(); },
                                 +[] {
                                     put_store(kStored);
                                     ASSERT_EQ(chown(sandbox::kStorePath, 0, 0), 0);
                                 }}) {
        sandbox::reset();
        unreadable();
        ToolRun run = run_tool({"doctor", "--json"}, ToolOutput::kCaptured, &kBluetooth);
        EXPECT_TRUE(is_json(run.out)) << run.out;
        EXPECT_THAT(run.out, EndsWith(",\"address\":null}\n"));
    }
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// Bytes that are no whole character come out as the characters of their values, so that nothing
// is lost and the JSON stays valid; whole characters, however long, come out as they are, and
// one cut by the label's room is left out whole.
TEST_F(DoctorReportTest, JsonEscapesWhatIsNoCharacter) {
    const std::string kFace = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
    const struct {
        const char* what;
        std::string label;
        std::string shown;  // as the JSON string holds it
    } kLabels[] = {
        {"a surrogate", "a\xED\xA0\x80z", "a\\u00ED\\u00A0\\u0080z"},
        {"an overlong slash of two bytes", "a\xC0\xAFz", "a\\u00C0\\u00AFz"},
        {"an overlong slash of three bytes", "a\xE0\x80\xAFz", "a\\u00E0\\u0080\\u00AFz"},
        {"a stray continuation byte", "a\x80z", "a\\u0080z"},
        {"a lead byte without its continuation", "a\xC3z", "a\\u00C3z"},
        {"past U+10FFFF", "a\xF4\x90\x80\x80z", "a\\u00F4\\u0090\\u0080\\u0080z"},
        {"a backslash", "a\\z", "a\\\\z"},
        {"0x1F", "a\x1Fz", "a\\u001Fz"},
        {"DEL", "a\x7Fz", "a\\u007Fz"},
        {"four-byte characters filling the room", repeat(kFace, 20), repeat(kFace, 16)},
        {"four-byte characters cut after one byte", "a" + repeat(kFace, 20),
         "a" + repeat(kFace, 15)},
        {"four-byte characters cut after two bytes", "ab" + repeat(kFace, 20),
         "ab" + repeat(kFace, 15)},
        {"four-byte characters cut after three bytes", "abc" + repeat(kFace, 20),
         "abc" + repeat(kFace, 15)},
    };
    for (const auto& l : kLabels) {
        SCOPED_TRACE(l.what);
        sandbox::reset();
        if (setxattr(sandbox::kStoreDir, "security.selinux", l.label.data(), l.label.size(), 0) !=
            0) {
            GTEST_SKIP() << "the security.selinux attribute can't be set here: " << strerror(errno);
        }
        ToolRun run = run_tool({"doctor", "--json"});
        EXPECT_TRUE(is_json(run.out)) << run.out;
        EXPECT_THAT(check_object(run.out, "directory.label"),
                    HasSubstr("\"text\":\"labelled " + l.shown + ", not "));
    }
}

// What the tool's child binds over ext4's reserve file, and where that is: set before the run.
char g_reserve_source[512];
char g_reserve_path[512];

bool reserve_file_replaced() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(g_reserve_source, g_reserve_path, nullptr, MS_BIND, nullptr) == 0;
}

// ext4's reserve file for the file system at path, as doctor finds it, or "".
std::string reserve_path(const char* path) {
    struct stat st;
    char link[512];
    std::string dev = "/sys/dev/block/";
    if (stat(path, &st) != 0) {
        return "";
    }
    dev += std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    ssize_t n = readlink(dev.c_str(), link, sizeof(link) - 1);
    if (n <= 0) {
        return "";
    }
    std::string target(link, static_cast<size_t>(n));
    return "/sys/fs/ext4/" + target.substr(target.rfind('/') + 1) + "/reserved_clusters";
}

// ext4's reserve read through a buffer it fills to the last byte, and through a read that fails:
// the report comes through whole either way. Built with AddressSanitizer, a terminator written a
// byte past the buffer, or before it on the failed read, ends the tool.
TEST_F(DoctorReportTest, Ext4ReserveThatFillsOrFailsTheRead) {
    sandbox::Ext4Partition ext4;
    std::string error;
    ASSERT_TRUE(ext4.mount(&error)) << error;
    std::string reserve = reserve_path(sandbox::kPersistDir);
    ASSERT_FALSE(reserve.empty()) << "no ext4 reserve file for " << sandbox::kPersistDir;
    std::string filled = ext4.dir() + "/reserve-of-32-bytes";
    put_root_file(filled.c_str(), Bytes(32, '0'), 0644);
    const struct {
        const char* what;
        std::string source;
        const char* line;
    } kReserves[] = {
        // Read up to the terminator's room: 31 zeros, a reserve of none.
        {"a file that fills the buffer", filled, "ok    partition.free-space       "},
        // Memory at address 0 is never mapped: the read fails with EIO.
        {"a read that fails", "/proc/self/mem", "ok    partition.free-space       "},
    };
    for (const auto& r : kReserves) {
        SCOPED_TRACE(r.what);
        snprintf(g_reserve_source, sizeof(g_reserve_source), "%s", r.source.c_str());
        snprintf(g_reserve_path, sizeof(g_reserve_path), "%s", reserve.c_str());
        ToolRun run = run_tool({"doctor"}, ToolOutput::kCaptured, nullptr, reserve_file_replaced);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out,
                    AllOf(HasSubstr(r.line), HasSubstr("\nverdict: a write would succeed")));
    }
}

}  // namespace
