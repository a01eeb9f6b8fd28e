// pelk_cmd: the lock rule, the item table, the capacity rules and the result codes.
#include <climits>
#include <cstring>

#include "case_name.h"
#include "platform_faults.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"

namespace {

const Bytes kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kOtherAddr = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

nv_item_value addr_value(const Bytes& addr) {
    nv_item_value value;
    memset(&value, 0xCC, sizeof(value));
    memcpy(value.bd_addr, addr.data(), sizeof(value.bd_addr));
    return value;
}

nv_item_value num_value(uint64_t num) {
    nv_item_value value;
    value.num = num;
    return value;
}

Bytes value_bytes(const nv_item_value& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(value));
}

int32_t write_addr(const Bytes& addr, int32_t is_random) {
    nv_item_value value = addr_value(addr);
    return pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, is_random);
}

class CommandTest : public SandboxTest {
  private:
    ItemTableGuard items_;
};

TEST_F(CommandTest, FixedAddressIsStoredLockedAndNeverReplaced) {
    EXPECT_EQ(write_addr(kAddr, 0), NV_OK);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));

    EXPECT_EQ(write_addr(kOtherAddr, 0), NV_LOCKED);
    EXPECT_EQ(write_addr(kOtherAddr, 1), NV_LOCKED);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));

    // Only bytes 0 to 5 of the buffer belong to the address.
    nv_item_value value;
    memset(&value, 0xEE, sizeof(value));
    EXPECT_EQ(pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0), NV_OK);
    EXPECT_EQ(value_bytes(value), Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xEE, 0xEE}));
}

TEST_F(CommandTest, RandomAddressIsReplacedUntilWrittenAsFixed) {
    EXPECT_EQ(write_addr(kAddr, 1), NV_OK);
    EXPECT_EQ(store_bytes(), address_record(0, kAddr));
    EXPECT_EQ(write_addr(kOtherAddr, 5), NV_OK);
    EXPECT_EQ(store_bytes(), address_record(0, kOtherAddr));
    EXPECT_EQ(write_addr(kAddr, 0), NV_OK);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));
    EXPECT_EQ(write_addr(kOtherAddr, 1), NV_LOCKED);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));
}

// The unchanged table is written back on a locked write: its owner is set again.
TEST_F(CommandTest, LockedWriteRewritesTheUnchangedFile) {
    put_root_file(sandbox::kStorePath, address_record(1, kAddr), 0600);
    EXPECT_EQ(write_addr(kOtherAddr, 0), NV_LOCKED);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));
    EXPECT_EQ(store_stat().st_uid, sandbox::kBluetoothUid);
    EXPECT_EQ(store_stat().st_gid, sandbox::kBluetoothGid);

    sandbox::remove_user();
    EXPECT_EQ(write_addr(kOtherAddr, 0), NV_FAIL);
}

TEST_F(CommandTest, OneByteItemsStoreTheLowByteAndReadBackAllEightBytes) {
    for (int32_t item : {2, 3}) {
        SCOPED_TRACE(item);
        sandbox::reset();
        nv_item_value value = num_value(300);                       // 0x12C
        EXPECT_EQ(pelk_cmd(NV_CMD_WRITE, item, &value, 1), NV_OK);  // is_random is ignored
        EXPECT_EQ(store_bytes(), Bytes({static_cast<uint8_t>(item), 0x00, 0x01, 0x2C}));

        memset(&value, 0xFF, sizeof(value));
        EXPECT_EQ(pelk_cmd(NV_CMD_READ, item, &value, 0), NV_OK);
        EXPECT_EQ(value.num, 44u);

        EXPECT_EQ(write_command(item, 0x1FF), NV_OK);  // always rewritable
        EXPECT_EQ(store_bytes(), Bytes({static_cast<uint8_t>(item), 0x00, 0x01, 0xFF}));
    }
}

TEST_F(CommandTest, NewItemsAppendInFirstWrittenOrder) {
    EXPECT_EQ(write_command(3, 7), NV_OK);
    EXPECT_EQ(write_addr(kAddr, 1), NV_OK);
    EXPECT_EQ(write_command(2, 5), NV_OK);
    EXPECT_EQ(write_command(3, 8), NV_OK);
    EXPECT_EQ(
        store_bytes(),
        concat({{0x03, 0x00, 0x01, 0x08}, address_record(0, kAddr), {0x02, 0x00, 0x01, 0x05}}));
}

TEST_F(CommandTest, ReadOfAnItemNotStoredFailsAndLeavesTheBuffer) {
    nv_item_value value;
    memset(&value, 0xEE, sizeof(value));
    EXPECT_EQ(pelk_cmd(NV_CMD_READ, 3, &value, 0), NV_FAIL);  // no store file
    EXPECT_FALSE(store_exists());

    put_store(concat({address_record(1, kAddr), {0x02, 0x00, 0x01, 0x05}}));
    EXPECT_EQ(pelk_cmd(NV_CMD_READ, 3, &value, 0), NV_FAIL);
    EXPECT_EQ(value_bytes(value), Bytes(8, 0xEE));
}

// Result of one call for each kind of store file; none of them may write the file.
struct RefusedCase {
    const char* name;
    int32_t op;
    int32_t item;
    int32_t with_file;
    int32_t without_file;
};

PELK_PRINT_CASE_NAME(RefusedCase)

const RefusedCase kRefused[] = {
    {"ReadItem0", NV_CMD_READ, 0, NV_FAIL, NV_FAIL},
    {"ReadItemMinus1", NV_CMD_READ, -1, NV_FAIL, NV_FAIL},
    {"ReadItem4", NV_CMD_READ, 4, NV_FAIL, NV_FAIL},
    {"WriteItem0", NV_CMD_WRITE, 0, NV_FAIL, NV_FAIL},
    {"WriteItem4", NV_CMD_WRITE, 4, NV_FAIL, NV_FAIL},
    {"WriteItemIntMin", NV_CMD_WRITE, INT_MIN, NV_FAIL, NV_FAIL},
    {"Op2Item1", 2, 1, NV_UNSUPPORTED, NV_UNSUPPORTED},
    {"OpMinus1Item3", -1, 3, NV_UNSUPPORTED, NV_UNSUPPORTED},
    {"Op2Item7", 2, 7, NV_FAIL, NV_FAIL},
    {"Op2Item0", 2, 0, NV_FAIL, NV_FAIL},
};

class RefusedTest : public CommandTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, ReturnsItsCodeAndWritesNothing) {
    const RefusedCase& c = GetParam();
    nv_item_value value = addr_value(kOtherAddr);
    EXPECT_EQ(pelk_cmd(c.op, c.item, &value, 0), c.without_file);
    EXPECT_FALSE(store_exists());

    Bytes file = address_record(0, kAddr);
    put_root_file(sandbox::kStorePath, file, 0640);
    EXPECT_EQ(pelk_cmd(c.op, c.item, &value, 0), c.with_file);
    EXPECT_EQ(store_bytes(), file);
    EXPECT_EQ(store_stat().st_uid, 0u) << "the file was written";
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusedTest, testing::ValuesIn(kRefused), CaseName());

TEST_F(CommandTest, NullValueFailsWithoutTouchingTheFile) {
    EXPECT_EQ(pelk_cmd(NV_CMD_WRITE, 2, nullptr, 0), NV_FAIL);
    EXPECT_FALSE(store_exists());

    Bytes file = {0x02, 0x00, 0x01, 0x05};
    put_root_file(sandbox::kStorePath, file, 0640);
    for (int32_t op : {NV_CMD_READ, NV_CMD_WRITE, 2}) {
        EXPECT_EQ(pelk_cmd(op, 2, nullptr, 0), NV_FAIL);
    }
    EXPECT_EQ(store_bytes(), file);
    EXPECT_EQ(store_stat().st_uid, 0u);
}

// Four records is more than the command ever stores: reads go on, writes are all refused.
TEST_F(CommandTest, FileOfFourRecordsIsReadableButNotWritable) {
    Bytes file = concat({address_record(1, kAddr),
                         {0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x07, 0x09, 0x00, 0x01, 0x01}});
    put_store(file);

    nv_item_value value;
    EXPECT_EQ(pelk_cmd(NV_CMD_READ, 3, &value, 0), NV_OK);
    EXPECT_EQ(value.num, 7u);
    EXPECT_EQ(write_command(2, 1), NV_FAIL);
    EXPECT_EQ(write_addr(kOtherAddr, 0), NV_FAIL);  // locked, but the table can't be written
    EXPECT_EQ(store_bytes(), file);
}

TEST_F(CommandTest, NoRoomForAFourthStoredItem) {
    Bytes file = {0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x01, 0x07, 0x09, 0x00, 0x01, 0x01};
    put_store(file);
    EXPECT_EQ(write_addr(kAddr, 0), NV_FAIL);
    EXPECT_EQ(store_bytes(), file);
    EXPECT_EQ(write_command(2, 6), NV_OK);  // a stored item can still change
}

// A damaged record in front of a fixed address must not hide the address from a write.
TEST_F(CommandTest, DamagedRecordDoesNotUnlockTheAddressBehindIt) {
    put_store(concat({{0x02, 0x00, 0x08}, Bytes(8, 0x33), address_record(1, kAddr)}));
    EXPECT_EQ(write_addr(kOtherAddr, 0), NV_LOCKED);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));
}

// A first write of a fixed address that a file-size limit stops fails, and leaves no torn record
// behind that would read as a locked, empty address and refuse a retry.
TEST_F(CommandTest, TornFirstWriteOfAFixedAddressCanBeRetried) {
    EXPECT_EQ(run_with_file_size_limit(5, [] { return write_addr(kAddr, 0); }), NV_FAIL);
    EXPECT_EQ(store_bytes(), Bytes());
    EXPECT_EQ(write_addr(kAddr, 0), NV_OK);
    EXPECT_EQ(store_bytes(), address_record(1, kAddr));
}

// What a power cut leaves after a write that grew the file: its new size, and zeros in the grown
// part. The next write of each kind must succeed and leave a clean file.
TEST_F(CommandTest, ZerosLeftByAPowerCutTakeTheNextWrite) {
    const Bytes item2 = {0x02, 0x00, 0x01, 0xEB};
    struct {
        const char* left;
        Bytes file;
    } cases[] = {
        {"first write of item 2", Bytes(4, 0x00)},
        {"first write of a fixed address", Bytes(9, 0x00)},
        {"address appended behind item 2", concat({item2, Bytes(9, 0x00)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        put_store(c.file);
        Bytes before = c.file.size() > 9 ? item2 : Bytes();
        EXPECT_EQ(write_addr(kAddr, 0), NV_OK);
        EXPECT_EQ(store_bytes(), concat({before, address_record(1, kAddr)}));
        EXPECT_EQ(write_command(3, 7), NV_OK);
        EXPECT_EQ(store_bytes(),
                  concat({before, address_record(1, kAddr), {0x03, 0x00, 0x01, 0x07}}));
    }
}

// Damaged records in front of a fixed address, and what a power cut leaves where a write grew
// the file (zeros, up to the longest table). A write through the item command either
// reads the whole file, keeping the fixed address, or writes nothing and fails: a table cut
// short where the reader stopped, at its bound or at a fifth record, is never written back. The
// power-cut shapes take every write.
struct PrefixCase {
    const char* name;
    Bytes file;
    int32_t item2_result;  // a write of item 2 = 9
    Bytes item2_after;
    int32_t random_result;  // a write of a random address, as "pelkctl set-addr --random"
    Bytes random_after;
};

PELK_PRINT_CASE_NAME(PrefixCase)

const Bytes kFixed = address_record(1, kAddr);
const Bytes kItem2 = {0x02, 0x00, 0x01, 0x05};
const Bytes kItem2New = {0x02, 0x00, 0x01, 0x09};
const Bytes kItem3 = {0x03, 0x00, 0x01, 0x07};
const Bytes kRandom = address_record(0, kOtherAddr);
constexpr size_t kBound = pelk::kMaxHeaders;

const PrefixCase kPrefixes[] = {
    {"TwentyFourZeroBytes", concat({Bytes(24, 0x00), kFixed}), NV_OK, concat({kFixed, kItem2New}),
     NV_LOCKED, kFixed},
    {"Items2And3ThenSixLength8Records", concat({kItem2, kItem3, skipped_records(6), kFixed}), NV_OK,
     concat({kItem2New, kItem3, kFixed}), NV_LOCKED, concat({kItem2, kItem3, kFixed})},
    // The address as the last header within the bound is read; as the first past it, it is not.
    {"AddressIsTheLastHeaderWithinTheBound", concat({zero_headers(kBound - 1), kFixed}), NV_OK,
     concat({kFixed, kItem2New}), NV_LOCKED, kFixed},
    {"AddressIsTheFirstHeaderPastTheBound",
     concat({kItem2, kItem3, skipped_records(kBound - 2), kFixed}), NV_FAIL,
     concat({kItem2, kItem3, skipped_records(kBound - 2), kFixed}), NV_FAIL,
     concat({kItem2, kItem3, skipped_records(kBound - 2), kFixed})},
    {"ZeroHeadersPastTheBound", concat({zero_headers(kBound + 1), kFixed}), NV_FAIL,
     concat({zero_headers(kBound + 1), kFixed}), NV_FAIL,
     concat({zero_headers(kBound + 1), kFixed})},
    // The bound reaches as far as the longest values the skipped headers can give.
    {"AddressIsTheLastHeaderBehindTheLongestValues",
     concat({longest_skipped_records(kBound - 1), kFixed}), NV_OK, concat({kFixed, kItem2New}),
     NV_LOCKED, kFixed},
    {"AddressIsTheFirstHeaderPastTheLongestValues",
     concat({longest_skipped_records(kBound), kFixed}), NV_FAIL,
     concat({longest_skipped_records(kBound), kFixed}), NV_FAIL,
     concat({longest_skipped_records(kBound), kFixed})},
    // The mark behind the 13th header ends the data before the bound would stop it.
    {"MarkBehindTheThirteenthHeader",
     concat({kItem2, kItem3, skipped_records(kBound - 3), kFixed, zero_headers(1), kItem3}), NV_OK,
     concat({kItem2New, kItem3, kFixed}), NV_LOCKED, concat({kItem2, kItem3, kFixed})},
    {"AddressIsAFifthRecord",
     concat({kItem2, kItem3, {0x04, 0x00, 0x00, 0x05, 0x00, 0x00}, kFixed}), NV_FAIL,
     concat({kItem2, kItem3, {0x04, 0x00, 0x00, 0x05, 0x00, 0x00}, kFixed}), NV_FAIL,
     concat({kItem2, kItem3, {0x04, 0x00, 0x00, 0x05, 0x00, 0x00}, kFixed})},
    // Power-cut shapes: files of the longest table's size, ending in zeros (a file of zeros alone
    // is headers up to the bound and a byte).
    {"ZerosOfTheLongestTable", zeros_up_to({}, pelk::kLongestTable), NV_OK, kItem2New, NV_OK,
     kRandom},
    {"RecordsThenZeros", zeros_up_to(concat({kItem2, kItem3}), pelk::kLongestTable), NV_OK,
     concat({kItem2New, kItem3}), NV_OK, concat({kItem2, kItem3, kRandom})},
    {"FixedAddressThenZeros", zeros_up_to(kFixed, pelk::kLongestTable), NV_OK,
     concat({kFixed, kItem2New}), NV_LOCKED, kFixed},
    // A shrink of a longer file killed before its cut: three zeros behind a record end the data,
    // so neither the old record past the zeros nor zeros past the bound are read.
    {"TableAndZerosOverALongerFile",
     concat({zeros_up_to(kItem2, pelk::kLongestFill), kItem3, {0xFF, 0xFF}}), NV_OK, kItem2New,
     NV_OK, concat({kItem2, kRandom})},
    {"RecordsThenZerosPastTheBound", concat({kItem2, kItem3, Bytes(254, 0x00)}), NV_OK,
     concat({kItem2New, kItem3}), NV_OK, concat({kItem2, kItem3, kRandom})},
};

class DamagedPrefixTest : public CommandTest, public testing::WithParamInterface<PrefixCase> {};

TEST_P(DamagedPrefixTest, WriteKeepsTheFixedAddressOrWritesNothing) {
    const PrefixCase& c = GetParam();
    put_store(c.file);
    EXPECT_EQ(write_command(2, 9), c.item2_result);
    EXPECT_EQ(store_bytes(), c.item2_after);

    put_store(c.file);
    EXPECT_EQ(write_addr(kOtherAddr, 1), c.random_result);
    EXPECT_EQ(store_bytes(), c.random_after);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedPrefixTest, testing::ValuesIn(kPrefixes), CaseName());

TEST_F(CommandTest, DuplicateRecordsUseTheFirst) {
    put_store({0x02, 0x00, 0x01, 0x05, 0x02, 0x00, 0x01, 0x06});
    nv_item_value value;
    EXPECT_EQ(pelk_cmd(NV_CMD_READ, 2, &value, 0), NV_OK);
    EXPECT_EQ(value.num, 5u);
    EXPECT_EQ(write_command(2, 9), NV_OK);
    EXPECT_EQ(store_bytes(), Bytes({0x02, 0x00, 0x01, 0x09, 0x02, 0x00, 0x01, 0x06}));
}

// The item table as the library exports it: all nine values. A client's later changes start
// from these.
TEST_F(CommandTest, ItemTableHoldsTheThreeItems) {
    const int32_t kRows[NV_MAX_STORED][3] = {{1, 6, 1}, {2, 1, 0}, {3, 1, 0}};
    for (size_t i = 0; i < NV_MAX_STORED; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(nvItems[i].item_id, kRows[i][0]);
        EXPECT_EQ(nvItems[i].length, kRows[i][1]);
        EXPECT_EQ(nvItems[i].locked, kRows[i][2]);
    }
}

// Rows are found by position: a row's item_id column is not what a write stores.
TEST_F(CommandTest, RowItemIdIsNotConsulted) {
    nvItems[1].item_id = 9;
    EXPECT_EQ(write_command(2, 5), NV_OK);
    EXPECT_EQ(store_bytes(), Bytes({0x02, 0x00, 0x01, 0x05}));
}

// The stored length and lock come from the item table as it stands at the write.
TEST_F(CommandTest, ChangedItemTableChangesLaterWrites) {
    nvItems[1].locked = 1;
    EXPECT_EQ(write_command(2, 5), NV_OK);
    EXPECT_EQ(store_bytes(), Bytes({0x02, 0x01, 0x01, 0x05}));
    EXPECT_EQ(write_command(2, 6), NV_LOCKED);

    nvItems[0].length = 4;
    EXPECT_EQ(write_addr(kAddr, 1), NV_OK);
    EXPECT_EQ(store_bytes(),
              Bytes({0x02, 0x01, 0x01, 0x05, 0x01, 0x00, 0x04, 0x00, 0x11, 0x22, 0x33}));

    // A length past a record's value room is refused, and the file stays as it was; so is a lock
    // whose low 8 bits, all the file keeps, are 0: a fixed address would be stored as random.
    nvItems[2].length = NV_VALUE_MAX + 1;
    Bytes before = store_bytes();
    EXPECT_EQ(write_command(3, 1), NV_FAIL);
    EXPECT_EQ(store_bytes(), before);
    nvItems[0].length = 6;
    nvItems[0].locked = 256;
    EXPECT_EQ(write_addr(kOtherAddr, 0), NV_FAIL);
    EXPECT_EQ(store_bytes(), before);
    EXPECT_EQ(pelk_is_random_addr(), 1);
    // As random, the lock isn't stored at all.
    EXPECT_EQ(write_addr(kOtherAddr, 1), NV_OK);
}

TEST_F(CommandTest, FailedWriteIsReported) {
    sandbox::remove_dir();
    EXPECT_EQ(write_addr(kAddr, 0), NV_FAIL);
    sandbox::restore_dir();
    sandbox::remove_group();
    EXPECT_EQ(write_command(2, 1), NV_FAIL);
}

}  // namespace
