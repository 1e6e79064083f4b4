// Running build/zelimg as a user runs it, for the CLI tests.
#pragma once

#include <sys/wait.h>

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

// zelimg ARGS with no input, its status and what it printed.
inline Outcome Zel(const std::vector<std::string>& args) {
  std::string cmd = Quoted(std::string(ZEL_BINARY_DIR) + "/zelimg");
  for (const auto& a : args) cmd += " " + Quoted(a);
  const std::string out = TempPath("cli.out"), err = TempPath("cli.err");
  cmd += " >" + Quoted(out) + " 2>" + Quoted(err) + " </dev/null";
  int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Text(out), Text(err)};
}

inline std::string EmptyFolder(const std::string& name) {
  std::string dir = TempPath(name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zeltest
