// zelimg register and unregister, run as a user runs them, on a private registry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::vector<std::uint8_t> b = zeltest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

Outcome Zelimg(const std::string& args, const std::string& registry) {
  const std::string out = zeltest::TempPath("reg.out"), err = zeltest::TempPath("reg.err");
  std::string cmd = "ZELIMGIO_REGISTRY='" + registry + "' '" + ZEL_BINARY_DIR + "/zelimg' " + args +
                    " >'" + out + "' 2>'" + err + "' </dev/null";
  Outcome r;
  int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

std::string InprocServer(const std::string& registry) {
  ZelRegClose();
  ::setenv("ZELIMGIO_REGISTRY", registry.c_str(), 1);
  char path[4096];
  LONG size = sizeof path;
  LONG r =
      RegQueryValueA(HKEY_CLASSES_ROOT,
                     "CLSID\\{7A310001-3C5E-4E8B-9D41-6F0A2B1C0001}\\InprocServer32", path, &size);
  ZelRegClose();
  return r == 0 ? path : "<" + std::to_string(r) + ">";
}

TEST(RegisterCommand, RegistersAndUnregistersTheModuleBesideZelimg) {
  std::string registry = zeltest::TempPath("cli-registry.db");
  Outcome r = Zelimg("register", registry);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("registered"), std::string::npos);
  std::string module = InprocServer(registry);
  EXPECT_EQ(module.substr(module.rfind('/') + 1), "libzelimgio.so");

  r = Zelimg("unregister", registry);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(InprocServer(registry), "<" + std::to_string(ERROR_FILE_NOT_FOUND) + ">");
}

TEST(RegisterCommand, FailuresGiveAOneLineMessage) {
  std::string bad = zeltest::TempPath("cli-not-a-registry.db");
  zeltest::WriteFile(bad, std::vector<std::uint8_t>(100, 'x'));
  Outcome r;
  for (const char* command : {"register", "unregister"}) {
    r = Zelimg(command, bad);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("not a zelimgio registry"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(zeltest::ReadFile(bad), std::vector<std::uint8_t>(100, 'x'));
  const std::string folder = zeltest::TempPath("cli-folder.db");
  std::filesystem::create_directory(folder);
  r = Zelimg("register", folder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg register: " + folder +
                       ": the registry path names no regular file (left as it is) (0x800700DE)\n");

  r = Zelimg("register /nonexistent/libzelimgio.so", zeltest::TempPath("cli-2.db"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot load"), std::string::npos) << r.err;
  r = Zelimg("register a b", zeltest::TempPath("cli-2.db"));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
