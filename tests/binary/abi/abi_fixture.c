/*
 * Not libpelk: a library with libpelk's exported names, its item table's shape and its kinds of
 * import, and none of its behaviour. It is built once as it is and once per fault (a FAULT_ macro
 * or a compile or link option), so that check_abi.sh and check_abi_types.sh are seen to pass a
 * sound library and refuse each fault they exist to catch.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef FAULT_THREAD
#include <pthread.h>
#endif

#ifndef FAULT_ITEM_ROWS
#define FAULT_ITEM_ROWS 3
#endif

#ifndef FAULT_RANDOM_TYPE
#define FAULT_RANDOM_TYPE int32_t
#endif
#ifndef FAULT_RESULT_TYPE
#define FAULT_RESULT_TYPE int32_t
#endif

typedef struct {
    int32_t item_id;
#ifdef FAULT_ROW_LAYOUT
    int32_t locked;
    int32_t length;
#else
    int32_t length;
    int32_t locked;
#endif
} row;

#ifdef FAULT_CONST_ITEMS
const
#endif
    row nvItems[FAULT_ITEM_ROWS] = {{1, 6, 1}, {2, 1, 0}, {3, 1, 0}};

#ifdef FAULT_MALLOC
static void* volatile held;
#endif

#ifdef FAULT_THREAD
static void* idle(void* arg) {
    return arg;
}
#endif

#ifdef FAULT_CONSTRUCTOR
/* A volatile store, which clang can't run at compile time in place of the constructor. */
static volatile int32_t loaded;
__attribute__((constructor)) static void set_up(void) {
    loaded = 1;
}
#endif

#ifdef FAULT_DESTRUCTOR
__attribute__((destructor)) static void tear_down(void) {
    nvItems[0].locked = 1;
}
#endif

#ifdef FAULT_EXTRA_EXPORT
int32_t pelk_extra(void) {
    return 0;
}
#endif

/* A fixed buffer whose size the fortified vsnprintf checks (glibc; clang on bionic proves it and
 * calls the plain one); the array also draws the protector. */
static int32_t format_length(const char* fmt, ...) {
    char buf[64];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return n < 0 ? -1 : (int32_t)(unsigned char)buf[0];
}

/* A copy of the caller's bytes into a fixed buffer, its length known at run time only: clang
 * checks it with the fortified memcpy on bionic, as it does libpelk's record copies. */
static int32_t first_byte(const void* value, size_t length) {
    unsigned char buf[8];
    if (value == NULL || length == 0 || length > sizeof(buf)) {
        return 0;
    }
    memcpy(buf, value, length);
    return buf[0];
}

int32_t pelk_cmd(int32_t op, int32_t item, void* value, FAULT_RANDOM_TYPE is_random) {
#ifdef FAULT_MALLOC
    held = malloc((size_t)item);
#endif
#ifdef FAULT_PRINT
    fprintf(stderr, "%d\n", op);
#endif
#ifdef FAULT_UNLISTED
    if (getenv("PELK") != NULL) {
        return 1;
    }
#endif
#ifdef FAULT_THREAD
    pthread_t thread;
    if (pthread_create(&thread, NULL, idle, NULL) == 0) {
        pthread_join(thread, NULL);
    }
#endif
    return format_length("%d/%d", op, item) + first_byte(value, (size_t)item) + (is_random != 0);
}

FAULT_RESULT_TYPE pelk_is_random_addr(void) {
    return nvItems[0].locked == 0;
}

int32_t _Z9pelk_readP17nv_persist_params(void* table) {
    return table != NULL ? 0 : -1;
}

int32_t _Z10pelk_writeP17nv_persist_paramsh(void* table, unsigned char count) {
    return table != NULL ? count : -1;
}

int32_t _Z9pelk_initv(void) {
    return 0;
}

int32_t _Z11pelk_deinitv(void) {
    return 0;
}
