// zelimg's pixel buffers: huge pages advised only where they pay, and never
// against ZELIMGIO_HUGE_PAGES=0.
#include "tools/zelimg/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The advice flags of the mapping that holds `p`: "hg" (huge pages), "nh"
// (none), from /proc/self/smaps.
std::string AdviceAt(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = at >= start && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      if (line.find(" hg") != std::string::npos) return "hg";
      if (line.find(" nh") != std::string::npos) return "nh";
      return "";
    }
  }
  return "?";
}

class HugePages : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("ZELIMGIO_HUGE_PAGES"); }
};

TEST_F(HugePages, TheSwitchTurnsTheAdviceOff) {
  for (const char* off : {"0", "off", "no"}) {
    ::setenv("ZELIMGIO_HUGE_PAGES", off, 1);
    EXPECT_FALSE(zelimg::HugePagesWanted()) << off;
    zelimg::BufferPool pool;
    std::uint8_t* p = pool.Acquire(std::size_t(24) << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(AdviceAt(p), "nh") << off;
    EXPECT_EQ(AdviceAt(p + (std::size_t(20) << 20)), "nh") << off;
    pool.Release(p);
  }
  ::setenv("ZELIMGIO_HUGE_PAGES", "1", 1);
  EXPECT_TRUE(zelimg::HugePagesWanted());
}

// A large buffer starts under the advice; the rest keeps it only where the
// first slice cost no more than 4 KiB pages would, and says so.
TEST_F(HugePages, ALargeBufferKeepsTheAdviceOnlyWhereItPays) {
  ::unsetenv("ZELIMGIO_HUGE_PAGES");
  zelimg::BufferPool pool;
  const std::size_t size = std::size_t(64) << 20;
  std::uint8_t* p = pool.Acquire(size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(AdviceAt(p), "hg");
  EXPECT_EQ(AdviceAt(p + size / 2), pool.SmallPageBuffers() ? "nh" : "hg");
  for (std::size_t i = 0; i < size; i += 4096) p[i] = 1;  // every page is usable
  pool.Release(p);
  // Small buffers are left to malloc.
  std::uint8_t* small = pool.Acquire(4096);
  ASSERT_NE(small, nullptr);
  pool.Release(small);
}

}  // namespace
