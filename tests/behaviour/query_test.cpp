// pelk_is_random_addr and the lifecycle calls.
#include "case_name.h"
#include "sandbox.h"
#include "sandbox_fixture.h"

namespace {

// Puts a hand-written store file in place and checks what pelk_is_random_addr makes of it. A
// record is an id, a lock byte, a length and that many value bytes. The first record of item 1
// within the table decides: lock 0 gives 1, another lock such as 1 or 2 gives 0.
struct QueryCase {
    const char* name;
    Bytes file;
    int32_t random;
};

PELK_PRINT_CASE_NAME(QueryCase)

const QueryCase kQueries[] = {
    {"EmptyFile", {}, 0},
    {"RandomAddress", {0x01, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 1},
    {"FixedAddress", {0x01, 0x01, 0x06, 1, 2, 3, 4, 5, 6}, 0},
    {"OnlyItems2And3", {0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x07}, 0},
    {"FirstRandomThenFixed", {0x01, 0x00, 0x01, 0x0A, 0x01, 0x01, 0x01, 0x0B}, 1},
    {"FirstFixedThenRandom", {0x01, 0x02, 0x01, 0x0A, 0x01, 0x00, 0x01, 0x0B}, 0},
    {"AddressAfterOtherItems", {0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 1},
    // Past the table's four records nothing is read.
    {"AddressAsFifthRecord",
     {2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6},
     0},
};

class QueryTest : public SandboxTest, public testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, TellsTheStoredAddressKind) {
    put_store(GetParam().file);
    EXPECT_EQ(pelk_is_random_addr(), GetParam().random);
}

INSTANTIATE_TEST_SUITE_P(Files, QueryTest, testing::ValuesIn(kQueries), CaseName());

class AddressKindTest : public SandboxTest {};

// An unreadable store gives 0 here, not pelk_read's -1, so 0 alone doesn't prove that a fixed
// address is stored.
TEST_F(AddressKindTest, NoStoreFileIsNotRandom) {
    EXPECT_EQ(pelk_is_random_addr(), 0);
    sandbox::remove_dir();
    EXPECT_EQ(pelk_is_random_addr(), 0);
}

TEST_F(AddressKindTest, FollowsTheItemCommand) {
    nv_item_value value = {};
    // The random address must go first: a fixed one is stored locked, and later address writes are
    // refused.
    ASSERT_EQ(pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 1), NV_OK);
    EXPECT_EQ(pelk_is_random_addr(), 1);
    ASSERT_EQ(pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, 0), NV_OK);
    EXPECT_EQ(pelk_is_random_addr(), 0);
}

TEST_F(AddressKindTest, LifecycleCallsDoNothing) {
    EXPECT_EQ(pelk_init(), 0);
    EXPECT_EQ(pelk_deinit(), 0);
    EXPECT_FALSE(store_exists());

    const Bytes file = {0x01, 0x00, 0x06, 1, 2, 3, 4, 5, 6};
    // Root as owner exposes even a rewrite of the same bytes, since pelk_write gives the file to
    // bluetooth; a file made anew would have mode 0600.
    put_root_file(sandbox::kStorePath, file, 0640);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pelk_init(), 0);
        EXPECT_EQ(pelk_deinit(), 0);
    }
    // A deinit without a matching init must succeed too.
    EXPECT_EQ(pelk_deinit(), 0);
    EXPECT_EQ(store_bytes(), file);
    EXPECT_EQ(store_stat().st_uid, 0u);
    EXPECT_EQ(store_stat().st_mode & 07777, 0640u);
}

}  // namespace
