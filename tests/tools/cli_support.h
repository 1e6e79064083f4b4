// Running build/zelimg as a user runs it, for the CLI tests.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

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

}  // namespace zeltest
