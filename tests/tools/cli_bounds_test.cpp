// What zelimg reads and reports at its edges: a script's source and size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using zeltest::Quoted;

// A command line for zelimg ARGS, bounded in memory and time so that a run
// that reads without end fails instead of taking the machine.
std::string Bounded(const std::vector<std::string>& args) {
  return "(ulimit -v 2000000; exec timeout -s KILL 30 " + zeltest::ZelCommand(args) + ")";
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

}  // namespace
