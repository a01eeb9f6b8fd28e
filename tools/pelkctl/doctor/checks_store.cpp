// The store file: what is at its path, whether the caller can open it and give it to bluetooth,
// and its records as the library's reader takes them.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "checks.h"
#include "store_format.h"
#include "store_path.h"
#include "store_policy.h"

namespace pelkctl {
namespace {

using pelk::kOwnerName;

// The mode the library gives a file it creates, under the mask pelk_write sets.
constexpr mode_t kFileMode = pelk::kStoreCreateMode & ~pelk::kStoreMask;

// Tells whether the mode bits account for a refusal. For the caller itself the real access result
// must also be a refusal, so a file opened by way of an ACL is not blamed. For another account no
// such result exists, and the mode decides alone.
bool file_denied_by_mode(const Judging& j) {
    const StoreFacts& s = j.f.store;
    int err = j.who.self ? s.access : 0;
    bool refused = !mode_grants(j.who, s.st.st_uid, s.st.st_gid, s.st.st_mode, kReadWrite);
    return (j.who.self ? err != 0 : true) && refused;
}

// The caller may give this file to bluetooth:bluetooth: with CAP_CHOWN, or as its owner who is
// bluetooth and in its group (the kernel lets no one else change a file's owner).
bool can_give_file(const Judging& j) {
    const Facts& f = j.f;
    if (j.who.cap_chown) {
        return true;
    }
    // An owner without the capability may keep the file's user and change its group only to one it
    // belongs to. So the file must already be bluetooth's and the group must be right or within
    // the caller's reach.
    return f.store.st.st_uid == j.who.uid && j.who.uid == f.accounts.user.id &&
           (f.store.st.st_gid == f.accounts.group.id || in_group(j.who, f.accounts.group.id));
}

const char* file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO";
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            break;
    }
    return "not a regular file";
}

// The finding for what stands at the path: one word an action, so that a script can remove a
// FIFO but never the store's second name.
const char* kind_finding(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK:
            return "symlink";
        case S_IFIFO:
            return "fifo";
        case S_IFDIR:
            return "directory";
        // Devices and sockets share one word, special-file, though file_kind names each of them in
        // the text.
        default:
            break;
    }
    return "special-file";
}

// What a file the caller can't open may be made of: nothing, or records a fixed address may be
// among, which only a change of owner keeps.
void advise_unopened(const Facts& f, Check* c) {
    // The size is known from the stat even though the file can't be opened, and it decides whether
    // removing the file could lose anything.
    if (f.store.st.st_size == 0) {
        advise(c, "remove it: it holds nothing, and a write makes it again");
    } else {
        advise(c, "'chown %s:%s %s' as root; don't remove it: it may hold a fixed address",
               kOwnerName, kOwnerName, kStorePath);
    }
}

// Guards the use of the walk: unless there is a regular store file and its read succeeded, the
// counts in it describe nothing. The record checks below test this before they read a field of it.
bool walked(const Facts& f) {
    return store_is_file(f) && f.store.read_error == 0;
}

// Item numbers joined by ", ".
struct ItemList {
    // Holds the list for the longest case, items 1 to 3: "1, 2, 3" takes 7 characters and the
    // ending null.
    char text[32] = "";
    size_t used = 0;
    int count = 0;

    void add(int item) {
        int n = snprintf(text + used, sizeof(text) - used, "%s%d", used == 0 ? "" : ", ", item);
        // used advances by the length snprintf reports, which is the full length even if the text
        // were cut. The items listed must therefore fit in text, or used would pass its size.
        used += n > 0 ? static_cast<size_t>(n) : 0;
        ++count;
    }
};

}  // namespace

// Settles what is at the path, from the broadest question to the narrowest: the directory, the
// lookup, the kind of file, then its number of names. The later checks ask store_is_file first, so
// they stay silent about anything that is not the store.
bool store_file(const Judging& j, Check* c) {
    const Facts& f = j.f;
    const StoreFacts& s = f.store;
    if (!f.dir.usable) {
        not_checked(c, "no directory");
        return true;
    }
    // A missing file is the normal state before the first write and passes. It is split off here
    // so that the next test sees real errors only.
    if (s.error == ENOENT) {
        found(c, Result::kOk, "none yet: the first write creates it");
        return true;
    }
    if (s.error != 0) {
        // If an earlier check already explains why the caller is refused, the failed lookup is its
        // consequence and not a new fault.
        if (const Check* earlier = explained_by(j.before, kDenied)) {
            not_checked(c, "%s can't be looked up (%s): %s fails first", kStorePath,
                        strerror(s.error), earlier->name);
            return true;
        }
        fail(c, "unreachable", s.error, "%s can't be looked up: %s", kStorePath, strerror(s.error));
        advise(c,
               "the directory's search is refused for a cause the checks above don't show: "
               "look for its denial in the audit or kernel log");
        return true;
    }
    mode_t mode = s.st.st_mode;
    if (!S_ISREG(mode)) {
        // ELOOP is what open gives for a link it may not follow, EISDIR for a directory opened for
        // writing. The other kinds have no error number that fits, so they pass 0.
        fail(c, kind_finding(mode),
             S_ISLNK(mode)   ? ELOOP
             : S_ISDIR(mode) ? EISDIR
                             : 0,
             "%s is at the path, not a regular file: the library refuses it", file_kind(mode));
        advise(c, "%s is at the store's path: remove it; the next write creates the file",
               file_kind(mode));
        return true;
    }
    // A second hard link shares the data, so a write through this name would change the other as
    // well. The advice warns against removing this name, as the library would then start an empty
    // store.
    if (s.st.st_nlink != 1) {
        fail(c, "second-name", 0,
             "a regular file with %lu names: the library refuses a second name",
             static_cast<unsigned long>(s.st.st_nlink));
        advise(c,
               "the store file has a second name: find it ('find %s -samefile %s') and remove "
               "the other one (removing this one discards what it holds)",
               f.partition.persist, kStorePath);
        return true;
    }
    found(c, Result::kOk, "a regular file with one name, %lld bytes",
          static_cast<long long>(s.st.st_size));
    return true;
}

// Judges the owner twice over: whether it keeps the caller from opening the file, and whether the
// caller could hand the file to bluetooth. A caller may pass the first and fail the second, as
// with a file of 0:0 that is open to all for reading and writing.
bool store_owner(const Judging& j, Check* c) {
    const Facts& f = j.f;
    if (!store_is_file(f)) {
        return false;
    }
    const struct stat& st = f.store.st;
    // Past this line the owner has not been settled, and user.id and group.id are used as the
    // right ones.
    if (owner_settled(f, st, kOwnerName, kOwnerName, c)) {
        return true;
    }
    const Account& user = f.accounts.user;
    const Account& group = f.accounts.group;
    // The owner is blamed only if changing it alone would open the file. For bluetooth, a file of
    // 0:0 with mode 0600 is such a case; with mode 0000 the right owner would be refused too, and
    // the code goes on.
    if (file_denied_by_mode(j) && mode_grants(j.who, user.id, group.id, st.st_mode, kReadWrite)) {
        fail(c, "owner-refuses", EACCES,
             "owned by %u:%u, not %s:%s (%u:%u), mode %04o%s: the caller may not read and write it",
             st.st_uid, st.st_gid, kOwnerName, kOwnerName, user.id, group.id, st.st_mode & 07777,
             st.st_size == 0 ? ", empty" : "");
        advise_unopened(f, c);
        return true;
    }
    // A caller who can give the file away mends the owner with its next write, so this is a
    // warning with nothing to do.
    if (can_give_file(j)) {
        warn(c, "owner-differs",
             "owned by %u:%u, not %s:%s (%u:%u): the next write gives it to %s again", st.st_uid,
             st.st_gid, kOwnerName, kOwnerName, user.id, group.id, kOwnerName);
        advise(c,
               "nothing needs doing: the next write sets the owner; 'chown %s:%s %s' sets it now",
               kOwnerName, kOwnerName, kStorePath);
        return true;
    }
    // caller_chown may already have reported that this caller cannot give files to bluetooth; the
    // wrong owner then only shows the same cause.
    if (const Check* earlier = explained_by(j.before, kNoChown)) {
        not_checked(c, "owned by %u:%u, not %s:%s: %s fails first", st.st_uid, st.st_gid,
                    kOwnerName, kOwnerName, earlier->name);
        return true;
    }
    // Every write gives the file to bluetooth before it writes, and the kernel refuses that to
    // all but the file's owner and a holder of CAP_CHOWN.
    fail(c, "owner-not-given", EPERM,
         "owned by %u:%u, not %s:%s (%u:%u): only its owner or a holder of CAP_CHOWN may give it "
         "to %s, and the caller is neither",
         st.st_uid, st.st_gid, kOwnerName, kOwnerName, user.id, group.id, kOwnerName);
    advise_unopened(f, c);
    return true;
}

// A mode other than the library's is a fault only if it keeps the caller out. The library leaves
// the mode of an existing file alone, so a mere difference ends as a note, where directory_mode
// gives a warning.
bool store_mode(const Judging& j, Check* c) {
    const Facts& f = j.f;
    if (!store_is_file(f)) {
        return false;
    }
    mode_t mode = f.store.st.st_mode & 07777;
    if (mode == kFileMode) {
        found(c, Result::kOk, "mode %04o", mode);
        return true;
    }
    // As in directory_mode, the mode is blamed if nothing earlier explains the refusal and the
    // right mode under the present owner would let the caller in. store_owner must therefore have
    // been judged before.
    if (explained_by(j.before, kDenied) == nullptr && file_denied_by_mode(j) &&
        mode_grants(j.who, f.store.st.st_uid, f.store.st.st_gid, kFileMode, kReadWrite)) {
        fail(c, "mode-refuses", EACCES, "mode %04o: the caller may not read and write it", mode);
        advise(c, "'chmod %04o %s': the library keeps an existing file's mode", kFileMode,
               kStorePath);
        return true;
    }
    found(c, Result::kNote,
          "mode %04o: the library creates it %04o and keeps an existing file's mode", mode,
          kFileMode);
    return true;
}

bool store_attributes(const Judging& j, Check* c) {
    const StoreFacts& s = j.f.store;
    // No store file or no support for flags means no finding; only a failed read is worth a line.
    if (!store_is_file(j.f) || flags_unsupported(s.flags_error)) {
        return false;
    }
    if (s.flags_error != 0) {
        not_checked(c, "its inode flags can't be read: %s", strerror(s.flags_error));
        return true;
    }
    if ((s.flags & (kImmutableFlag | kAppendOnlyFlag)) == 0) {
        found(c, Result::kOk, "neither immutable nor append-only");
        return true;
    }
    // With both flags set the finding says immutable, the stricter of the two. The advice clears
    // both at once, so a second round is not needed.
    bool immutable = (s.flags & kImmutableFlag) != 0;
    fail(c, immutable ? "immutable" : "append-only", EPERM, "%s: no write may change it in place",
         immutable ? "immutable" : "append-only");
    advise(c, "'chattr -i -a %s' as root", kStorePath);
    return true;
}

bool store_label(const Judging& j, Check* c) {
    return store_is_file(j.f) && check_label(j.f, j.f.store.label, c);
}

// The last word on opening the file, after owner and mode have been judged one by one. It catches
// refusals that neither could explain alone, and those that come from outside the mode bits.
bool store_access(const Judging& j, Check* c) {
    const Facts& f = j.f;
    if (!store_is_file(f)) {
        return false;
    }
    const struct stat& st = f.store.st;
    // The caller's own access was really tried, which takes in ACLs and policy. For another
    // account only the mode can be worked out.
    bool granted = j.who.self ? f.store.access == 0
                              : mode_grants(j.who, st.st_uid, st.st_gid, st.st_mode, kReadWrite);
    if (granted) {
        found(c, Result::kOk, "may read and write it");
        return true;
    }
    // Must come after the grant above: an earlier failure over the directory does not stop this
    // file's own access from being reported as good.
    if (const Check* earlier = explained_by(j.before, kDenied)) {
        not_checked(c, "%s fails first", earlier->name);
        return true;
    }
    // Nothing was tried for another account, so the error a mode refusal gives is put in its
    // place.
    int err = j.who.self ? f.store.access : EACCES;
    // An example is mode 0000 under a foreign owner: the right owner alone would still be refused,
    // so store_owner did not blame it. The advice therefore gives both commands.
    if (!mode_grants(j.who, st.st_uid, st.st_gid, st.st_mode, kReadWrite)) {
        fail(c, "mode-refuses", err,
             "the caller may not read and write it: its mode %04o and "
             "owner %u:%u refuse it",
             st.st_mode & 07777, st.st_uid, st.st_gid);
        advise(c, "'chown %s:%s %s' and 'chmod %04o %s' as root", kOwnerName, kOwnerName,
               kStorePath, kFileMode, kStorePath);
        return true;
    }
    // The mode grants what access refuses, so an ACL or a policy is looked for instead.
    fail_beyond_mode(j, f.store.has_acl, err, kStorePath, "read and write", c);
    return true;
}

// Speaks only when the read failed; a successful one is reported by store_records. A consequence
// of an earlier failure is set aside first, so what remains is a fault of the read itself.
bool store_read(const Judging& j, Check* c) {
    const StoreFacts& s = j.f.store;
    if (!store_is_file(j.f) || s.read_error == 0) {
        return false;
    }
    if (const Check* earlier = explained_by(j.before, kDenied)) {
        not_checked(c, "%s fails first", earlier->name);
        return true;
    }
    if (const Check* earlier = explained_by(j.before, kNoDescriptor)) {
        // A lack of descriptors explains only these two errors. With any other, the read failed
        // for its own reason and the code goes on to report it.
        if (s.read_error == EMFILE || s.read_error == ENFILE) {
            not_checked(c, "%s fails first", earlier->name);
            return true;
        }
    }
    // The read was made by the running process, so its failure proves nothing about the account
    // judged for. It is left open and not counted as a failure.
    if (!j.who.self) {
        not_checked(c, "the caller can't read it (%s), and what it holds is unknown",
                    strerror(s.read_error));
        return true;
    }
    fail(c, s.read_error == EIO ? "io-error" : "unreadable", s.read_error, "it can't be read: %s",
         strerror(s.read_error));
    // EIO comes from the storage and not from a permission, so the advice turns to the disk and to
    // saving the data; the other errors point to a denial.
    if (s.read_error == EIO) {
        advise(c,
               "the storage fails the read: check the kernel log and the partition (fsck); copy "
               "what can be read aside before anything removes the file: it may hold a fixed "
               "address");
    } else {
        advise(c,
               "look for its denial in the audit or kernel log; don't remove the file: it may "
               "hold a fixed address");
    }
    return true;
}

// Lists which items the file holds, beside the number of records. The two can differ, since
// several records may carry the same item: two records of item 1 and one of item 3 give 3 records
// and items 1, 3.
bool store_records(const Judging& j, Check* c) {
    if (!walked(j.f)) {
        return false;
    }
    const StoreWalk& w = j.f.store.walk;
    ItemList stored;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        if (w.has_item[i]) {
            stored.add(i);
        }
    }
    // With no item stored the phrase stands alone and the list is empty; one item takes the
    // singular.
    found(c, Result::kOk, "%d record%s the reader returns; stored: %s%s", w.kept,
          w.kept == 1 ? "" : "s",
          stored.count == 0   ? "none of items 1 to 3"
          : stored.count == 1 ? "item "
                              : "items ",
          stored.text);
    return true;
}

// Looks for more than one record of item 1. The order matters, because the first is the one in
// use: a random address before a fixed one hides the fixed one and warns, while a fixed one in
// front stays in force and gives a note.
bool store_second_address(const Judging& j, Check* c) {
    const StoreWalk& w = j.f.store.walk;
    // w is bound before the test but read only after walked has passed, thanks to the order of the
    // two halves; the checks that follow do the same.
    if (!walked(j.f) || w.address_records < 2) {
        return false;
    }
    if (w.later_address_locked && !w.address_locked) {
        warn(c, "fixed-behind-random",
             "a fixed address stands behind the random one the library reads and replaces: the "
             "file was written by another hand");
        advise(c,
               "if the device must have the fixed one, copy the file aside, remove it and fix "
               "that address with 'pelkctl set-addr'");
    } else {
        found(c, Result::kNote, "%d records of item 1: the library reads and writes the first",
              w.address_records);
    }
    return true;
}

// A record whose stated length exceeds the room for a value is skipped by the reader. This is a
// warning and not a failure, because the other records still count and a write can go ahead.
bool store_damaged(const Judging& j, Check* c) {
    const StoreWalk& w = j.f.store.walk;
    if (!walked(j.f) || w.overlong == 0) {
        return false;
    }
    warn(c, "overlong-record",
         "%d damaged record%s skipped: a length above the %d bytes of value room", w.overlong,
         w.overlong == 1 ? "" : "s", NV_VALUE_MAX);
    advise(c,
           "the library never writes one: the file was damaged or written by another hand; the "
           "next write leaves them out");
    return true;
}

bool store_item_zero(const Judging& j, Check* c) {
    const StoreWalk& w = j.f.store.walk;
    if (!walked(j.f) || w.item_zero == 0) {
        return false;
    }
    found(c, Result::kNote,
          "%d record%s of item 0 skipped: there is no item 0, and the next write leaves them out",
          w.item_zero, w.item_zero == 1 ? "" : "s");
    return true;
}

// write_reach shows where such bytes come from: over a file of 40 bytes, a table of 20 is followed
// by three zeros at 20 to 22. Stopped before the file is cut, the write leaves 20 bytes from the
// zeros on. The zeros keep the reader from taking the old bytes for records, so this is a note.
bool store_end_of_data(const Judging& j, Check* c) {
    const StoreWalk& w = j.f.store.walk;
    if (!walked(j.f) || w.past_end == 0) {
        return false;
    }
    found(c, Result::kNote,
          "%zu byte%s from three zero bytes behind the last record on, which end the data: left by "
          "a write a power cut or a kill stopped, and cut off by the next write",
          w.past_end, w.past_end == 1 ? "" : "s");
    return true;
}

// Warns of bytes the reader never gets to, as opposed to those it skips or takes for the end of
// the data. store_rewrite turns the same state into a failure where a write would lose them; this
// check tells how much is there and where the reader stopped.
bool store_past_bound(const Judging& j, Check* c) {
    const StoreWalk& w = j.f.store.walk;
    if (!walked(j.f) || !left_behind(w)) {
        return false;
    }
    warn(c, w.stopped_at_fifth ? "fifth-record" : "past-header-bound",
         "%zu bytes past the reader's bound, never read: it stops %s", w.unread,
         w.stopped_at_fifth ? "at a fifth record" : "after its headers");
    advise(c,
           "no write through the library takes this file (store.rewrite): copy it aside and read "
           "what lies past the bound from its bytes before removing it");
    return true;
}

// The header promises more bytes than the file has left. The reader takes the shorter value, so
// the record still counts and the next write gives it a matching length.
bool store_value_cut(const Judging& j, Check* c) {
    if (!walked(j.f) || !j.f.store.walk.value_cut) {
        return false;
    }
    warn(c, "value-cut", "the last record's value is cut short by the end of the file");
    advise(c, "the reader takes what is there; the next write rewrites the record whole");
    return true;
}

// Counts leftover bytes directly behind the last record, with no three zero bytes before them;
// store_end_of_data has the case with the zeros. They are no obstacle to a write, hence a note.
bool store_stale_tail(const Judging& j, Check* c) {
    const StoreWalk& w = j.f.store.walk;
    if (!walked(j.f) || w.tail == 0) {
        return false;
    }
    found(c, Result::kNote,
          "a stale tail of %zu byte%s after the last record, which the next write cuts off", w.tail,
          w.tail == 1 ? "" : "s");
    return true;
}

// Decides whether a write of the item asked about, or of each item if none was named, would be
// taken. One refused item is enough to fail, so a report for any item can fail where one for a
// single item passes.
bool store_rewrite(const Judging& j, Check* c) {
    if (!walked(j.f)) {
        return false;
    }
    const StoreWalk& w = j.f.store.walk;
    ItemList refused;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        // The item number 0 stands for all items. Asked about item 2, the loop tests that one only
        // and the others cannot cause a failure.
        if ((j.item == 0 || j.item == i) && !item_command_rewrites(w, i)) {
            refused.add(i);
        }
    }
    if (refused.count == 0) {
        found(c, Result::kOk, "the item command can rewrite it");
        return true;
    }
    // Where the reader stopped early, that is the reason to name: the records it counted are not
    // the whole file. The number of records is blamed only when both stops are ruled out.
    if (w.stopped_at_bound) {
        fail(c, "data-past-bound", 0,
             "the item command can't rewrite it: the reader stops at its bound of %d headers with "
             "%zu bytes left behind, which a write would drop",
             pelk::kMaxHeaders, w.unread);
    } else if (w.stopped_at_fifth) {
        fail(c, "fifth-record", 0,
             "the item command can't rewrite it: the reader stops at a fifth record with %zu "
             "bytes left behind, which a write would drop",
             w.unread);
    } else {
        fail(c, "too-many-records", 0,
             "the item command can't rewrite it for item %s: it holds %d records and writes at "
             "most %d",
             refused.text, w.kept, NV_MAX_STORED);
        // This case returns with its own advice, because the reader saw the whole file and show
        // can list what is to be kept. The two cases above share the advice at the end.
        advise(c,
               "the file holds records the library never writes: keep what 'pelkctl show' lists, "
               "remove the file and write the items again");
        return true;
    }
    // pelk_read stops where the item command does, so show can't list what lies behind.
    advise(c,
           "the file was damaged or written by another hand: copy it aside and read what lies past "
           "the bound from its bytes (a fixed address among them) before removing it");
    return true;
}

// Returns whether the answer is known, not whether an address exists. kind is set in either case,
// so a caller that ignores the result sees none; address_kind tests it to keep an unreadable store
// apart from an empty one.
bool stored_address(const Facts& f, AddressKind* kind) {
    *kind = AddressKind::kNone;
    // A missing file is a certain answer: nothing is stored. It has to be tested before walked,
    // which is false for it as well.
    if (store_missing(f)) {
        return true;
    }
    if (!walked(f)) {
        return false;
    }
    // The lock of the record the library reads decides the kind. A fixed address behind a random
    // one therefore still counts as random here, and store_second_address warns of it.
    if (f.store.walk.has_item[NV_ITEM_BD_ADDR]) {
        *kind = f.store.walk.address_locked ? AddressKind::kFixed : AddressKind::kRandom;
    }
    return true;
}

}  // namespace pelkctl
