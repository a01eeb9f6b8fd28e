#include "commands.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "address_kind.h"
#include "doctor/facts.h"
#include "doctor/judge.h"
#include "doctor/report_text.h"
#include "pelk.h"
#include "store_path.h"
#include "store_walk.h"

namespace pelkctl {
namespace {

// The kind as a client of the library sees it: stored when item 1 can be read, random when the
// library's own query says so.
AddressKind address_kind() {
    nv_item_value value;
    if (pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) != NV_OK) {
        return AddressKind::kNone;
    }
    return pelk_is_random_addr() != 0 ? AddressKind::kRandom : AddressKind::kFixed;
}

// pelk_read answers -1 for a missing file and for one it can't open alike; what is at the path
// tells "nothing stored" from a file the library refuses or can't read.
int no_store_file() {
    struct stat st;
    if (lstat(kStorePath, &st) != 0) {
        int err = errno;
        struct stat dir;
        if (err == ENOENT && lstat(NV_STORE_DIR, &dir) != 0 && errno == ENOENT) {
            fprintf(stderr, "pelkctl: nothing stored: %s is missing\n", NV_STORE_DIR);
        } else if (err == ENOENT) {
            fprintf(stderr, "pelkctl: nothing stored: there is no store file %s\n", kStorePath);
        } else {
            fprintf(stderr, "pelkctl: %s can't be looked up: %s: run 'pelkctl doctor'\n",
                    kStorePath, strerror(err));
        }
        return kExitFailure;
    }
    const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISDIR(st.st_mode)  ? "a directory"
                       : !S_ISREG(st.st_mode) ? "a special file"
                       : st.st_nlink != 1     ? "a file with a second name"
                                              : "a file";
    fprintf(stderr,
            "pelkctl: there is %s at %s that the library refuses or can't read: run 'pelkctl "
            "doctor'\n",
            what, kStorePath);
    return kExitFailure;
}

// After a read: bytes of the file the reader read past or never reached, on standard error so
// that standard output keeps its format.
void tell_unused_bytes() {
    StoreWalk walk;
    if (walk_store_file(&walk) != 0) {
        return;
    }
    if (left_behind(walk)) {
        fprintf(stderr,
                "pelkctl: the store file holds %zu bytes past where the reader stops, which it "
                "never reads, and no write through the library takes the file: run 'pelkctl "
                "doctor'\n",
                walk.unread);
        return;
    }
    size_t unused = unused_bytes(walk);
    if (unused > 0) {
        fprintf(stderr,
                "pelkctl: the store file holds %zu byte%s the reader skips; the next write "
                "rewrites the file without %s\n",
                unused, unused == 1 ? "" : "s", unused == 1 ? "it" : "them");
    }
}

bool store_readable() {
    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    return pelk_read(table) != -1;
}

// How a record's value is shown: as its item is read through the library when it has that item's
// length, else (a record the library never writes) as the raw bytes stored.
enum class ValueForm { kAddress, kNumber, kRaw };

ValueForm value_form(const nv_persist_params& record) {
    uint32_t item = record.item_id;
    if (item < 1 || item > NV_MAX_STORED ||
        record.length != static_cast<uint8_t>(nvItems[item - 1].length)) {
        return ValueForm::kRaw;
    }
    return item == NV_ITEM_BD_ADDR ? ValueForm::kAddress : ValueForm::kNumber;
}

void print_record_text(const nv_persist_params& record) {
    printf("item %-3u %-9s length %u  ", record.item_id, record.locked != 0 ? "locked" : "unlocked",
           static_cast<unsigned>(record.length));
    char addr[kAddrTextSize];
    switch (value_form(record)) {
        case ValueForm::kAddress:
            format_address(record.value, addr);
            printf("%s\n", addr);
            return;
        case ValueForm::kNumber:
            printf("%u (0x%02X)\n", static_cast<unsigned>(record.value[0]),
                   static_cast<unsigned>(record.value[0]));
            return;
        case ValueForm::kRaw:
            break;
    }
    fputs(record.length == 0 ? "no value" : "bytes", stdout);
    for (unsigned i = 0; i < record.length; ++i) {
        printf(" %02X", static_cast<unsigned>(record.value[i]));
    }
    printf("\n");
}

void print_record_json(const nv_persist_params& record) {
    printf("{\"item\":%u,\"locked\":%s,\"length\":%u,\"bytes\":\"", record.item_id,
           record.locked != 0 ? "true" : "false", static_cast<unsigned>(record.length));
    for (unsigned i = 0; i < record.length; ++i) {
        printf("%02X", static_cast<unsigned>(record.value[i]));
    }
    printf("\",\"value\":");
    char addr[kAddrTextSize];
    switch (value_form(record)) {
        case ValueForm::kAddress:
            format_address(record.value, addr);
            printf("\"%s\"}", addr);
            return;
        case ValueForm::kNumber:
            printf("%u}", static_cast<unsigned>(record.value[0]));
            return;
        case ValueForm::kRaw:
            break;
    }
    printf("null}");
}

// What the store holds of one item, read through the library.
struct Stored {
    bool present = false;
    nv_item_value value = {};
    bool random = false;  // item 1 only
};

Stored read_stored(int32_t item) {
    Stored stored;
    stored.present = pelk_cmd(NV_CMD_READ, item, &stored.value, 0) == NV_OK;
    stored.random = stored.present && item == NV_ITEM_BD_ADDR && pelk_is_random_addr() != 0;
    return stored;
}

bool same(int32_t item, const Stored& a, const Stored& b) {
    if (!a.present || !b.present) {
        return a.present == b.present;
    }
    if (item == NV_ITEM_BD_ADDR) {
        return memcmp(a.value.bd_addr, b.value.bd_addr, kAddrSize) == 0 && a.random == b.random;
    }
    return a.value.num == b.value.num;
}

// Any result but NV_OK and NV_LOCKED from a write; NV_UNSUPPORTED can't come from a write. The
// library reports no reason, so the reason is the first of the tool's own checks that fails
// now, after the write. A write can fail after its bytes reached the file (its sync failing):
// what the store holds now is read back and said, and when this write put there what it tried,
// the status says so, for a factory line must not give that address to another device.
int write_failed(const char* what, int32_t item, int32_t result, const Stored& before,
                 const Stored& tried) {
    if (result == NV_FAIL) {
        Report report;
        diagnose(item, As{}, &report);
        print_write_failure(what, report);
    } else {
        fprintf(stderr, "pelkctl: writing %s: unexpected result %d from libpelk\n", what,
                static_cast<int>(result));
    }
    Stored now = read_stored(item);
    if (!now.present) {
        struct stat st;
        if (store_readable()) {
            fprintf(stderr, "pelkctl: the store holds no %s now\n",
                    item == NV_ITEM_BD_ADDR ? "device address" : what);
        } else if (lstat(kStorePath, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            fprintf(stderr, "pelkctl: the store holds nothing now: there is no store file\n");
        } else {
            fprintf(stderr,
                    "pelkctl: the store file can't be read back: what it holds is unknown\n");
        }
        return kExitFailure;
    }
    bool tried_now = same(item, now, tried);
    bool as_before = tried_now && same(item, now, before);
    if (item == NV_ITEM_BD_ADDR) {
        char addr[kAddrTextSize];
        format_address(now.value.bd_addr, addr);
        const char* kind = now.random ? "random" : "fixed";
        if (!tried_now) {
            fprintf(stderr, "pelkctl: the store holds %s now, %s\n", addr, kind);
        } else if (as_before) {
            fprintf(stderr, "pelkctl: %s is in the store, %s, as it was before this write\n", addr,
                    kind);
        } else {
            fprintf(stderr,
                    "pelkctl: %s is in the store now, %s; it may or may not survive a power "
                    "cut%s\n",
                    addr, kind, now.random ? "" : ": do not give it to another device");
        }
    } else {
        unsigned value = static_cast<unsigned>(now.value.num & 0xFFu);
        if (!tried_now) {
            fprintf(stderr, "pelkctl: %s is %u (0x%02X) in the store now\n", what, value, value);
        } else if (as_before) {
            fprintf(stderr,
                    "pelkctl: %s is %u (0x%02X) in the store, as it was before this write\n", what,
                    value, value);
        } else {
            fprintf(stderr,
                    "pelkctl: %s is %u (0x%02X) in the store now; it may or may not survive a "
                    "power cut\n",
                    what, value, value);
        }
    }
    return tried_now && !as_before ? kExitStoredUnsure : kExitFailure;
}

// With the persist partition not mounted, its mount point is a directory of the file system below,
// and a write there succeeds: the store is then hidden when the partition mounts, a fixed address
// with it, though a factory line took it as written. The fact is doctor's own, so that its
// verdict and the write agree; a mount table that can't be read (no /proc) tells nothing, and
// the write goes ahead, as doctor notes it.
bool refused_unmounted(const char* what) {
    Facts facts;
    gather_facts(&facts);
    if (facts.partition.mounts_error != 0 || facts.partition.mounted) {
        return false;
    }
    fprintf(stderr,
            "pelkctl: not writing %s: %s is not mounted, so the store would be written on the "
            "file system below it and hidden when the partition mounts\n"
            "pelkctl: mount the persist partition first; 'pelkctl doctor' checks the rest\n",
            what, facts.partition.persist);
    return true;
}

// The end of a write that succeeded: its message reached standard output, or the write is still
// reported as done, with a status of its own.
int written(const char* what) {
    if (fflush(stdout) == 0 && ferror(stdout) == 0) {
        return kExitOk;
    }
    fprintf(stderr, "pelkctl: %s was written, but standard output can't be written\n", what);
    return kExitWrittenNotShown;
}

// Names the address that stays, so that a repeated provisioning run can tell its own from another.
int address_locked() {
    nv_item_value stored;
    if (pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &stored, 0) == NV_OK) {
        char text[kAddrTextSize];
        format_address(stored.bd_addr, text);
        fprintf(stderr, "pelkctl: the device address is fixed (%s) and can never be changed\n",
                text);
    } else {
        fprintf(stderr, "pelkctl: the device address is fixed and can never be changed\n");
    }
    return kExitLocked;
}

}  // namespace

int show_store(bool json) {
    nv_persist_params table[NV_TABLE_CAPACITY];
    memset(table, 0, sizeof(table));
    int32_t count = pelk_read(table);
    if (count == -1) {
        return no_store_file();
    }
    tell_unused_bytes();
    AddressKind kind = address_kind();
    if (json) {
        printf("{\"records\":[");
        for (int32_t i = 0; i < count; ++i) {
            if (i > 0) {
                putchar(',');
            }
            print_record_json(table[i]);
        }
        printf("],\"address\":\"%s\"}\n", address_word(kind));
        return kExitOk;
    }
    for (int32_t i = 0; i < count; ++i) {
        print_record_text(table[i]);
    }
    printf("address: %s\n", kind == AddressKind::kNone ? "none stored" : address_word(kind));
    return kExitOk;
}

int get_item(int32_t item, bool json) {
    nv_item_value value;
    memset(&value, 0, sizeof(value));
    // pelk_cmd fails a read alike for no file and for an item not stored; the reader tells which.
    if (pelk_cmd(NV_CMD_READ, item, &value, 0) != NV_OK) {
        if (!store_readable()) {
            return no_store_file();
        }
        if (item == NV_ITEM_BD_ADDR) {
            fprintf(stderr, "pelkctl: the device address is not stored\n");
        } else {
            fprintf(stderr, "pelkctl: item %d is not stored\n", static_cast<int>(item));
        }
        return kExitFailure;
    }
    tell_unused_bytes();

    if (item != NV_ITEM_BD_ADDR) {
        unsigned num = static_cast<unsigned>(value.num);
        if (json) {
            printf("{\"item\":%d,\"value\":%u}\n", static_cast<int>(item), num);
        } else {
            printf("%u\n", num);
        }
        return kExitOk;
    }
    char text[kAddrTextSize];
    format_address(value.bd_addr, text);
    if (json) {
        AddressKind kind = pelk_is_random_addr() != 0 ? AddressKind::kRandom : AddressKind::kFixed;
        printf("{\"item\":1,\"value\":\"%s\",\"address\":\"%s\"}\n", text, address_word(kind));
    } else {
        printf("%s\n", text);
    }
    return kExitOk;
}

int set_address(const uint8_t (&addr)[kAddrSize], bool random) {
    nv_item_value value;
    memset(&value, 0, sizeof(value));
    memcpy(value.bd_addr, addr, kAddrSize);
    if (refused_unmounted("the device address")) {
        return kExitFailure;
    }
    Stored before = read_stored(NV_ITEM_BD_ADDR);
    int32_t result = pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, random ? 1 : 0);
    if (result == NV_LOCKED) {
        return address_locked();
    }
    if (result != NV_OK) {
        return write_failed("the device address", NV_ITEM_BD_ADDR, result, before,
                            {true, value, random});
    }
    char text[kAddrTextSize];
    format_address(addr, text);
    if (random) {
        printf("%s stored as a random address\n", text);
    } else {
        printf("%s stored as a fixed address, locked for good\n", text);
    }
    return written("the device address");
}

int set_byte_item(int32_t item, uint8_t byte) {
    nv_item_value value;
    value.num = byte;
    char what[16];
    (void)snprintf(what, sizeof(what), "item %d", static_cast<int>(item));  // item is 2 or 3
    if (refused_unmounted(what)) {
        return kExitFailure;
    }
    Stored before = read_stored(item);
    int32_t result = pelk_cmd(NV_CMD_WRITE, item, &value, 0);
    if (result == NV_LOCKED) {
        fprintf(stderr, "pelkctl: item %d is locked and can't be changed\n",
                static_cast<int>(item));
        return kExitLocked;
    }
    if (result != NV_OK) {
        return write_failed(what, item, result, before, {true, value, false});
    }
    printf("item %d set to %u (0x%02X)\n", static_cast<int>(item), static_cast<unsigned>(byte),
           static_cast<unsigned>(byte));
    return written(what);
}

int doctor(bool json, const As& as) {
    Report report;
    diagnose(0, as, &report);
    print_report(report, json);
    return first_failure(report) == nullptr ? kExitOk : kExitFailure;
}

}  // namespace pelkctl
