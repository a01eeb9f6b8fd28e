// The caller: who it is, what it may do to the directory and the store file, and its limits.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "checks.h"
#include "store_format.h"
#include "store_policy.h"

namespace pelkctl {
namespace {

using pelk::kOwnerName;

// For another account than the caller's, what only the caller's own process shows.
bool callers_own(const Judging& j, Check* c, const char* what) {
    // False means the facts apply and the calling check goes on; true means c is already filled
    // and the check must return at once. The facts were gathered by the running process, so its
    // limits and context say nothing about another account.
    if (j.who.self) {
        return false;
    }
    not_checked(c, "%s is the caller's own, not that of the account judged for", what);
    return true;
}

// How far a write of a table of this size reaches into the file: over a longer file it also
// writes the three zero bytes that end the data behind the table, or zeros to the file's end.
size_t write_reach(const Facts& f, size_t table) {
    // A store that could not be looked up counts as length 0, so the reach is then the table
    // alone.
    size_t old = f.store.error == 0 ? static_cast<size_t>(f.store.st.st_size) : 0;
    if (old <= table) {
        return table;
    }
    // With a table of 20 bytes, an old file of 40 gives 23 (the table and three zeros), one of 22
    // gives 22, and one of 10 has already returned 20 above.
    return old < table + pelk::kHeaderSize ? old : table + pelk::kHeaderSize;
}

// The furthest the next write reaches: of the item asked about, or, for any item, the furthest
// of a write of each item now.
size_t needed_room(const Judging& j, int* item) {
    const Facts& f = j.f;
    StoreWalk none;
    // Without a readable store the sizes are worked out from a default-constructed walk, not from
    // one that was never filled.
    const StoreWalk& w = f.store.read_error == 0 ? f.store.walk : none;
    size_t needed = 0;
    *item = 0;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        // Items whose rewrite would be refused are left out, since such a write never reaches the
        // file. If none is left, the result is 0 and item stays 0.
        if ((j.item == 0 || j.item == i) && item_command_rewrites(w, i)) {
            size_t size = write_reach(f, table_after_write(w, i));
            if (size > needed) {
                needed = size;
                *item = i;
            }
        }
    }
    return needed;
}

}  // namespace

bool caller_ids(const Judging& j, Check* c) {
    const Subject& who = j.who;
    const Facts& f = j.f;
    if (!who.self) {
        // A subject with unknown ids must carry a name, for it is printed here without the null
        // test used below. A subject given by number may have none, and the brackets are then
        // dropped.
        if (!who.known) {
            not_checked(c, "judged for %s, whose ids can't be looked up", who.name);
        } else {
            found(c, Result::kNote, "judged for user %u%s%s%s, group %u, no other groups",
                  static_cast<unsigned>(who.uid), who.name != nullptr ? " (" : "",
                  who.name != nullptr ? who.name : "", who.name != nullptr ? ")" : "",
                  static_cast<unsigned>(who.gid));
        }
        return true;
    }
    // The account's id means something only once accounts_known holds, so that test has to come
    // first.
    bool is_owner = accounts_known(f) && who.uid == f.accounts.user.id;
    // A count of 0 is a real answer, a negative one means the groups could not be read, and the
    // list is printed only for a count above 0.
    found(c, Result::kNote, "user %u%s, group %u, groups %s", static_cast<unsigned>(who.uid),
          is_owner ? " (bluetooth)" : "", static_cast<unsigned>(who.gid),
          f.caller.group_count > 0    ? f.caller.groups
          : f.caller.group_count == 0 ? "none"
                                      : "unknown");
    return true;
}

bool caller_descriptors(const Judging& j, Check* c) {
    const CallerFacts& caller = j.f.caller;
    if (callers_own(j, c, "the descriptor limit")) {
        return true;
    }
    if (caller.descriptors_error != 0) {
        not_checked(c, "its free descriptors can't be counted: %s",
                    strerror(caller.descriptors_error));
        return true;
    }
    // The count must cover the descriptors held at the same time, not one after another: the store
    // file stays open while the lookup or the directory's sync opens its own.
    if (caller.free_descriptors >= kDescriptorsAtOnce) {
        found(c, Result::kOk, "descriptors free for a write's %d at once", kDescriptorsAtOnce);
        return true;
    }
    fail(c, "too-few-descriptors", EMFILE,
         "%d descriptor%s free below its limit: a write needs %d at once (the store file, and the "
         "account lookup or the directory's sync)",
         caller.free_descriptors, caller.free_descriptors == 1 ? "" : "s", kDescriptorsAtOnce);
    advise(c,
           "the caller is out of descriptors: raise its limit (RLIMIT_NOFILE, 'ulimit -n') or "
           "close the descriptors it keeps open");
    return true;
}

bool caller_access(const Judging& j, Check* c) {
    const Facts& f = j.f;
    // False leaves c alone: without a usable directory there is nothing to judge, and
    // directory_present has the finding.
    if (!f.dir.usable) {
        return false;
    }
    // What is asked depends on the store: with the file in place, search is enough, while making
    // it takes more. dir_want gives the bits and dir_need the words for the same need, so text and
    // test agree.
    int err = dir_access(j);
    if (err == 0) {
        found(c, Result::kOk, "may %s the directory%s", dir_need(f),
              dir_want(f) == kSearch
                  ? " (the store file is there: a write opens it, and makes none)"
                  : "");
        return true;
    }
    // A refusal already put down to an earlier check is not counted twice. This comes before the
    // ids are questioned, so the more useful cause is named.
    if (const Check* earlier = explained_by(j.before, kDenied)) {
        not_checked(c, "%s fails first", earlier->name);
        return true;
    }
    // mode_grants below compares ids, so it must not run for a subject whose ids are unknown.
    if (!j.who.known) {
        not_checked(c, "the ids of %s can't be looked up", j.who.name);
        return true;
    }
    const struct stat& st = f.dir.st;
    if (!mode_grants(j.who, st.st_uid, st.st_gid, st.st_mode, dir_want(f))) {
        // Neither the owner nor the mode was to blame above (directory.owner and .mode judge
        // whether pelk.rc's would let the caller in): the caller's account is.
        // A permitted capability counts for nothing until the caller raises it.
        bool dormant = j.who.self && f.caller.permitted_dac_override && !j.who.cap_dac_override;
        fail(c, "not-bluetooth", err,
             "may not %s the directory: its mode %04o lets in %s alone, and the caller is user %u "
             "of group %u%s",
             dir_need(f), st.st_mode & 07777, owner_text(f, st.st_uid, st.st_gid).text,
             static_cast<unsigned>(j.who.uid), static_cast<unsigned>(j.who.gid),
             dormant ? " (CAP_DAC_OVERRIDE is permitted to it, not effective)" : "");
        advise_run_as_bluetooth(j, c);
        return true;
    }
    // The mode would let the caller in and access is refused all the same, so the cause lies
    // beyond the mode bits; whether an ACL is present is handed on to help name it.
    fail_beyond_mode(j, f.dir.has_acl, err, NV_STORE_DIR, dir_need(f), c);
    return true;
}

bool caller_chown(const Judging& j, Check* c) {
    const Facts& f = j.f;
    const Subject& who = j.who;
    if (!accounts_known(f)) {
        return false;
    }
    // Both halves matter because the file is given to a user and a group. An owner may leave the
    // user as it is and set a group it belongs to, so being in both spares the capability.
    bool user = who.uid == f.accounts.user.id;
    bool group = in_group(who, f.accounts.group.id);
    if (user && group) {
        found(c, Result::kOk, "runs as %s, so giving the file to %s:%s needs no CAP_CHOWN",
              kOwnerName, kOwnerName, kOwnerName);
        return true;
    }
    // Unreadable capabilities matter only past this point: a caller who is in both user and group
    // has passed without them.
    if (who.caps_error != 0) {
        not_checked(c, "its capabilities can't be read: %s", strerror(who.caps_error));
        return true;
    }
    if (who.cap_chown) {
        found(c, Result::kOk, "not %s, but holds CAP_CHOWN to give the file to %s:%s", kOwnerName,
              kOwnerName, kOwnerName);
        return true;
    }
    // Three ways to fall short: the right user outside the group, the right group under another
    // user, or neither. The first has its own finding, since running as bluetooth, the usual
    // advice, is already the case.
    if (user) {
        fail(c, "not-in-group", EPERM,
             "runs as %s, but not in group %s (%u), and without CAP_CHOWN: the file can't be "
             "given to %s:%s",
             kOwnerName, kOwnerName, f.accounts.group.id, kOwnerName, kOwnerName);
    } else if (group) {
        fail(c, "not-bluetooth", EPERM,
             "not %s (though in its group), and without CAP_CHOWN: the file can't be given to "
             "%s:%s",
             kOwnerName, kOwnerName, kOwnerName);
    } else {
        fail(c, "not-bluetooth", EPERM,
             "not %s nor in its group, and without CAP_CHOWN: the file can't be given to %s:%s",
             kOwnerName, kOwnerName, kOwnerName);
    }
    // A permitted capability can be raised by the process itself, so the advice offers that first.
    // For another account only the running process's sets are known, so it gets the plain advice.
    if (who.self && f.caller.permitted_chown) {
        advise(c,
               "CAP_CHOWN is in its permitted set but not its effective one: raise it (a HAL's rc "
               "file: capabilities CHOWN), or run the caller as %s",
               kOwnerName);
    } else {
        advise_run_as_bluetooth(j, c);
    }
    return true;
}

// Root passes what the HAL, running as bluetooth, may not: root's report says when bluetooth
// would be refused, from the same facts.
bool caller_bluetooth(const Judging& j, Check* c) {
    const Facts& f = j.f;
    // Only root judging itself gets this second opinion. If bluetooth's id were 0 the two judgings
    // would be of the same user, and the nested one could come back here.
    if (!j.who.self || j.who.uid != 0 || !accounts_known(f) || f.accounts.user.id == 0) {
        return false;
    }
    // The whole set of checks runs again on the facts already gathered, with nothing read anew.
    // failure points into hal, so its texts must be used before this function returns.
    Report hal;
    judge(f, j.item, As{AsKind::kBluetooth, 0}, &hal);
    const Check* failure = first_failure(hal);
    if (failure == nullptr) {
        found(c, Result::kOk, "as %s, the HAL's account, a write would succeed too", kOwnerName);
        return true;
    }
    warn(c, "bluetooth-refused", "as %s, the HAL's account, a write would fail: %s: %s", kOwnerName,
         failure->name, failure->text);
    // The nested advice is passed as an argument, not as the format, so a percent sign in it does
    // no harm. A failure without advice gets a general phrase.
    advise(c, "'pelkctl doctor --as %s' for its report: %s", kOwnerName,
           failure->advice[0] != '\0' ? failure->advice : "mend what it names");
    return true;
}

bool caller_context(const Judging& j, Check* c) {
    const Facts& f = j.f;
    if (callers_own(j, c, "the SELinux context")) {
        return true;
    }
    // The empty context has two meanings, and /proc tells them apart: without it the context could
    // not be read, with it an empty one means SELinux is not in use.
    if (f.caller.proc_error != 0) {
        not_checked(c, "/proc is not mounted, so its SELinux context can't be read");
    } else if (f.caller.context[0] != '\0') {
        found(c, Result::kNote, "SELinux context %s%s", f.caller.context,
              f.partition.enforcing ? "" : " (not enforced here)");
    } else {
        found(c, Result::kNote, "no SELinux context: SELinux is not in use");
    }
    return true;
}

bool caller_file_size_limit(const Judging& j, Check* c) {
    const CallerFacts& caller = j.f.caller;
    if (callers_own(j, c, "the file-size limit")) {
        return true;
    }
    if (caller.limit_error != 0) {
        not_checked(c, "its file-size limit can't be read: %s", strerror(caller.limit_error));
        return true;
    }
    unsigned long long limit = static_cast<unsigned long long>(caller.file_size.rlim_cur);
    // The unlimited value is a marker and not a size, so it is answered before any comparison of
    // bytes.
    if (caller.file_size.rlim_cur == RLIM_INFINITY) {
        found(c, Result::kOk, "no file-size limit");
        return true;
    }
    int item = 0;
    size_t needed = needed_room(j, &item);
    // When no item can be rewritten, needed is 0 and any limit passes here; store_rewrite reports
    // that refusal. With a reach of 23 bytes, a limit of 23 passes and one of 22 fails.
    if (limit >= needed) {
        found(c, Result::kOk, "file-size limit of %llu bytes", limit);
        return true;
    }
    // Getting here means needed is above an unsigned limit and so above 0, hence needed_room has
    // set item to a real item number.
    fail(c, "too-low", EFBIG,
         "file-size limit of %llu bytes, below the %zu bytes a write of item %d reaches", limit,
         needed, item);
    advise(c, "the caller's file-size limit is too low: raise it (RLIMIT_FSIZE, 'ulimit -f')");
    return true;
}

}  // namespace pelkctl
