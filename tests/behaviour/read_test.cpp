// pelk_read: the byte format as the reader takes it, and the reader's bounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "case_name.h"
#include "command_model.h"
#include "sandbox.h"
#include "sandbox_fixture.h"
#include "store_format.h"

namespace {

// Value bytes the reader must leave alone: the reader doesn't clear the table.
constexpr uint8_t kUntouched = 0xEE;

// A record as the reader should leave it: with value_set false, its value bytes must stay as
// they were (kUntouched), whatever value holds.
struct Expected {
    uint32_t item_id;
    uint32_t locked;
    uint8_t length;
    Bytes value;
    bool value_set;
};

struct ReadCase {
    const char* name;
    Bytes file;
    int32_t count;
    std::vector<Expected> records;
};

PELK_PRINT_CASE_NAME(ReadCase)

Bytes repeat(uint8_t byte, size_t n) {
    return Bytes(n, byte);
}

const ReadCase kReadCases[] = {
    {"Empty", {}, 0, {}},
    {"OneByte", {0x01}, 0, {}},
    {"TwoBytes", {0x01, 0x01}, 0, {}},
    {"Example",
     kExample,
     3,
     {{1, 1, 6, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, true},
      {2, 0, 1, {0x05}, true},
      {3, 0, 1, {0x07}, true}}},
    {"ZeroLengthValue",
     {0x02, 0x00, 0x00, 0x03, 0x00, 0x01, 0x07},
     2,
     {{2, 0, 0, {}, false}, {3, 0, 1, {0x07}, true}}},
    {"ValueCutShort",
     {0x01, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x02, 0x00, 0x06, 0x11, 0x22},
     2,
     {{1, 1, 6, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, true}, {2, 0, 6, {}, false}}},
    {"HeaderCutShort", {0x02, 0x00, 0x01, 0x05, 0x03, 0x00}, 1, {{2, 0, 1, {0x05}, true}}},
    {"IdAndLockWidenedWithZeros", {0xFF, 0xFF, 0x01, 0xAB}, 1, {{255, 255, 1, {0xAB}, true}}},
    {"SevenByteValueFits",
     {0x09, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7},
     1,
     {{9, 0, 7, {1, 2, 3, 4, 5, 6, 7}, true}}},
    // A record whose length exceeds the 7-byte value room is skipped whole.
    {"LengthAboveSevenIsSkipped",
     concat(
         {{0x02, 0x00, 0x01, 0x05, 0x03, 0x00, 0x08}, repeat(0x33, 8), {0x01, 0x01, 0x01, 0x09}}),
     2,
     {{2, 0, 1, {0x05}, true}, {1, 1, 1, {0x09}, true}}},
    {"Length255IsSkipped",
     concat({{0x01, 0x00, 0xFF}, repeat(0x44, 255), {0x02, 0x00, 0x01, 0x05}}),
     1,
     {{2, 0, 1, {0x05}, true}}},
    {"OversizedValueCutShort", {0x03, 0x00, 0x09, 0x01, 0x02}, 0, {}},
    // Every header counts toward the bound, skipped ones too: an address behind damaged records
    // is still seen as the last header within it, and not as the first past it.
    {"AddressIsTheLastHeaderWithinTheBound",
     concat({skipped_records(pelk::kMaxHeaders - 1), {0x01, 0x01, 0x06, 1, 2, 3, 4, 5, 6}}),
     1,
     {{1, 1, 6, {1, 2, 3, 4, 5, 6}, true}}},
    {"AddressPastTheHeaderBound",
     concat({skipped_records(pelk::kMaxHeaders), {0x01, 0x01, 0x06, 1, 2, 3, 4, 5, 6}}),
     0,
     {}},
    // The bound reaches as far as the longest values the skipped headers can give.
    {"AddressIsTheLastHeaderBehindTheLongestValues",
     concat({longest_skipped_records(pelk::kMaxHeaders - 1), {0x01, 0x01, 0x06, 1, 2, 3, 4, 5, 6}}),
     1,
     {{1, 1, 6, {1, 2, 3, 4, 5, 6}, true}}},
    {"AddressPastTheLongestValues",
     concat({longest_skipped_records(pelk::kMaxHeaders), {0x01, 0x01, 0x06, 1, 2, 3, 4, 5, 6}}),
     0,
     {}},
    {"RecordsAmongSkippedOnesWithinTheBound",
     concat({{0x02, 0x00, 0x01, 0x05},
             skipped_records(pelk::kMaxHeaders - 2),
             {0x03, 0x00, 0x01, 0x07},
             {0x02, 0x00, 0x01, 0x09}}),
     2,
     {{2, 0, 1, {0x05}, true}, {3, 0, 1, {0x07}, true}}},
    // There is no item 0: a record of it is skipped, its value read past. Zeros are what a power
    // cut leaves where the file grew; a zero address under a real header is still an address.
    {"ZerosOfAGrownFileAreNoRecords", repeat(0x00, 9), 0, {}},
    {"ZerosBehindARecordAreNoRecords",
     concat({{0x02, 0x00, 0x01, 0xEB}, repeat(0x00, 9)}),
     1,
     {{2, 0, 1, {0xEB}, true}}},
    // Three zero bytes behind a record end the data, as the zeros of a write leave them before
    // its cut; in front of every record they are read past.
    {"ZerosBehindARecordEndTheData",
     concat({{0x02, 0x00, 0x01, 0xEB}, repeat(0x00, 3), {0x03, 0x00, 0x01, 0x07}}),
     1,
     {{2, 0, 1, {0xEB}, true}}},
    {"ZerosInFrontOfARecordAreReadPast",
     concat({repeat(0x00, 3), {0x03, 0x00, 0x01, 0x07}}),
     1,
     {{3, 0, 1, {0x07}, true}}},
    // The mark ends the data where the table is full and where the header bound is reached.
    {"MarkBehindTheFourthRecord",
     {1, 0, 1, 0x11, 2, 0, 1, 0x22, 3, 0, 1, 0x33, 4, 0, 1, 0x44, 0, 0, 0, 5, 0, 1, 0x55},
     4,
     {{1, 0, 1, {0x11}, true},
      {2, 0, 1, {0x22}, true},
      {3, 0, 1, {0x33}, true},
      {4, 0, 1, {0x44}, true}}},
    {"MarkBehindTheThirteenthHeader",
     concat({{0x02, 0x00, 0x01, 0x05},
             skipped_records(pelk::kMaxHeaders - 2),
             {0x03, 0x00, 0x01, 0x07},
             repeat(0x00, 3),
             {0x01, 0x01, 0x06, 1, 2, 3, 4, 5, 6}}),
     2,
     {{2, 0, 1, {0x05}, true}, {3, 0, 1, {0x07}, true}}},
    {"ItemZeroIsSkippedWithItsValue",
     {0x00, 0x01, 0x02, 0x01, 0x09, 0x03, 0x00, 0x01, 0x07},
     1,
     {{3, 0, 1, {0x07}, true}}},
    {"ZeroAddressUnderARealHeaderIsKept",
     concat({{0x01, 0x01, 0x06}, repeat(0x00, 6)}),
     1,
     {{1, 1, 6, {0, 0, 0, 0, 0, 0}, true}}},
    // Records past the fourth are not read.
    {"FifthRecordIgnored",
     {1, 0, 1, 0x11, 2, 0, 1, 0x22, 3, 0, 1, 0x33, 4, 0, 1, 0x44, 5, 0, 1, 0x55},
     4,
     {{1, 0, 1, {0x11}, true},
      {2, 0, 1, {0x22}, true},
      {3, 0, 1, {0x33}, true},
      {4, 0, 1, {0x44}, true}}},
};

class ReadFormatTest : public SandboxTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFormatTest, ReadsRecordsAndStoresNothingOutOfBounds) {
    const ReadCase& c = GetParam();
    put_store(c.file);

    // The table the reader gets is the first 4 of 6 records; the last 2 are guards.
    nv_persist_params records[NV_TABLE_CAPACITY + 2];
    memset(records, kUntouched, sizeof(records));
    nv_persist_params expected[NV_TABLE_CAPACITY + 2];
    memset(expected, kUntouched, sizeof(expected));
    for (size_t i = 0; i < c.records.size(); ++i) {
        const Expected& e = c.records[i];
        expected[i].item_id = e.item_id;
        expected[i].locked = e.locked;
        expected[i].length = e.length;
        if (e.value_set) {
            memcpy(expected[i].value, e.value.data(), e.value.size());
        }
    }

    EXPECT_EQ(pelk_read(records), c.count);
    for (size_t i = 0; i < NV_TABLE_CAPACITY + 2; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(records[i].item_id, expected[i].item_id);
        EXPECT_EQ(records[i].locked, expected[i].locked);
        EXPECT_EQ(records[i].length, expected[i].length);
        EXPECT_EQ(Bytes(records[i].value, records[i].value + NV_VALUE_MAX),
                  Bytes(expected[i].value, expected[i].value + NV_VALUE_MAX));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadFormatTest, testing::ValuesIn(kReadCases), CaseName());

class ReadTest : public SandboxTest {};

TEST_F(ReadTest, MissingFileFailsAndLeavesTableUntouched) {
    Table table;
    EXPECT_EQ(pelk_read(table.records), -1);
    Table zero;
    EXPECT_EQ(memcmp(&table, &zero, sizeof(table)), 0);
}

TEST_F(ReadTest, MissingDirectoryFails) {
    sandbox::remove_dir();
    Table table;
    EXPECT_EQ(pelk_read(table.records), -1);
}

TEST_F(ReadTest, NullTableFailsWithoutReading) {
    put_store(kExample);
    EXPECT_EQ(pelk_read(nullptr), -1);
}

// Anything at the path but a regular file is refused, and a FIFO never makes the call hang.
TEST_F(ReadTest, RefusesWhatIsNotARegularFile) {
    const std::pair<const char*, void (*)()> kPlanted[] = {
        {"hard link to a valid store file",
         [] {
             put_store(kExample);
             ASSERT_EQ(link(sandbox::kStorePath, "/mnt/vendor/persist/second-name"), 0);
         }},
        {"symlink to a valid store file",
         [] {
             put_root_file("/mnt/vendor/persist/elsewhere", kExample, 0600);
             sandbox::place_symlink("/mnt/vendor/persist/elsewhere");
         }},
        {"dangling symlink", [] { sandbox::place_symlink("/mnt/vendor/persist/nothing"); }},
        {"FIFO", sandbox::place_fifo},
        {"directory", sandbox::place_dir},
        {"device", sandbox::place_device},
    };
    for (const auto& [what, plant] : kPlanted) {
        SCOPED_TRACE(what);
        plant();
        Table table;
        EXPECT_EQ(pelk_read(table.records), -1);
        EXPECT_EQ(table.records[0].item_id, 0u);
    }
}

// Seeded files of 0 to 300 bytes, each read by the library and by the reference model's decoder,
// which walks a header at a time on its own: the same records, the same value bytes left alone,
// and, through a write of item 2, the same judgement of whether data was left behind. The files
// are built of headers whose ids, locks and lengths sit near every bound (zeros, item 0, lengths
// 7, 8 and 255, up to 15 headers past the bound), cut anywhere, or of random bytes.
TEST_F(ReadTest, RandomFilesReadAsTheModelReadsThem) {
    std::mt19937 rng(0x72656164);  // "read"
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint8_t kIds[] = {0, 1, 1, 2, 3, 4, 0xFF};
    const uint8_t kLengths[] = {0, 1, 1, 6, 6, 7, 8, 255};
    constexpr size_t kLongest = 300;
    for (int n = 0; n < 3000; ++n) {
        Bytes file;
        if (below(4) == 0) {
            file.resize(below(kLongest + 1));
            for (uint8_t& byte : file) {
                byte = static_cast<uint8_t>(rng());
            }
        } else {
            for (uint32_t headers = below(16); headers > 0 && file.size() < kLongest; --headers) {
                if (below(6) == 0) {
                    file.insert(file.end(), pelk::kHeaderSize, 0x00);
                    continue;
                }
                uint8_t length = below(8) == 0 ? static_cast<uint8_t>(rng()) : kLengths[below(8)];
                file.insert(file.end(), {kIds[below(7)], static_cast<uint8_t>(below(3)), length});
                for (uint8_t b = 0; b < length; ++b) {
                    file.push_back(static_cast<uint8_t>(rng()));
                }
            }
            file.resize(
                std::min<size_t>(below(3) == 0 ? below(kLongest + 1) : file.size(), kLongest));
        }
        SCOPED_TRACE("file " + std::to_string(n) + ": " + testing::PrintToString(file));
        put_store(file);
        nv_persist_params records[NV_TABLE_CAPACITY];
        memset(records, kUntouched, sizeof(records));
        bool left_behind = false;
        const std::vector<model::Record> want = model::decode(file, &left_behind);
        ASSERT_EQ(pelk_read(records), static_cast<int32_t>(want.size()));
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            Bytes value(NV_VALUE_MAX, kUntouched);
            if (want[i].value_read) {
                std::copy_n(want[i].value, want[i].length, value.begin());
            }
            ASSERT_EQ(records[i].item_id, want[i].item_id);
            ASSERT_EQ(records[i].locked, want[i].locked);
            ASSERT_EQ(records[i].length, want[i].length);
            ASSERT_EQ(Bytes(records[i].value, records[i].value + NV_VALUE_MAX), value);
        }
        model::Store store{true, file};
        nv_item_value value = {};
        value.num = 9;
        const int32_t written = model::command(store, nvItems, NV_CMD_WRITE, 2, value, 0);
        ASSERT_EQ(write_command(2, 9), written) << (left_behind ? "data left behind" : "");
        ASSERT_EQ(store_bytes(), store.bytes);
    }
}

TEST_F(ReadTest, ReadsBackWhatWriteWrote) {
    Table written;
    written.records[0] = make_record(1, 0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    written.records[1] = make_record(3, 0, {});
    written.records[2] = make_record(2, 7, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    written.records[3] = make_record(0xFE, 0xFF, {0x99});
    ASSERT_EQ(pelk_write(written.records, 4), 4);

    Table read;
    ASSERT_EQ(pelk_read(read.records), 4);
    for (size_t i = 0; i < NV_TABLE_CAPACITY; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const nv_persist_params& w = written.records[i];
        const nv_persist_params& r = read.records[i];
        EXPECT_EQ(r.item_id, w.item_id);
        EXPECT_EQ(r.locked, w.locked);
        EXPECT_EQ(r.length, w.length);
        EXPECT_EQ(Bytes(r.value, r.value + r.length), Bytes(w.value, w.value + w.length));
    }
}

}  // namespace
