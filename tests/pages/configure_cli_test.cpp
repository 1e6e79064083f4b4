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

// The format is named in any case and as convert --to names it; a script's
// page by a format name or a tab title; the line that says where OK stored.
TEST_F(ConfigureCli, FormatNamesPageNamesAndTheStoredLine) {
  const struct {
    const char* format;
    const CLSID* exporter;
    const char* change;
  } names[] = {{"JPEG", &CLSID_JpegExport, "type 204 9"},
               {"Dib", &CLSID_BitmapExport, "choose 201 1"},
               {"TGA", &CLSID_TargaExport, "click 202"},
               {".png", &CLSID_PngExport, "click 205"}};
  for (const auto& n : names) {
    std::remove(settings_.c_str());
    Result r = Zelimg(n.format, std::string(n.change) + "\napply\ncancel\n");
    EXPECT_EQ(r.status, 0) << n.format << r.output;
    EXPECT_EQ(r.output, "Settings stored in " + settings_ + "\n") << n.format;
    auto streams = Streams();
    EXPECT_EQ(streams.size(), 1u) << n.format;
    EXPECT_EQ(streams.count(NameOf(*n.exporter)), 1u) << n.format;
  }

  // Every page by a format name; the values land in the streams convert reads.
  std::remove(settings_.c_str());
  Result r = Zelimg("All",
                    "page dib\nchoose 201 2\npage jpg\nclear 204\ntype 204 33\n"
                    "page TGA\nclick 202\npage Png\ndrag 206 2\nok\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Settings stored in " + settings_ + "\n");
  ComPtr<IStorage> storage;
  ASSERT_EQ(ZelOpenFileStorage(settings_.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, storage.put()),
            S_OK);
  auto read = [&](REFCLSID clsid, std::size_t at) {
    ComPtr<IStream> stream;
    std::u16string name = NameOf(clsid);
    EXPECT_EQ(storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                  stream.put()),
              S_OK);
    std::uint8_t bytes[40] = {};
    ULONG got = 0;
    if (stream) stream->Read(bytes, sizeof bytes, &got);
    return got > at ? static_cast<int>(bytes[at]) : -1;
  };
  EXPECT_EQ(read(CLSID_JpegExport, 16), 33);  // quality, after the 16-byte tag
  EXPECT_EQ(read(CLSID_PngExport, 16), 2);    // the compression level, after the tag

  // Cancel stores nothing and says nothing.
  r = Zelimg("jpg", "type 204 10\ncancel\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

TEST_F(ConfigureCli, UsageAndFailuresInWords) {
  Result r = Zelimg("jpg");  // no terminal here
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("needs a terminal, or --script FILE"), std::string::npos) << r.output;
  r = Zelimg("gif", "ok\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("'gif' is not a format; name tga, bmp (dib), jpg (jpeg), png or all"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(Zelimg("jpg png", "ok\n").status, 2);

  // A script's fault names its line, whether the parser or the frame finds it,
  // and nothing is stored.
  const struct {
    const char* format;
    const char* script;
    const char* words;
  } faults[] = {
      {"jpg", "ok\nwiggle 203\n", "line 2: unknown action: wiggle"},
      {"jpg", "# one page\npage 2\nok\n", "line 2: there is no page 2 (the frame has 1)"},
      {"jpg", "type 204 30\nclick 999\nok\n", "line 2: there is no control 999 on this page"},
      {"jpg", "page png\nok\n", "line 1: this frame has no page for png"},
      {"all", "page Tiff\nok\n", "line 1: there is no page named Tiff"},
      {"tga", "choose 201 7\nok\n", "line 1: control 201 has no item 7"},
  };
  for (const auto& f : faults) {
    r = Zelimg(f.format, f.script);
    EXPECT_EQ(r.status, 1) << f.script;
    EXPECT_NE(r.output.find(f.words), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Settings stored"), std::string::npos) << r.output;
    EXPECT_TRUE(Streams().empty()) << f.script;
  }

  // A file that is not a settings file is reported and left as it is.
  zeltest::WriteFile(settings_, {'n', 'o', 't', ' ', 'a', ' ', 'f', 'i', 'l', 'e'});
  r = Zelimg("all", "ok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("not a settings file"), std::string::npos) << r.output;
  EXPECT_EQ(zeltest::ReadFile(settings_).size(), 10u);
}

}  // namespace
