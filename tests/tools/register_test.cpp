// zelimg register and unregister, run as a user runs them, on a private registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// A status of -1 lies outside the 0 to 255 an exit code can hold, so a run that never exited
// normally can't pass for one that did.
struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::vector<std::uint8_t> b = zeltest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Runs zelimg in `folder` (the test's own working folder when empty).
Outcome Zelimg(const std::string& args, const std::string& registry,
               const std::string& folder = {}) {
  const std::string out = zeltest::TempPath("reg.out"), err = zeltest::TempPath("reg.err");
  // The variable is set for zelimg alone, so this process keeps its own environment. The paths
  // stand in single quotes and must contain none themselves, while args is left bare for the shell
  // to split: "register a b" passes two operands. If the cd fails, && keeps zelimg from running in
  // the wrong folder.
  std::string cmd = (folder.empty() ? "" : "cd '" + folder + "' && ") + "ZELIMGIO_REGISTRY='" +
                    registry + "' '" + ZEL_BINARY_DIR + "/zelimg' " + args + " >'" + out + "' 2>'" +
                    err + "' </dev/null";
  Outcome r;
  int raw = std::system(cmd.c_str());
  // When system() itself fails it returns -1, which WIFEXITED also rejects.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// Asks the registry library inside this process, not zelimg, so the tests check what a run really
// stored. A failed lookup comes back as its code in angle brackets, say "<5>" for 5, which can't
// be mistaken for a path. ZELIMGIO_REGISTRY stays set afterwards.
std::string InprocServer(const std::string& registry) {
  // Closed before the variable changes, so that the query opens the file named now and sees what a
  // child process wrote, and closed again below so that nothing is held open during the next run.
  ZelRegClose();
  ::setenv("ZELIMGIO_REGISTRY", registry.c_str(), 1);
  char path[4096];
  // Goes in as the capacity of path and comes back as the length of the value.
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
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so an error such as "<5>" is
  // compared whole and fails.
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
  // Neither refused command may have altered the file.
  EXPECT_EQ(zeltest::ReadFile(bad), std::vector<std::uint8_t>(100, 'x'));
  const std::string folder = zeltest::TempPath("cli-folder.db");
  std::filesystem::create_directory(folder);
  r = Zelimg("register", folder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg register: " + folder +
                       ": the registry path names no regular file (left as it is)\n");

  r = Zelimg("register /nonexistent/libzelimgio.so", zeltest::TempPath("cli-2.db"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot load"), std::string::npos) << r.err;
  // Wrong usage exits with 2, unlike the failures above, which exit with 1.
  r = Zelimg("register a b", zeltest::TempPath("cli-2.db"));
  EXPECT_EQ(r.status, 2);
}

// A registry that another user could have written is refused in one line
// naming the file or folder at fault and its owner or mode, by every command.
TEST(RegisterCommand, ARegistryOthersCouldWriteIsRefusedInOneLine) {
  constexpr uid_t kStranger = 4242;  // no user of the system
  // mkdtemp overwrites the six X in place and creates the folder with mode 0700, so paths below it
  // can only be built after the call.
  std::string top = zeltest::TempPath("cli-trust-XXXXXX");
  ASSERT_TRUE(::mkdtemp(top.data()));
  const std::string registry = top + "/registry.db";
  ASSERT_EQ(Zelimg("register", registry).status, 0);
  const auto before = zeltest::ReadFile(registry);
  ::chmod(top.c_str(), 0777);
  // The commands share this ending and differ only in the prefix.
  const std::string refused =
      registry + ": refused: others can write the folder " + top + " (mode 0777)\n";
  EXPECT_EQ(Zelimg("register", registry).err, "zelimg register: " + refused);
  Outcome r = Zelimg("filters", registry);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg: cannot reach the image components through " + refused);
  ::chmod(top.c_str(), 0700);
  // The folder is back at 0700 by now, leaving the file's owner as the only ground for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(registry.c_str(), kStranger, kStranger), 0);
    EXPECT_EQ(Zelimg("unregister", registry).err,
              "zelimg unregister: " + registry + ": refused: the file " + registry +
                  " belongs to uid 4242, neither you nor root\n");
  } else {
    std::printf("another owner: skipped, giving a file away needs root\n");
  }
  EXPECT_EQ(zeltest::ReadFile(registry), before);
}

// A mistyped ZELIMGIO_REGISTRY makes no folders.
TEST(RegisterCommand, AMissingFolderOfTheRegistryIsAnError) {
  const std::string missing = zeltest::TempPath("cli-missing");
  const std::string registry = missing + "/dir/registry.db";
  Outcome r = Zelimg("register", registry);
  EXPECT_EQ(r.status, 1);
  // Two levels are absent; the message names the direct parent of the registry.
  EXPECT_EQ(r.err,
            "zelimg register: " + registry + ": the folder " + missing + "/dir does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Entries that name the module by a relative path are never loaded from the
// working folder: zelimg registers its own module in their place.
TEST(RegisterCommand, EntriesWithRelativeModulePathsAreWrittenAgain) {
  const std::string registry = zeltest::TempPath("cli-relative.db");
  ASSERT_EQ(Zelimg("register", registry).status, 0);
  const std::string module = InprocServer(registry);
  ASSERT_EQ(module[0], '/');
  ::setenv("ZELIMGIO_REGISTRY", registry.c_str(), 1);
  for (const char* clsid :
       {"{7A310010-3C5E-4E8B-9D41-6F0A2B1C0010}", "{7A310110-3C5E-4E8B-9D41-6F0A2B1C0110}"}) {
    const std::string key = std::string("CLSID\\") + clsid + "\\InprocServer32";
    zel::RegKey k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, k.put()), 0);
    // The null name selects the key's default value, and 17 counts the 16 characters plus the
    // terminating zero.
    ASSERT_EQ(RegSetValueExA(k.get(), nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>("./libzelimgio.so"), 17),
              0);
  }
  ZelRegClose();
  // In the working folder, a file of that name that is no module.
  const std::string folder = zeltest::TempPath("cli-relative-cwd");
  std::filesystem::create_directory(folder);
  zeltest::WriteFile(folder + "/libzelimgio.so", std::vector<std::uint8_t>(64, 'x'));
  // Run from this folder, "./libzelimgio.so" would resolve to the 64 bytes of 'x', which can't be
  // loaded.
  Outcome r = Zelimg("filters", registry, folder);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(InprocServer(registry), module);
}

}  // namespace
