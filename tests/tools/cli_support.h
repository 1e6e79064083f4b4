// Running build/zelimg as a user runs it, for the CLI tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace zeltest {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Text(const std::string& path) {
  auto b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// A shell command line, its status and what it printed; `cmd` may redirect
// its own output, which then is not captured.
inline Outcome Shell(const std::string& cmd) {
  const std::string out = TempPath("cli.out"), err = TempPath("cli.err");
  const std::string line = "{ " + cmd + " ; } >" + Quoted(out) + " 2>" + Quoted(err);
  int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Text(out), Text(err)};
}

// zelimg and its arguments as a quoted command line.
inline std::string ZelCommand(const std::vector<std::string>& args) {
  std::string cmd = Quoted(std::string(ZEL_BINARY_DIR) + "/zelimg");
  for (const auto& a : args) cmd += " " + Quoted(a);
  return cmd;
}

// zelimg ARGS with no input, its status and what it printed.
inline Outcome Zel(const std::vector<std::string>& args) {
  return Shell(ZelCommand(args) + " </dev/null");
}

// The header of a 32-bit top-down Targa of image type `type` (2 plain, 10 run-length).
inline std::vector<std::uint8_t> TargaHeader(std::uint8_t type, int width, int height) {
  std::vector<std::uint8_t> header{0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int v : {width, height}) {
    header.push_back(std::uint8_t(v));
    header.push_back(std::uint8_t(v >> 8));
  }
  header.push_back(32);
  header.push_back(8 | 0x20);
  return header;
}

inline std::string EmptyFolder(const std::string& name) {
  std::string dir = TempPath(name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A run-length Targa of one colour: a few kilobytes that decode to a large buffer.
inline void WritePlainTarga(const std::string& path, int width, int height) {
  std::vector<std::uint8_t> file = TargaHeader(10, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; x += 128) {
      file.push_back(std::uint8_t(0x80 | (std::min(128, width - x) - 1)));
      file.insert(file.end(), {0x40, 0x80, 0xC0, 0xFF});
    }
  WriteFile(path, file);
}

struct Peak {
  int status = -1;
  long maxRssKiB = 0;
  std::string err;
};

// zelimg ARGS with `env` in place of any budget variable inherited, and no
// input: its status, its peak memory and what it printed on stderr (kept
// beside `dir`).
inline Peak RunWithEnv(std::vector<std::string> args, std::vector<std::string> env,
                       const std::string& dir) {
  // Under AddressSanitizer freed buffers wait in its quarantine and would count
  // as held: the child gives them back at once.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0");
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("ZELIMG_MEMORY_BUDGET=", 0) != 0 &&
        entry.rfind("ZELIMGIO_MEMORY_BUDGET=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0)
      env.push_back(entry);
  }
  args.insert(args.begin(), std::string(ZEL_BINARY_DIR) + "/zelimg");
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string errPath = dir + "/../peak.err";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Peak peak;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return peak;
  int raw = 0;
  struct rusage usage {};
  if (::wait4(pid, &raw, 0, &usage) != pid) return peak;
  peak.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  peak.maxRssKiB = usage.ru_maxrss;
  peak.err = Text(errPath);
  return peak;
}

// The budget under the name every zelimg before ZELIMGIO_MEMORY_BUDGET read.
inline Peak RunWithBudget(std::vector<std::string> args, long long budget, const std::string& dir) {
  return RunWithEnv(std::move(args), {"ZELIMG_MEMORY_BUDGET=" + std::to_string(budget)}, dir);
}

}  // namespace zeltest
