// libpelk.so loaded by its soname, as a plugin host loads it, and used only through the names
// its dynamic symbol table exports. This binary is not linked against the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "pelk.h"
#include "sandbox.h"

namespace {

struct Api {
    int32_t (*cmd)(int32_t, int32_t, nv_item_value*, int32_t);
    int32_t (*is_random_addr)();
    int32_t (*read)(nv_persist_params*);
    int32_t (*write)(nv_persist_params*, unsigned char);
    int32_t (*init)();
    int32_t (*deinit)();
    nv_item_def* items;
};

// Returns void because ASSERT_NE needs it. A missing symbol leaves the pointer null and ends only
// this helper, but googletest then skips the test body, so a null pointer is never called.
template <typename T>
void resolve(void* lib, const char* name, T* out) {
    void* symbol = dlsym(lib, name);
    ASSERT_NE(symbol, nullptr) << name << ": " << dlerror();
    *out = reinterpret_cast<T>(symbol);
}

class DlopenTest : public testing::Test {
  protected:
    void SetUp() override {
        sandbox::reset();
        // RTLD_NOW makes an unresolved function fail here rather than at its first call;
        // RTLD_LOCAL keeps the names out of the global scope, so they are reached through this
        // handle.
        lib_ = dlopen("libpelk.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        resolve(lib_, "pelk_cmd", &api_.cmd);
        resolve(lib_, "pelk_is_random_addr", &api_.is_random_addr);
        // These functions have C++ linkage, so the name encodes the parameter types: a changed
        // parameter list makes the lookup fail.
        resolve(lib_, "_Z9pelk_readP17nv_persist_params", &api_.read);
        resolve(lib_, "_Z10pelk_writeP17nv_persist_paramsh", &api_.write);
        resolve(lib_, "_Z9pelk_initv", &api_.init);
        resolve(lib_, "_Z11pelk_deinitv", &api_.deinit);
        resolve(lib_, "nvItems", &api_.items);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, so the handle may be null.
        if (lib_ != nullptr) {
            EXPECT_EQ(dlclose(lib_), 0);
        }
    }

    void* lib_ = nullptr;
    Api api_ = {};
};

TEST_F(DlopenTest, ResolvedCallsWorkTogether) {
    EXPECT_EQ(api_.init(), 0);
    nv_item_value value = {};
    memcpy(value.bd_addr, "\x00\x11\x22\x33\x44\x55", 6);
    EXPECT_EQ(api_.cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 1), NV_OK);
    EXPECT_EQ(api_.is_random_addr(), 1);

    nv_persist_params table[NV_TABLE_CAPACITY] = {};
    ASSERT_EQ(api_.read(table), 1);
    EXPECT_EQ(table[0].item_id, 1u);
    EXPECT_EQ(table[0].locked, 0u);
    table[0].locked = 1;
    // The result is the size of the last record: 3 header bytes and 6 value bytes make 9.
    EXPECT_EQ(api_.write(table, 1), 9);
    EXPECT_EQ(api_.is_random_addr(), 0);
    EXPECT_EQ(api_.cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 1), NV_LOCKED);
    EXPECT_EQ(api_.deinit(), 0);
}

TEST_F(DlopenTest, ItemTableChangedThroughItsSymbol) {
    EXPECT_EQ(api_.items[1].item_id, 2);
    EXPECT_EQ(api_.items[1].length, 1);
    // The first write copies this lock into the stored record and succeeds; the second finds the
    // record locked.
    api_.items[1].locked = 1;
    nv_item_value value = {};
    value.num = 5;
    EXPECT_EQ(api_.cmd(NV_CMD_WRITE, 2, &value, 0), NV_OK);
    EXPECT_EQ(api_.cmd(NV_CMD_WRITE, 2, &value, 0), NV_LOCKED);
    // Put back because the table belongs to the library, which may stay loaded after dlclose and
    // carry the change into another test.
    api_.items[1].locked = 0;
}

// Loading runs no code of the library's: with no store file, nothing at all appears.
TEST_F(DlopenTest, LoadingTouchesNothing) {
    struct stat st;
    EXPECT_NE(lstat(sandbox::kStorePath, &st), 0);
}

}  // namespace
