// zelimg configure as a user runs it without a terminal: scripted actions on
// a settings file, in a registry of the test's own.
#include <sys/wait.h>
#include <zelimgio/storage.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "query/queries.h"
#include "registry/registry_helpers.h"
#include "support/test_support.h"

namespace {

struct Result {
  int status = -1;
  std::string output;  // stdout and stderr
};

class ConfigureCli : public zeltest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    static int serial = 0;
    settings_ = zeltest::TempPath("cli-settings-" + std::to_string(++serial) + ".stg");
    std::remove(settings_.c_str());
  }

  Result Zelimg(const std::string& args, const std::string& script = "") {
    std::string scriptFile = zeltest::TempPath("cli-script.txt");
    std::string command = std::string(ZEL_BINARY_DIR) + "/zelimg configure " + args;
    if (!script.empty()) {
      std::FILE* f = std::fopen(scriptFile.c_str(), "w");
      std::fputs(script.c_str(), f);
      std::fclose(f);
      command += " --script " + scriptFile;
    }
    command += " --settings " + settings_ + " </dev/null 2>&1";
    Result r;
    std::FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) r.output += buffer;
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // Stream name -> size in the settings file; empty when there is no file.
  std::map<std::u16string, std::uint64_t> Streams() {
    std::map<std::u16string, std::uint64_t> out;
    ComPtr<IStorage> storage;
    if (FAILED(ZelOpenFileStorage(settings_.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                  storage.put())))
      return out;
    ComPtr<IEnumSTATSTG> elements;
    storage->EnumElements(0, nullptr, 0, elements.put());
    STATSTG s;
    ULONG fetched = 0;
    while (elements->Next(1, &s, &fetched) == S_OK && fetched == 1) {
      out[s.pwcsName] = s.cbSize;
      CoTaskMemFree(s.pwcsName);
    }
    return out;
  }

  static std::u16string NameOf(REFCLSID clsid) {
    OLECHAR name[31];
    zel::SettingsStreamName(clsid, name);
    return name;
  }

  std::string settings_;
};

TEST_F(ConfigureCli, OneFormatThenAllKeepTheirStreams) {
  Result r = Zelimg("jpg", "cancel\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Streams().empty()) << "nothing applied, no file";

  r = Zelimg("jpg", "# quality by typing\ntype 204 30\nok\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Streams(), (std::map<std::u16string, std::uint64_t>{{NameOf(CLSID_JpegExport), 32}}));

  r = Zelimg("all", "page Png\ndrag 206 9\nok\n");
  EXPECT_EQ(r.status, 0) << r.output;
  auto streams = Streams();
  EXPECT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[NameOf(CLSID_TargaExport)], 21u);
}

TEST_F(ConfigureCli, UsageAndFailuresInWords) {
  Result r = Zelimg("jpg");  // no terminal here
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("needs a terminal, or --script FILE"), std::string::npos) << r.output;
  EXPECT_EQ(Zelimg("gif", "ok\n").status, 2);

  r = Zelimg("jpg", "page 2\nok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("names a page or control"), std::string::npos) << r.output;
  r = Zelimg("jpg", "wiggle 203\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("line 1"), std::string::npos) << r.output;

  // A file that is not a settings file is reported and left as it is.
  zeltest::WriteFile(settings_, {'n', 'o', 't', ' ', 'a', ' ', 'f', 'i', 'l', 'e'});
  r = Zelimg("all", "ok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("not a settings file"), std::string::npos) << r.output;
  EXPECT_EQ(zeltest::ReadFile(settings_).size(), 10u);
}

}  // namespace
