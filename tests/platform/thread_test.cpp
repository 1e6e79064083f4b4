/*
 * Checks how a ThreadHandle starts a body, reports on it through Wait and lets go of it. Bodies
 * that must stay busy loop on an atomic flag until the test sets it, so a timeout is seen while
 * the body surely runs. The flags live on the test's stack and are captured by reference, so a
 * test has to see such a body end before it returns.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
  // The closed handle can't be waited on, so the test polls: 5000 rounds of at least 1 ms, about
  // five seconds, before it gives up.
  for (int i = 0; i < 5000 && !finished.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished.load());
}

// A thread whose body is done takes the next one; a body never waits behind
// another, and what a body holds is gone by the time its wait returns.
TEST(ThreadHandleTest, ThreadsAreReusedAndBodiesRunApart) {
  std::thread::id first, second;
  ThreadHandle a;
  ASSERT_TRUE(a.Start([&] { first = std::this_thread::get_id(); }));
  ASSERT_EQ(a.Wait(INFINITE), WAIT_OBJECT_0);
  ThreadHandle b;
  ASSERT_TRUE(b.Start([&] { second = std::this_thread::get_id(); }));
  ASSERT_EQ(b.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(first, second);

  std::atomic<bool> release{false};
  ThreadHandle blocked;
  ASSERT_TRUE(blocked.Start([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  auto held = std::make_shared<int>(7);
  // After the move below, the body owns the one strong reference, so `watch` expires only if the
  // finished body was destroyed too.
  std::weak_ptr<int> watch = held;
  ThreadHandle beside;
  ASSERT_TRUE(beside.Start([held = std::move(held)] { EXPECT_EQ(*held, 7); }));
  EXPECT_EQ(beside.Wait(10000), WAIT_OBJECT_0);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(blocked.Wait(0), WAIT_TIMEOUT);
  release = true;
  EXPECT_EQ(blocked.Wait(INFINITE), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace zel
