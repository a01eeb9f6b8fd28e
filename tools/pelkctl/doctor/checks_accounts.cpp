// The accounts: bluetooth's user and group, looked up as the library looks them up.
#include <errno.h>
#include <string.h>

#include "checks.h"
#include "store_format.h"
#include "store_policy.h"

namespace pelkctl {
namespace {

using pelk::kAccountBufSize;
using pelk::kOwnerName;

// Turns one looked-up account into a finding. Each path fills c and returns true, so this check
// always has something to say. An entry that exists can still be out of the library's reach,
// because its lookup works in a buffer of fixed size; the kinds keep those cases apart from a
// missing account. what is the noun in the text, database the name of the file under /etc.
bool check_account(const Judging& j, const Account& a, const char* what, const char* database,
                   Check* c) {
    switch (a.kind) {
        case AccountKind::kFound:
            found(c, Result::kOk,
                  "%s %s is %u, its entry within the library's %zu-byte lookup buffer", what,
                  kOwnerName, a.id, kAccountBufSize);
            return true;
        case AccountKind::kMissing:
            // The error number is 0 because the lookup itself worked and merely found nobody.
            fail(c, "missing", 0, "no %s %s in the account database", what, kOwnerName);
            advise(c, "add the %s %s (on Android it is built in; elsewhere the system lacks it)",
                   what, kOwnerName);
            return true;
        case AccountKind::kTooLarge:
            fail(c, "entry-too-large", 0,
                 "the %s %s (%u) has an entry larger than the library's %zu-byte lookup buffer",
                 what, kOwnerName, a.id, kAccountBufSize);
            advise(c,
                   "shorten its entry (a group of many members): the library's lookup never takes "
                   "more");
            return true;
        // Here the entry to mend is somebody else's: the account's own entry fits, but a longer
        // line is met before it. Hence the advice to move the entry ahead as well as to shorten
        // the line.
        case AccountKind::kLineAhead:
            fail(c, "line-ahead-too-long", 0,
                 "a line of the %s database ahead of the %s %s (%u, whose entry fits) is longer "
                 "than the library's %zu-byte lookup buffer, and the lookup fails on it",
                 database, what, kOwnerName, a.id, kAccountBufSize);
            advise(c,
                   "shorten that line, or move %s's entry ahead of it: the library's lookup never "
                   "takes more",
                   kOwnerName);
            return true;
        case AccountKind::kError:
            break;
    }
    const Check* earlier = explained_by(j.before, kNoDescriptor);
    // Reading the database takes a descriptor. If an earlier check already failed for want of one,
    // this error is its consequence and is not reported as a second fault; any other error is
    // still judged below.
    if (earlier != nullptr && (a.error == EMFILE || a.error == ENFILE)) {
        not_checked(c, "the %s %s can't be looked up (%s): %s fails first", what, kOwnerName,
                    strerror(a.error), earlier->name);
        return true;
    }
    fail(c, "lookup-failed", a.error, "the %s %s can't be looked up: %s", what, kOwnerName,
         strerror(a.error));
    advise(c,
           "the C library's lookup failed: check the %s database (/etc/%s, or the name service "
           "that serves it) and the kernel log",
           database, database);
    return true;
}

}  // namespace

bool accounts_user(const Judging& j, Check* c) {
    return check_account(j, j.f.accounts.user, "user", "passwd", c);
}

bool accounts_group(const Judging& j, Check* c) {
    return check_account(j, j.f.accounts.group, "group", "group", c);
}

}  // namespace pelkctl
