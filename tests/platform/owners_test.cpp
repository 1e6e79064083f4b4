// The file-descriptor owner and the scope-exit helper.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/scope_exit.h"
#include "platform/unique_fd.h"

namespace {

// F_GETFD asks about the descriptor alone, so the probe moves no file offset; it fails once the
// number is closed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenItGoesMovesAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    zel::UniqueFd a(raw);
    zel::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // The move emptied `a`, so `b` alone closed the descriptor at the end of the block.
  EXPECT_FALSE(IsOpen(raw));

  zel::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = c.Release();
  EXPECT_FALSE(c);
  EXPECT_TRUE(IsOpen(kept));
  // After Release nobody closes `kept`, so `d` must take it over or it would leak.
  zel::UniqueFd d(kept);
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_EQ(d.Close(), 0);  // nothing left to close
}

TEST(ScopeExitTest, RunsAtTheEndUnlessDismissed) {
  int runs = 0;
  {
    zel::ScopeExit done([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    zel::ScopeExit skipped([&] { ++runs; });
    skipped.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
