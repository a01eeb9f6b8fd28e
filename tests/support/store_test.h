// What every test of the library shares: a fresh sandbox state per test, the store file's bytes
// and status as the test sees them, and a check that no call left a descriptor open.
#ifndef PELK_TESTS_SUPPORT_STORE_TEST_H
#define PELK_TESTS_SUPPORT_STORE_TEST_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "pelk.h"

using Bytes = std::vector<uint8_t>;

// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);

// The store file's bytes; fails the test when it can't be read.
Bytes store_bytes();
// Writes the store file as it stands on a device that wrote it earlier: owner "bluetooth",
// mode 0600 unless told otherwise.
void put_store(const Bytes& bytes, mode_t mode = 0600);
bool store_exists();
struct stat store_stat();
// Number of descriptors this process has open.
int open_fd_count();
// A zero-filled table of NV_TABLE_CAPACITY records.
struct Table {
    nv_persist_params records[NV_TABLE_CAPACITY] = {};
};
nv_persist_params make_record(uint32_t id, uint32_t locked, const Bytes& value);

// Runs call in a child process whose file-size limit is limit and whose SIGXFSZ is at its
// default action, and returns what call returned (-128 to 127). A child ended by a signal fails
// the test and gives kKilled.
constexpr int32_t kKilled = INT32_MIN;
int32_t run_with_file_size_limit(off_t limit, const std::function<int32_t()>& call);

class StoreTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    int fds_at_start_ = 0;
};

#endif  // PELK_TESTS_SUPPORT_STORE_TEST_H
