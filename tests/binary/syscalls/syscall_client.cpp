// pelk_syscall_client: makes one exported call of libpelk.so, so that a tracer sees that call's
// system calls and nothing else on the store file.
//   pelk_syscall_client read
//   pelk_syscall_client write COUNT           the first COUNT of the example records
//   pelk_syscall_client cmd-read ITEM
//   pelk_syscall_client cmd-write ITEM VALUE [LENGTH]
//                                             VALUE as nv_item_value::num (item 1: its low 6
//                                             bytes); LENGTH, when given, first set as the item's
//                                             length in nvItems, as a client may change it
//   pelk_syscall_client is-random
// Any of them after --without-fowner: made without CAP_FOWNER, as a caller that may not change
// the times of a file it doesn't own. The records written keep 0xEE past each value's length,
// which must never reach the file. Prints the call's result on standard output; exits 2 on a
// usage error.
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "example_store.h"
#include "pelk.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: pelk_syscall_client [--without-fowner] read | write COUNT | cmd-read ITEM | "
            "cmd-write ITEM VALUE "
            "[LENGTH] | is-random\n");
    return 2;
}

bool drop_fowner() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[0].effective &= ~(1u << CAP_FOWNER);
    data[0].permitted &= ~(1u << CAP_FOWNER);
    return syscall(SYS_capset, &header, data) == 0;
}

bool parse_number(const char* text, unsigned long long* out) {
    char* end = nullptr;
    *out = strtoull(text, &end, 0);
    return *text != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--without-fowner") == 0) {
        if (!drop_fowner()) {
            perror("capset");
            return 2;
        }
        --argc;
        ++argv;
    }
    if (argc < 2) {
        return usage();
    }
    const char* call = argv[1];
    unsigned long long a = 0;
    unsigned long long b = 0;
    unsigned long long length = 0;
    long result;
    if (strcmp(call, "read") == 0 && argc == 2) {
        nv_persist_params table[NV_TABLE_CAPACITY] = {};
        result = pelk_read(table);
    } else if (strcmp(call, "write") == 0 && argc == 3 && parse_number(argv[2], &a) &&
               a <= NV_MAX_STORED) {
        nv_persist_params table[NV_TABLE_CAPACITY] = {};
        memcpy(table, kExampleRecords, sizeof(kExampleRecords));
        for (nv_persist_params& record : table) {
            memset(record.value + record.length, 0xEE, sizeof(record.value) - record.length);
        }
        result = pelk_write(table, static_cast<unsigned char>(a));
    } else if (strcmp(call, "cmd-read") == 0 && argc == 3 && parse_number(argv[2], &a)) {
        nv_item_value value = {};
        result = pelk_cmd(NV_CMD_READ, static_cast<int32_t>(a), &value, 0);
    } else if (strcmp(call, "cmd-write") == 0 && (argc == 4 || argc == 5) &&
               parse_number(argv[2], &a) && parse_number(argv[3], &b) &&
               (argc == 4 || (parse_number(argv[4], &length) && a - 1 < NV_MAX_STORED))) {
        if (argc == 5) {
            nvItems[a - 1].length = static_cast<int32_t>(length);
        }
        nv_item_value value = {};
        value.num = b;
        result = pelk_cmd(NV_CMD_WRITE, static_cast<int32_t>(a), &value, 0);
    } else if (strcmp(call, "is-random") == 0 && argc == 2) {
        result = pelk_is_random_addr();
    } else {
        return usage();
    }
    printf("%ld\n", result);
    return 0;
}
