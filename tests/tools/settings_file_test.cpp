// The settings file that zelimg configure writes, read by an independent
// structured-storage reader (Python's olefile).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

// Has zelimg store a JPEG quality of 42 through a scripted configure run, then lists the streams
// of the settings file with a small Python program and looks for the record in its output. Reading
// with other code shows that the file follows the structured-storage format and not merely what
// zelimg itself accepts. Without python3 and olefile the test is skipped.
TEST(SettingsFile, AnotherReaderFindsTheJpegRecord) {
  if (std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-olefile is not installed";
  const std::string dir = zeltest::EmptyFolder("settings-file");
  const std::string settings = dir + "/settings.stg";
  const std::string script = dir + "/quality.txt";
  const std::string text = "clear 204\ntype 204 42\nok\n";
  zeltest::WriteFile(script, std::vector<std::uint8_t>(text.begin(), text.end()));
  auto r = zeltest::Zel({"configure", "jpg", "--settings", settings, "--script", script});
  ASSERT_EQ(r.status, 0) << r.err;

  // Every stream with its size and bytes in hex.
  const std::string reader = dir + "/read.py";
  const std::string py =
      "import olefile, sys\n"
      "o = olefile.OleFileIO(sys.argv[1])\n"
      "for p in o.listdir(streams=True, storages=False):\n"
      "    d = o.openstream(p).read()\n"
      "    print('/'.join(p), len(d), d.hex())\n";
  zeltest::WriteFile(reader, std::vector<std::uint8_t>(py.begin(), py.end()));
  FILE* pipe = ::popen(("/usr/bin/python3 " + reader + " " + settings).c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose gives the wait status of the shell, so 0 means that Python ran to its end; an exception
  // while reading the file stops the test here.
  ASSERT_EQ(::pclose(pipe), 0) << out;

  // Room for 36 characters of digits and hyphens, two braces and the terminating zero.
  char clsid[39];
  ZelGuidToText(CLSID_JpegExport, clsid);
  std::string tag;
  const auto* g = reinterpret_cast<const std::uint8_t*>(&CLSID_JpegExport);
  char hex[3];
  // Taken in memory order, in which the first three fields of the id are little-endian and so
  // differ from its text form.
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", g[i]);
    tag += hex;
  }
  // The 30-character name, 32 bytes: the tag, then quality 42 as int32.
  const std::string expected = std::string(clsid + 1, 30) + " 32 " + tag + "2a000000";
  // The name is the id's text without its opening brace, cut to 30 characters. 42 is 0x2a, stored
  // low byte first as 2a000000. Tag and quality fill 20 of the 32 bytes; the search leaves the
  // other 12 open.
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

}  // namespace
