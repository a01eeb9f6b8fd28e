// The accounts' checks, one case a branch: bluetooth's user and group as the library's lookup
// meets them, the C library's errors among them.
#include "judge_fixture.h"

namespace judge_test {
namespace {

using pelkctl::AccountKind;

void user_is(Facts* f, AccountKind kind, int err) {
    f->accounts.user.kind = kind;
    f->accounts.user.error = err;
}

const JudgeCase kAccountCases[] = {
    {"UserFound", nullptr, "accounts.user", Result::kOk, nullptr,
     "user bluetooth is 1002, its entry within the library's 4096-byte lookup buffer", nullptr},
    {"UserMissing", [](Facts* f) { user_is(f, AccountKind::kMissing, 0); }, "accounts.user",
     Result::kFail, "missing", "no user bluetooth in the account database", "accounts.user"},
    {"GroupEntryTooLarge", [](Facts* f) { f->accounts.group.kind = AccountKind::kTooLarge; },
     "accounts.group", Result::kFail, "entry-too-large",
     "the group bluetooth (1003) has an entry larger than the library's 4096-byte lookup buffer",
     "accounts.group"},
    {"LongPasswdLineAheadOfBluetooth", [](Facts* f) { user_is(f, AccountKind::kLineAhead, 0); },
     "accounts.user", Result::kFail, "line-ahead-too-long",
     "a line of the passwd database ahead of the user bluetooth (1002, whose entry fits)",
     "accounts.user"},
    // The C library's errors other than a short buffer: said, with where to look.
    {"LookupFailsWithAnIoError", [](Facts* f) { user_is(f, AccountKind::kError, EIO); },
     "accounts.user", Result::kFail, "lookup-failed",
     "the user bluetooth can't be looked up: Input/output error / the C library's lookup failed: "
     "check the passwd database (/etc/passwd",
     "accounts.user"},
    {"LookupOutOfDescriptorsWithSomeFree",
     [](Facts* f) { user_is(f, AccountKind::kError, EMFILE); }, "accounts.user", Result::kFail,
     "lookup-failed", "Too many open files", "accounts.user"},
    // Out of descriptors: the lookup's failure is the shortage's, not the account's.
    {"LookupOutOfDescriptors",
     [](Facts* f) {
         user_is(f, AccountKind::kError, EMFILE);
         f->caller.free_descriptors = 0;
     },
     "accounts.user", Result::kNote, nullptr,
     "not checked: the user bluetooth can't be looked up (Too many open files): caller.descriptors "
     "fails first",
     "caller.descriptors"},
};

INSTANTIATE_TEST_SUITE_P(Accounts, JudgeTest, testing::ValuesIn(kAccountCases), CaseName());

// The kernel's escapes in a mount source are undone, and a field cut at the buffer's end.
TEST(MountField, EscapesUndone) {
    const struct {
        const char* field;
        size_t size;
        const char* text;
    } kFields[] = {
        {"/dev/block/by-name/persist", 64, "/dev/block/by-name/persist"},
        {"my\\040source", 64, "my source"},
        {"tab\\011and\\134backslash", 64, "tab\tand\\backslash"},
        {"not\\08an\\400escape", 64, "not\\08an\\400escape"},
        {"cut\\040here", 6, "cut h"},
        {"end\\04", 64, "end\\04"},
    };
    for (const auto& f : kFields) {
        char out[64];
        pelkctl::unescape_mount_field(f.field, out, f.size);
        EXPECT_STREQ(out, f.text) << f.field;
    }
}

}  // namespace
}  // namespace judge_test
