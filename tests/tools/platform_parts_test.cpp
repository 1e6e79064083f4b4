// zelimg with libzelplatform but without the platform's plug-ins beside it:
// what needs the settings file or the terminal fails with one line naming
// what is missing, and the rest works as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;

// Expected in each failure message: it names both plug-ins, whichever of the two is absent.
constexpr const char* kMissing = "libzelplatform-storage.so or libzelplatform-terminal.so";
// Expected to be absent from the messages: the user should get the names of the libraries, not a
// bare error code.
constexpr const char* kCode = "(0x8007007E)";

// zelimg, libzelplatform and the module copied to a folder of their own, which
// the loader searches first.
class WithoutPlugins : public ::testing::Test {
 protected:
  // The folder is emptied for each test, so a plug-in or settings file added by one is not there
  // for the next. Registry, configuration and data paths point into it as well, which keeps the
  // user's own files out of the test.
  void SetUp() override {
    dir_ = zeltest::EmptyFolder("without-plugins");
    for (const char* file : {"zelimg", "libzelplatform.so.1", "libzelimgio.so"})
      fs::copy_file(std::string(ZEL_BINARY_DIR) + "/" + file, dir_ + "/" + file);
    env_ = {"LD_LIBRARY_PATH=" + dir_, "ZELIMGIO_REGISTRY=" + dir_ + "/registry.db",
            "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data"};
  }

  // Builds a shell command with the settings of env_ as assignments in front, so the rest of the
  // environment is inherited. Input comes from /dev/null: a command that tried to read would meet
  // the end at once instead of hanging.
  zeltest::Outcome Run(const std::vector<std::string>& args) {
    std::string cmd;
    for (const std::string& e : env_) cmd += e + " ";
    cmd += zeltest::Quoted(dir_ + "/zelimg");
    for (const std::string& a : args) cmd += " " + zeltest::Quoted(a);
    const std::string out = dir_ + "/run.out", err = dir_ + "/run.err";
    cmd += " >" + zeltest::Quoted(out) + " 2>" + zeltest::Quoted(err) + " </dev/null";
    int raw = std::system(cmd.c_str());
    // A process ended by a signal has no exit status and gives -1, so a crash cannot pass for the
    // expected 0 or 1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, zeltest::Text(out), zeltest::Text(err)};
  }

  // zelimg ARGS on a pseudo-terminal: its exit status and what it drew.
  zeltest::Outcome RunOnTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> env = env_;
    env.push_back("TERM=xterm");
    int master = -1;
    // In the child, forkpty makes the new terminal its input, output and error stream and returns
    // 0. The parent gets the child's pid and the master side.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
      std::vector<std::string> words = args;
      words.insert(words.begin(), dir_ + "/zelimg");
      // The pointers lead into the strings of `words` and `env`, so neither vector may change once
      // they are taken. execve needs both lists closed by a null pointer. Unlike Run, the child
      // sees only env_ and TERM.
      std::vector<char*> argv, envp;
      for (std::string& w : words) argv.push_back(w.data());
      for (std::string& e : env) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only if execve fails. _exit ends the copy of the test process without running its
      // exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    // A terminal mixes both output streams, so everything goes to `err` and `out` stays empty.
    zeltest::Outcome r;
    // 500 waits of 20 ms make the ten seconds. A wait cut short by output uses up a turn as well,
    // so the limit can come sooner.
    for (int i = 0; i < 500; ++i) {  // at most ten seconds
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // the child has closed the terminal
      r.err.append(buffer, std::size_t(n));
    }
    ::close(master);
    // The master is closed before waiting, so a child that outlasted the loop has its terminal
    // hung up instead of being waited for while it still draws.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
  }

  std::string dir_;
  // NAME=value strings, used as assignments in Run's shell command and as environment entries in
  // RunOnTerminal.
  std::vector<std::string> env_;
};

TEST_F(WithoutPlugins, CommandsThatNeedNoneWork) {
  auto r = Run({"info", zeltest::DataPath("targa/im_rgba32.tga")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"convert", zeltest::DataPath("targa/im_rgba32.tga"), dir_ + "/out.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/out.png"));
  r = Run({"filters", "--export"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(WithoutPlugins, SettingsFileFailsInOneLine) {
  // A settings file written by the whole platform.
  const std::string settings = dir_ + "/settings.stg", script = dir_ + "/quality.txt";
  const std::string text = "clear 204\ntype 204 42\nok\n";
  zeltest::WriteFile(script, std::vector<std::uint8_t>(text.begin(), text.end()));
  // Made by the zelimg of the build folder, not the copy, so the failures below come from the
  // missing plug-ins and not from a bad file.
  auto made = zeltest::Zel({"configure", "jpg", "--settings", settings, "--script", script});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto bytes = zeltest::ReadFile(settings);

  struct Case {
    // `says` is the part of the message that tells which file or step failed. Each message must
    // also carry kMissing.
    std::vector<std::string> args;
    std::string says;
  };
  // Three ways to need the storage plug-in: convert reading settings, configure opening an
  // existing file, and configure creating a new one.
  const Case cases[] = {
      {{"convert", zeltest::DataPath("targa/im_rgba32.tga"), dir_ + "/out.jpg", "--settings",
        settings},
       "cannot read the settings file"},
      {{"configure", "jpg", "--settings", settings, "--script", script}, settings + ": "},
      {{"configure", "jpg", "--settings", dir_ + "/new.stg", "--script", script},
       dir_ + "/new.stg: "},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kMissing), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kCode), std::string::npos) << r.err;
    // Exactly one newline: a second message from a later step would fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // No output may appear, and the existing settings file must keep the bytes it had before the
  // failed configure.
  EXPECT_FALSE(fs::exists(dir_ + "/out.jpg"));
  EXPECT_FALSE(fs::exists(dir_ + "/new.stg"));
  EXPECT_EQ(zeltest::ReadFile(settings), bytes);
}

TEST_F(WithoutPlugins, TerminalFrameFailsInOneLine) {
  // The storage plug-in alone: the settings file opens, the frame cannot show.
  fs::copy_file(std::string(ZEL_BINARY_DIR) + "/libzelplatform-storage.so",
                dir_ + "/libzelplatform-storage.so");
  // No script is given, so configure has to show its frame. That is why it runs on a
  // pseudo-terminal and not through Run, whose input is /dev/null.
  auto r = RunOnTerminal({"configure", "jpg", "--settings", dir_ + "/settings.stg"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("zelimg configure: a library that the platform loads"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(kMissing), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kCode), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/settings.stg"));
}

}  // namespace
