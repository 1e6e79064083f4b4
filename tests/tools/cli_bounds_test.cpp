// What zelimg reads and reports at its edges: a script's source and size, a
// stored record that does not load, a closed pipe, a signal while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/cli_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zeltest::Quoted;

// A sanitizer reserves more address space than any bound leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A command line for zelimg ARGS, bounded in memory (but under a sanitizer)
// and time, so that a run that reads without end fails instead of taking the
// machine.
std::string Bounded(const std::vector<std::string>& args) {
  return std::string("(") + (kSanitized ? "" : "ulimit -v 2000000; ") + "exec timeout -s KILL 30 " +
         zeltest::ZelCommand(args) + ")";
}

TEST(ScriptSource, DevicesRefusedSizeBoundedPipesRead) {
  const std::string dir = zeltest::EmptyFolder("script-source");
  const std::string settings = dir + "/settings.stg";
  const std::string large = dir + "/large.txt";
  {
    // Comment lines: a valid script in every line, only too long.
    std::string text;
    while (text.size() <= (std::size_t(4) << 20)) text += "# a comment line of no action\n";
    text += "ok\n";
    zeltest::WriteFile(large, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  const std::string head = "zelimg configure: cannot read the script ";
  const std::string tooLarge = ": larger than 4 MiB, the most a script may hold\n";
  const struct {
    std::string command, err;
  } refused[] = {
      {Bounded({"configure", "jpg", "--settings", settings, "--script", "/dev/zero"}) +
           " </dev/null",
       head + "/dev/zero: a device, not a regular file\n"},
      {Bounded({"configure", "jpg", "--settings", settings, "--script", large}) + " </dev/null",
       head + large + tooLarge},
      {"head -c 6000000 /dev/zero | " +
           Bounded({"configure", "jpg", "--settings", settings, "--script", "/dev/stdin"}),
       head + "/dev/stdin" + tooLarge},
      {Bounded({"configure", "jpg", "--settings", settings, "--script", dir + "/none.txt"}) +
           " </dev/null",
       head + dir + "/none.txt: No such file or directory\n"},
      {Bounded({"configure", "jpg", "--settings", settings, "--script", dir}) + " </dev/null",
       head + dir + ": Is a directory\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.command);
    zeltest::Outcome r = zeltest::Shell(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(settings));
  }
  // A pipe's script is read as a file's: process substitution keeps working.
  zeltest::Outcome r = zeltest::Shell(
      "printf 'clear 204\\ntype 204 42\\nok\\n' | " +
      Bounded({"configure", "jpg", "--settings", settings, "--script", "/dev/stdin"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Settings stored in " + settings + "\n");
  EXPECT_TRUE(fs::exists(settings));
}

// A stored record that does not load: convert says so once and goes on
// with the defaults, alone and with --set on top.
TEST(StoredRecord, ARecordThatDoesNotLoadIsSaid) {
  const std::string dir = zeltest::EmptyFolder("record-not-loaded");
  const std::string settings = dir + "/settings.stg", script = dir + "/ok.txt";
  zeltest::WriteFile(script, {'o', 'k', '\n'});
  ASSERT_EQ(zeltest::Zel({"configure", "all", "--settings", settings, "--script", script}).status,
            0);
  auto bytes = zeltest::ReadFile(settings);
  const auto* tag = reinterpret_cast<const std::uint8_t*>(&CLSID_JpegExport);
  auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 16);
  ASSERT_NE(at, bytes.end());
  *at ^= 0xFF;
  zeltest::WriteFile(settings, bytes);
  const std::string in = zeltest::DataPath("targa/pil_rgb24.tga");
  const std::string said = "zelimg: " + settings +
                           ": the stored settings of the jpg exporter are damaged and do not "
                           "load; this run uses its defaults";
  const std::string tail = " (the file is left as it is)\n";
  const struct {
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {{}, said + tail},
      {{"--set", "quality=50"}, said + " with --set on top" + tail},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"convert", in, dir + "/out.jpg", "--settings", settings};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    zeltest::Outcome r = zeltest::Zel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::exists(dir + "/out.jpg"));
    fs::remove(dir + "/out.jpg");
  }
  EXPECT_EQ(zeltest::ReadFile(settings), bytes);
  // Another format's record is not this run's concern.
  zeltest::Outcome r = zeltest::Zel({"convert", in, dir + "/out.png", "--settings", settings});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

struct Ended {
  int status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;
  std::string err;
};

// zelimg ARGS writing to a pipe whose reading end is closed before it starts.
Ended WithClosedOutput(const std::vector<std::string>& args, const std::string& input) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  ::close(ends[0]);
  const std::string err = zeltest::TempPath("closed-pipe.err");
  const std::string zelimg = std::string(ZEL_BINARY_DIR) + "/zelimg";
  std::vector<std::string> line{zelimg};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, zelimg.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ends[1]);
  Ended e;
  int raw = 0;
  if (spawned != 0 || ::waitpid(pid, &raw, 0) != pid) return e;
  if (WIFEXITED(raw)) e.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) e.signal = WTERMSIG(raw);
  e.err = zeltest::Text(err);
  return e;
}

TEST(ClosedPipe, SaidInOneLineAndStatusOne) {
  const std::string in = zeltest::DataPath("targa/pil_rgb24.tga");
  const struct {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{"info", in}, "/dev/null", "zelimg: cannot write to standard output: Broken pipe\n"},
      {{"filters"}, "/dev/null", "zelimg: cannot write to standard output: Broken pipe\n"},
      {{"convert", "-", "-", "--from", "tga", "--to", "png"},
       in,
       "zelimg: standard output: cannot write: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ended e = WithClosedOutput(c.args, c.input);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, c.err);
  }
}

// Whether process `pid` holds a file in `folder`: the spool of standard
// input, made once the handlers are in place.
bool HoldsFileIn(pid_t pid, const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    if (fs::read_symlink(e.path(), ignored).string().rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

// A signal while convert waits for standard input (a pipe whose writer
// stays silent) ends the run as interrupted, in one line, with no output.
TEST(Signals, WhileWaitingForStandardInput) {
  const std::string dir = zeltest::EmptyFolder("signal-stdin");
  const std::string spools = dir + "/spools";
  fs::create_directories(spools);
  const std::string out = dir + "/out.png", err = dir + "/err.txt";
  const struct { int signal, status; } cases[] = {{SIGTERM, 130}, {SIGINT, 130}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string zelimg = std::string(ZEL_BINARY_DIR) + "/zelimg";
    std::vector<std::string> line{zelimg, "convert", "-", out, "--from", "tga"};
    std::vector<char*> argv;
    for (std::string& a : line) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"TMPDIR=" + spools};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, zelimg.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!HoldsFileIn(pid, spools) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, c.signal);
    int raw = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
    }
    ::close(ends[1]);
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status);
    EXPECT_EQ(zeltest::Text(err), "zelimg: interrupted before any file was converted\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
