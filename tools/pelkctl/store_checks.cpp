/*
 * Examines the store file and adds what it finds to a Diagnosis. check_store_file goes from the
 * path to the contents: directory, kind of file and number of names, then owner, mode, access and
 * label, and last the records. The first three return when they fail, since the later steps need a
 * regular file with one name; a refused access doesn't stop the rest. check_records turns the
 * walked records into checks and ends with whether the item command can rewrite the file.
 * largest_table and address_kind need records filled in beforehand.
 */
#include "store_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelk.h"
#include "store_path.h"

namespace pelkctl {
namespace {

// Every byte the reader can reach: its headers and the largest value each can announce.
constexpr size_t kReadBound = kReaderHeaders * (3 + 255);

// Call it only once S_ISREG has failed: a regular file's mode would fall through to the last line.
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

// Item numbers joined by ", ".
struct ItemList {
    char text[32] = "";
    size_t used = 0;
    int count = 0;

    void add(int item) {
        // Items 1 and 3 give "1, 3", with used going from 0 to 1 to 4. used grows by the length
        // snprintf wanted to write, so the list must fit in text: three one-digit items take 7
        // characters of 32.
        int n = snprintf(text + used, sizeof(text) - used, "%s%d", used == 0 ? "" : ", ", item);
        used += n > 0 ? static_cast<size_t>(n) : 0;
        ++count;
    }
};

// Only the rewrite check depends on item, where 0 tests each of 1 to 3; the checks before it
// describe the file as a whole.
void check_records(Diagnosis* d, const StoreRecords& r, int32_t item) {
    ItemList stored;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        if (r.has_item[i]) {
            stored.add(i);
        }
    }
    add(d, "store", "records", Result::kOk, "%d record%s the reader returns; stored: %s%s", r.kept,
        r.kept == 1 ? "" : "s",
        stored.count == 0   ? "none of items 1 to 3"
        : stored.count == 1 ? "item "
                            : "items ",
        stored.text);
    if (r.overlong > 0) {
        Check* c = add(d, "store", "damaged", Result::kWarn,
                       "%d damaged record%s skipped: a length above the %d bytes of value room",
                       r.overlong, r.overlong == 1 ? "" : "s", NV_VALUE_MAX);
        advise(c,
               "the library never writes one: the file was damaged or written by another "
               "hand; the next write leaves them out");
    }
    if (r.item_zero > 0) {
        add(d, "store", "item-zero", Result::kNote,
            "%d record%s of item 0 skipped: zeros a power cut left where the file grew, which "
            "the next write cuts off",
            r.item_zero, r.item_zero == 1 ? "" : "s");
    }
    // The stop itself is a warning; the failure it leads to is reported by the rewrite check
    // below.
    if (r.stopped_at_fifth || r.stopped_at_bound) {
        add(d, "store", "past-bound", Result::kWarn,
            "%zu bytes past the reader's bound, never read: it stops %s", r.unread,
            r.stopped_at_fifth ? "at a fifth record" : "after its headers");
    }
    if (r.value_cut) {
        add(d, "store", "value-cut", Result::kWarn,
            "the last record's value is cut short by the end of the file");
    }
    if (r.tail > 0) {
        add(d, "store", "stale-tail", Result::kNote,
            "a stale tail of %zu byte%s after the last record, which the next write cuts off",
            r.tail, r.tail == 1 ? "" : "s");
    }

    ItemList refused;
    for (int i = 1; i <= NV_MAX_STORED; ++i) {
        if ((item == 0 || item == i) && !item_command_rewrites(r, i)) {
            refused.add(i);
        }
    }
    if (refused.count == 0) {
        add(d, "store", "rewrite", Result::kOk, "the item command can rewrite it");
        return;
    }
    // With error 0 the text is the only reason the check can give, so both branches below have to
    // fill it.
    Check* c = fail(d, "store", "rewrite", 0, "");
    if (r.stopped_at_bound || r.stopped_at_fifth) {
        // The static_assert on kReadBound holds kReaderHeaders to 15 at most, so the longest
        // wording, "its bound of 15 headers", takes 23 characters.
        char where[40];
        if (r.stopped_at_bound) {
            snprintf(where, sizeof(where), "its bound of %d headers", kReaderHeaders);
        } else {
            snprintf(where, sizeof(where), "a fifth record");
        }
        snprintf(c->text, sizeof(c->text),
                 "the item command can't rewrite it: the reader stops at %s with %zu bytes left "
                 "behind, which a write would drop",
                 where, r.unread);
    } else {
        // Here the number of records is the obstacle, and it can differ by item: a stored one is
        // replaced, a missing one adds a record. That is why this text lists the refused items and
        // the one above doesn't.
        snprintf(c->text, sizeof(c->text),
                 "the item command can't rewrite it for item %s: it holds %d records and writes "
                 "at most %d",
                 refused.text, r.kept, NV_MAX_STORED);
    }
    if (r.stopped_at_bound || r.stopped_at_fifth) {
        // pelk_read stops where the item command does, so show can't list what lies behind.
        advise(c,
               "the file was damaged or written by another hand: copy it aside and read what "
               "lies past the bound from its bytes (a fixed address among them) before "
               "removing it");
        return;
    }
    advise(c,
           "the file holds records the library never writes: keep what 'pelkctl show' lists, "
           "remove the file and write the items again");
}

}  // namespace

// Adds a row for each missing item, in number order, until the table holds NV_MAX_STORED records.
// From a kept 9-byte record of item 1, with value lengths of 1 and 4 for the other two, it makes 9
// + 4 + 7 = 20. A table already at the limit gives kept_bytes unchanged, and a negative length in
// nvItems counts as 0.
size_t largest_table(const StoreRecords& records) {
    size_t total = records.kept_bytes;
    int count = records.kept;
    for (int item = 1; item <= NV_MAX_STORED && count < NV_MAX_STORED; ++item) {
        if (!records.has_item[item]) {
            int length = nvItems[item - 1].length;
            total += 3 + static_cast<size_t>(length > 0 ? length : 0);
            ++count;
        }
    }
    return total;
}

// address_locked says nothing when no record of the address is kept, so the record's presence is
// tested first.
const char* address_kind(const StoreRecords& records) {
    if (!records.has_item[NV_ITEM_BD_ADDR]) {
        return "none stored";
    }
    return records.address_locked ? "fixed: locked for good" : "random: replaceable";
}

// The caller may use *records only when *have_records comes back true: after a completed walk, or
// when there is no file yet. Every other return leaves it false.
void check_store_file(Diagnosis* d, const Facts& facts, int32_t item, StoreRecords* records,
                      bool* have_records) {
    *have_records = false;
    if (!facts.dir_usable) {
        add(d, "store", "file", Result::kNote, "not looked for: no directory");
        return;
    }
    struct stat st;
    // lstat rather than stat, so that a link at the path is seen as a link; stat would describe
    // the file it leads to, which could pass the tests below.
    if (lstat(kStorePath, &st) != 0) {
        if (errno == ENOENT) {
            // A missing file is no failure: cleared records stand for an empty table, from which
            // largest_table can still work out a size.
            add(d, "store", "file", Result::kOk, "none yet: the first write creates it");
            *have_records = true;
            *records = StoreRecords();
        } else {
            Check* c = fail(d, "store", "file", errno, "");
            // c->error keeps the errno passed to fail, while errno itself may have changed since.
            snprintf(c->text, sizeof(c->text), "%s can't be looked up: %s", kStorePath,
                     strerror(c->error));
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        // A link gets ELOOP, as an open with O_NOFOLLOW gives, and a directory EISDIR, as an open
        // for writing gives. Other kinds get 0 and are explained by the text alone.
        int err = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : 0;
        Check* c = fail(d, "store", "file", err, "");
        snprintf(c->text, sizeof(c->text),
                 "%s is at the path, not a regular file: the library "
                 "refuses it",
                 file_kind(st.st_mode));
        advise(c, "%s is at the store's path: remove it; the next write creates the file",
               file_kind(st.st_mode));
        return;
    }
    if (st.st_nlink != 1) {
        Check* c = fail(d, "store", "file", 0, "");
        snprintf(c->text, sizeof(c->text),
                 "a regular file with %lu names: the library refuses a second name",
                 static_cast<unsigned long>(st.st_nlink));
        advise(c,
               "the store file has a second name: remove the other one, or this one (the "
               "next write creates the file)");
        return;
    }
    add(d, "store", "file", Result::kOk, "a regular file with one name, %lld bytes",
        static_cast<long long>(st.st_size));

    // Unless both accounts were found there is nothing to compare with, so the ids are shown and
    // the check passes.
    if (facts.user_found && facts.group_found &&
        (st.st_uid != facts.user_id || st.st_gid != facts.group_id)) {
        add(d, "store", "owner", Result::kWarn,
            "owned by %u:%u, not %s:%s: every write gives it to %s again", st.st_uid, st.st_gid,
            kOwnerName, kOwnerName, kOwnerName);
    } else {
        add(d, "store", "owner", Result::kOk, "owned by %u:%u", st.st_uid, st.st_gid);
    }
    // The mask keeps the set-id and sticky bits, so 04600 gets a note although its permission bits
    // are those of 0600.
    mode_t mode = st.st_mode & 07777;
    add(d, "store", "mode", mode == 0600 ? Result::kOk : Result::kNote,
        mode == 0600 ? "mode %04o"
                     : "mode %04o: the library creates it 0600 and keeps an "
                       "existing file's mode",
        mode);
    // A refusal doesn't return: the label and the read are still checked and may show a further
    // cause.
    int err = access_error(kStorePath, R_OK | W_OK);
    if (err != 0) {
        Check* c = fail(d, "store", "access", err, "");
        snprintf(c->text, sizeof(c->text), "the caller may not read and write it: %s",
                 strerror(err));
        advise(c, "the file belongs to %s:%s, mode 0600: run the caller as %s", kOwnerName,
               kOwnerName, kOwnerName);
    }
    check_label(d, facts, "store", kStorePath, false);

    // The path may have changed since lstat: O_NOFOLLOW refuses a link found there now, and
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    int fd = open(kStorePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // 15 headers reach 3870 bytes; 16 would reach 4128 and fail the build.
    static_assert(kReadBound <= 4096, "the read covers what the reader reaches");
    uint8_t bytes[4096];
    ssize_t got = fd < 0 ? -1 : read(fd, bytes, sizeof(bytes));
    // Taken before close can overwrite it. It is the open's or the read's error, and has a meaning
    // only when got is negative.
    err = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (got < 0) {
        Check* c = fail(d, "store", "read", err, "");
        snprintf(c->text, sizeof(c->text), "it can't be read: %s", strerror(err));
        return;
    }
    // Both sizes are needed: got is what was read, 4096 bytes at most, while st_size is the whole
    // file's.
    walk_records(bytes, static_cast<size_t>(got), static_cast<size_t>(st.st_size), records);
    *have_records = true;
    check_records(d, *records, item);
}

}  // namespace pelkctl
