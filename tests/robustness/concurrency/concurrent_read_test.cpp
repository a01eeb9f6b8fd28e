// Readers of the address on several threads while one thread keeps rewriting items 2 and 3.
// Writes are serialised by their caller, as the library asks; reads may run at any time. Every
// rewrite goes over the address record in place, so no reader may ever see it missing, torn or
// of the other kind. Runs under ThreadSanitizer too (the tsan preset).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "sandbox_fixture.h"

namespace {

constexpr int kReaders = 4;
constexpr int kRewrites = 1500;

const Bytes kAddr = {0xC0, 0xFF, 0xEE, 0x12, 0x34, 0x56};

struct ReaderTally {
    std::atomic<long> reads{0};
    std::atomic<long> bad_reads{0};
    std::atomic<long> bad_kinds{0};
};

void read_until(const std::atomic<bool>& done, int32_t kind, ReaderTally& tally) {
    // At least one round, so every reader has run while the writer was busy.
    do {
        nv_item_value value;
        memset(&value, 0, sizeof(value));
        if (pelk_cmd(NV_CMD_READ, NV_ITEM_BD_ADDR, &value, 0) != NV_OK ||
            memcmp(value.bd_addr, kAddr.data(), kAddr.size()) != 0) {
            ++tally.bad_reads;
        }
        if (pelk_is_random_addr() != kind) {
            ++tally.bad_kinds;
        }
        ++tally.reads;
    } while (!done.load());
}

class ConcurrentReadTest : public SandboxTest, public testing::WithParamInterface<int32_t> {};

TEST_P(ConcurrentReadTest, ReadersAlwaysSeeTheStoredAddress) {
    const int32_t is_random = GetParam();
    nv_item_value value;
    memcpy(value.bd_addr, kAddr.data(), kAddr.size());
    ASSERT_EQ(pelk_cmd(NV_CMD_WRITE, NV_ITEM_BD_ADDR, &value, is_random), NV_OK);
    value.num = 0;
    ASSERT_EQ(pelk_cmd(NV_CMD_WRITE, 2, &value, 0), NV_OK);
    ASSERT_EQ(pelk_cmd(NV_CMD_WRITE, 3, &value, 0), NV_OK);

    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    ReaderTally tally;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            ++started;
            read_until(done, is_random, tally);
        });
    }
    while (started.load() < kReaders) {
        std::this_thread::yield();
    }

    int failed_writes = 0;
    for (int i = 1; i <= kRewrites; ++i) {
        value.num = static_cast<uint64_t>(i);
        failed_writes += pelk_cmd(NV_CMD_WRITE, 2, &value, 0) != NV_OK;
        value.num = static_cast<uint64_t>(~i);
        failed_writes += pelk_cmd(NV_CMD_WRITE, 3, &value, 0) != NV_OK;
    }
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(failed_writes, 0);
    EXPECT_GE(tally.reads.load(), kReaders);
    EXPECT_EQ(tally.bad_reads.load(), 0) << "of " << tally.reads.load() << " reads of item 1";
    EXPECT_EQ(tally.bad_kinds.load(), 0) << "of " << tally.reads.load() << " queries";
    const uint8_t lock = is_random != 0 ? 0x00 : 0x01;
    EXPECT_EQ(store_bytes(), concat({{0x01, lock, 0x06},
                                     kAddr,
                                     {0x02, 0x00, 0x01, static_cast<uint8_t>(kRewrites), 0x03, 0x00,
                                      0x01, static_cast<uint8_t>(~kRewrites)}}));
}

INSTANTIATE_TEST_SUITE_P(AddressKinds, ConcurrentReadTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             return std::string(info.param != 0 ? "Random" : "Fixed");
                         });

}  // namespace
