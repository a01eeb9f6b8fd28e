// The fixture every test of the library derives from: a fresh sandbox state per test, and a
// check that no call left a descriptor open.
#ifndef PELK_TESTS_SUPPORT_SANDBOX_FIXTURE_H
#define PELK_TESTS_SUPPORT_SANDBOX_FIXTURE_H

#include <gtest/gtest.h>

#include "file_helpers.h"

// Number of descriptors this process has open.
int open_fd_count();

class SandboxTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    int fds_at_start_ = 0;
};

#endif  // PELK_TESTS_SUPPORT_SANDBOX_FIXTURE_H
