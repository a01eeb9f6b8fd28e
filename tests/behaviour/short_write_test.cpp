// pelk_write's table written short: the one write of the whole table made to write only its first
// bytes, as a full partition cuts it where the file needs a new block. The call fails and the
// file keeps its size from before the call: what the write added past it is cut off again, so no
// record torn at the end is left behind, and what it overwrote within it stays.
#include "platform_faults.h"
#include "sandbox.h"
#include "sandbox_fixture.h"

namespace {

struct ShortWriteCase {
    const char* name;
    size_t written;    // of the table's bytes
    bool file_before;  // false: no store file before the call
    Bytes before;
    std::function<int32_t()> call;
    int32_t result;
    Bytes after;
};

void PrintTo(const ShortWriteCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes example_prefix(size_t size) {
    return Bytes(kExample.begin(), kExample.begin() + static_cast<std::ptrdiff_t>(size));
}

int32_t write_example(unsigned char count) {
    Table t = example_table();
    return pelk_write(t.records, count);
}

int32_t write_command(int32_t item, uint64_t num) {
    nv_item_value value;
    value.num = num;
    return pelk_cmd(NV_CMD_WRITE, item, &value, 0);
}

// The example's address and item 2 with another value: 13 bytes.
const Bytes kShorter = concat({example_prefix(9), {0x02, 0x00, 0x01, 0x0E}});
// Another file of the example's layout: 17 bytes.
const Bytes kOld = {0x01, 0x01, 0x06, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                    0x02, 0x00, 0x01, 0x0E, 0x03, 0x00, 0x01, 0x0F};
// kOld and a record of item 2 behind it: 22 bytes.
const Bytes kLonger = concat({kOld, {0x02, 0x00, 0x02, 0xAA, 0xBB}});
// A random address and item 2, to which the item command appends item 3.
const Bytes kStored = {0x01, 0x00, 0x06, 0xC0, 0xC1, 0xC2, 0xC3,
                       0xC4, 0xC5, 0x02, 0x00, 0x01, 0x05};

const ShortWriteCase kShortWrites[] = {
    // A first write: the file is left empty, which reads as no records, and a retry can write.
    {"NewFileCutInsideTheFirstRecord", 5, false, {}, [] { return write_example(3); }, -1, {}},
    {"NewFileCutAtARecordsEnd", 9, false, {}, [] { return write_example(3); }, -1, {}},
    {"NewFileOneByteShort", 16, false, {}, [] { return write_example(3); }, -1, {}},
    {"NewFileNothingWritten", 0, false, {}, [] { return write_example(3); }, -1, {}},
    // Over a shorter file: cut back to its 13 bytes, which the write overwrote whole.
    {"PastTheEndOfAShorterFile", 15, true, kShorter, [] { return write_example(3); }, -1,
     example_prefix(13)},
    // Within a longer file nothing was added, and nothing is cut: the stale tail is only cut
    // once the whole table is written.
    {"InsideALongerFile", 10, true, kOld, [] { return write_example(2); }, -1,
     concat({example_prefix(10), Bytes(kOld.begin() + 10, kOld.end())})},
    // Over a file longer than the new table, whose write reaches on with zeros: cut in the table
    // or in the zeros, nothing was added, and the old bytes past the cut stay.
    {"InsideTheTableOverALongerFile", 15, true, kLonger, [] { return write_example(3); }, -1,
     concat({example_prefix(15), Bytes(kLonger.begin() + 15, kLonger.end())})},
    {"InsideTheZerosOverALongerFile", 19, true, kLonger, [] { return write_example(3); }, -1,
     concat({kExample, {0x00, 0x00}, Bytes(kLonger.begin() + 19, kLonger.end())})},
    // Through the item command: a first fixed address cut after its header would otherwise be
    // left locked without its value, and every retry refused.
    {"CommandFirstFixedAddressHeaderAlone",
     3,
     false,
     {},
     [] { return write_command(1, 0x554433221100); },
     NV_FAIL,
     {}},
    {"CommandAppendPastTheEnd", 15, true, kStored, [] { return write_command(3, 7); }, NV_FAIL,
     kStored},
};

class ShortWriteTest : public SandboxTest, public testing::WithParamInterface<ShortWriteCase> {};

TEST_P(ShortWriteTest, FailsAndCutsOffOnlyWhatItAdded) {
    const ShortWriteCase& c = GetParam();
    if (c.file_before) {
        put_store(c.before);
    }
    EXPECT_EQ(run_with_short_write(c.written, c.call), c.result);
    EXPECT_EQ(store_bytes(), c.after);
    struct stat st = store_stat();
    EXPECT_EQ(st.st_uid, sandbox::kBluetoothUid);
    EXPECT_EQ(st.st_gid, sandbox::kBluetoothGid);
}

INSTANTIATE_TEST_SUITE_P(Cut, ShortWriteTest, testing::ValuesIn(kShortWrites),
                         [](const testing::TestParamInfo<ShortWriteCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
