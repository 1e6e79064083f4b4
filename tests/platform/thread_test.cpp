#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zel {
namespace {

TEST(ThreadHandleTest, TimedWaitOutcomes) {
  ThreadHandle empty;
  EXPECT_EQ(empty.Wait(0), WAIT_FAILED);

  std::atomic<bool> release{false};
  ThreadHandle h;
  ASSERT_TRUE(h.Start([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_EQ(h.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(h.Wait(5), WAIT_TIMEOUT);
  release = true;
  EXPECT_EQ(h.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(h.Wait(0), WAIT_OBJECT_0);
}

TEST(ThreadHandleTest, ClosableWhileTheThreadRuns) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    ThreadHandle h;
    ASSERT_TRUE(h.Start([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    }));
    h.Close();
    EXPECT_EQ(h.Wait(0), WAIT_FAILED);
  }
  release = true;
  for (int i = 0; i < 5000 && !finished.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace zel
