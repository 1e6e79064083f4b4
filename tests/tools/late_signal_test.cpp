// A signal that reaches zelimg once its output is in place: the run is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "tools/cli_support.h"

extern char** environ;

namespace {

// True once a file named `name` is put into the folder `watch` watches.
bool WaitForName(int watch, const std::string& name) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    const ssize_t n = ::read(watch, events, sizeof events);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len && name == e->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// The moment the output appears (renamed or linked into place), SIGTERM or
// SIGINT: zelimg may be ending its batch, or ending the process. Either way
// the output is complete and the run ends 0 without an interrupt message.
TEST(LateSignal, ACompletedOutputIsReportedAsDone) {
  const std::string dir = zeltest::EmptyFolder("late_signal");
  const std::string in = dir + "/in.tga", out = dir + "/out.png";
  zeltest::WritePlainTarga(in, 300, 200);
  const std::string zelimg = std::string(ZEL_BINARY_DIR) + "/zelimg";
  int late = 0;
  for (int run = 0; run < 40; ++run) {
    std::remove(out.c_str());
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CREATE), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string a0 = zelimg, a1 = "convert";
    char* argv[] = {a0.data(), a1.data(), const_cast<char*>(in.c_str()),
                    const_cast<char*>(out.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, zelimg.c_str(), &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
    const bool appeared = WaitForName(watch, "out.png");
    if (appeared && ::kill(pid, run % 2 ? SIGINT : SIGTERM) == 0) ++late;
    ::close(watch);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(appeared);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
        << "run " << run << ": "
        << (WIFSIGNALED(raw) ? std::string("killed by ") + strsignal(WTERMSIG(raw))
                             : "status " + std::to_string(WEXITSTATUS(raw)))
        << ": " << zeltest::Text(dir + "/err");
    EXPECT_EQ(zeltest::Text(dir + "/err"), "") << "run " << run;
  }
  EXPECT_GT(late, 0);  // some signals came while zelimg still ran
}

}  // namespace
