/*
 * Tests write_all. A large buffer is written in full and reads back byte for byte, an empty buffer
 * succeeds, and a failed write returns a Status holding the system's error text.
 */
#include "platform/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

using namespace velmira;

TEST(WriteAll, WritesEveryByte) {
  velmira::testing::TempFolder tmp;
  const auto path = tmp.path() / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 3 * 1024 * 1024 + 7 = 3,145,735 bytes, an odd size that is not a round block.
  const std::string bytes(3 * 1024 * 1024 + 7, 'w');
  EXPECT_TRUE(write_all(fd, bytes).ok());
  EXPECT_TRUE(write_all(fd, "").ok());
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST(WriteAll, ErrorCarriesTheSystemText) {
  // -1 is never a valid descriptor, so the write fails with a bad-descriptor error.
  const Status r = write_all(-1, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Bad file descriptor");
}
